#!/usr/bin/env bash
# Starts the Velunor web front end in the background (output in logs/flask.log) and opens
# http://127.0.0.1:5001/ in the browser.
set -euo pipefail
cd "$(dirname "$0")"
if [[ -f venv/bin/activate ]]; then source venv/bin/activate; fi
mkdir -p logs
nohup python3 main.py --port 5001 > logs/flask.log 2>&1 &
echo "Velunor started (process $!); log: $(pwd)/logs/flask.log"
sleep 2
url=http://127.0.0.1:5001/
if command -v open >/dev/null 2>&1; then open "$url"
elif command -v xdg-open >/dev/null 2>&1; then xdg-open "$url" >/dev/null 2>&1 || true
else echo "Open $url in your browser."
fi
