"""WSGI entry for another server, e.g. from the install directory:

    gunicorn --bind 127.0.0.1:5001 --workers 1 --worker-class gthread --threads 8 wsgi:app
    waitress-serve --listen 127.0.0.1:5001 --threads 8 wsgi:app

What the page needs of the server, and answers every request with an error without:
- one process (conversations and the API key live in its memory): wsgi.multiprocess false;
- threads (the page keeps an event stream open): wsgi.multithread true, at least
  guard.MIN_SERVER_THREADS of them. The page holds at most guard.MAX_STREAMS streams open
  at once (one per session: a new one ends the older), so the rest serve requests;
- a loopback address, no debugger.
Secrets exported for such a server stay in its initial environment (/proc/<pid>/environ):
start it without them, or through main.py / the launch script, which hand them over.
"""

from app import app

application = app
