#!/usr/bin/env bash
# Runs browser_test.mjs: installs playwright-core from package-lock.json (offline first) and
# starts an Xvfb for the computer tool's screenshot when no display is set. Exits 77 (skipped,
# with the reason) when Chromium, node or the npm package cannot be had here.
set -euo pipefail
cd "$(dirname "$0")"

[[ -x /usr/bin/chromium ]] || { echo "SKIP: /usr/bin/chromium is missing (apt-get install chromium)"; exit 77; }
command -v node >/dev/null && command -v npm >/dev/null || { echo "SKIP: node and npm are missing"; exit 77; }
wanted=$(node -e 'console.log(require("./package-lock.json").packages["node_modules/playwright-core"].version)')
have=$(node -e 'console.log(require("./node_modules/playwright-core/package.json").version)' 2>/dev/null || true)
if [[ "$wanted" != "$have" ]]; then
  log=$(mktemp)
  if ! npm ci --prefer-offline --no-audit --no-fund >"$log" 2>&1; then
    echo "SKIP: npm ci could not install playwright-core (no registry reachable?):"
    tail -5 "$log"
    rm -f "$log"
    exit 77
  fi
  rm -f "$log"
fi

xvfb_pid=""
trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
if [[ -z "${DISPLAY:-}" ]] && command -v Xvfb >/dev/null; then
  # -displayfd: Xvfb picks a free display number itself and reports it.
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s "$number_file" ]] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$number_file")"
  rm -f "$number_file"
fi
node browser_test.mjs
