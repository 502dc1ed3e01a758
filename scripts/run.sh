#!/usr/bin/env bash
# Builds everything, assembles the distribution folder (velunor-installer beside its payload)
# and starts the installer from it. The installer is a desktop window: without a display it
# says so and ends with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
dist=build/release/dist/Velunor
echo "Distribution folder: $(pwd)/$dist"
exec "$dist/velunor-installer"
