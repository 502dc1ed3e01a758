"""WSGI entry for a production server, e.g. from the install directory:

    gunicorn --bind 127.0.0.1:5001 --worker-class gthread --threads 8 wsgi:app

Keep one worker process: conversations and the API key live in that process's memory.
Bind to 127.0.0.1 only: the page controls this computer.
"""

from app import app

application = app
