#!/usr/bin/env bash
# Starts the Velunor web front end in the foreground at http://127.0.0.1:5001/ (Ctrl+C ends it).
set -euo pipefail
cd "$(dirname "$0")"
if [[ -f venv/bin/activate ]]; then source venv/bin/activate; fi
python=python3
# Where no package index was reachable the environment lacks Flask; the system's may have it.
if ! "$python" -c "import flask" 2>/dev/null && /usr/bin/python3 -c "import flask" 2>/dev/null; then
  python=/usr/bin/python3
fi
export FLASK_APP=app.py
exec "$python" -m flask run --host=127.0.0.1 --port=5001
