#!/usr/bin/env bash
# Builds everything and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
printf '%s\n' \
  '{"name": "bash", "input": {"command": "echo hello from $SHELL; uname -sm"}}' \
  '{"name": "bash", "input": {"command": "cd /tmp && pwd"}}' \
  '{"name": "bash", "input": {"command": "pwd"}}' |
  build/release/bin/tavoxa tools
