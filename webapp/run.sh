#!/usr/bin/env bash
# Starts the Velunor web front end in the foreground at http://127.0.0.1:5001/ (Ctrl+C ends it).
set -euo pipefail
cd "$(dirname "$0")"
if [[ -f venv/bin/activate ]]; then source venv/bin/activate; fi
export FLASK_APP=app.py
exec python3 -m flask run --host=127.0.0.1 --port=5001
