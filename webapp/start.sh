#!/usr/bin/env bash
# Starts the Velunor web front end in the background (output in logs/flask.log) and opens
# http://127.0.0.1:5001/ in the browser.
set -euo pipefail
cd "$(dirname "$0")"
if [[ -f venv/bin/activate ]]; then source venv/bin/activate; fi
python=python3
# Where no package index was reachable the environment lacks Flask; the system's may have it.
if ! "$python" -c "import flask" 2>/dev/null && /usr/bin/python3 -c "import flask" 2>/dev/null; then
  python=/usr/bin/python3
fi
mkdir -p logs
nohup "$python" main.py --port 5001 > logs/flask.log 2>&1 &
echo "Velunor started (process $!); log: $(pwd)/logs/flask.log"
sleep 2
url=http://127.0.0.1:5001/
if [[ "$(uname -s)" == Darwin ]]; then open "$url"
elif ! xdg-open "$url" >/dev/null 2>&1; then echo "Open $url in your browser."
fi
