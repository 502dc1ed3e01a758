#!/usr/bin/env bash
# Runs the checks of .clang-tidy on the library, the command and the installer's core, using
# the compile commands of the release build (scripts/test.sh builds it first). Fails on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
root=$(pwd)
# GCC-only warning flags in the compile commands mean nothing to clang.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet -extra-arg=-Wno-unknown-warning-option \
  "^$root/src/tavoxa/.*\.cc$" "^$root/cli/.*\.cc$" "^$root/installer/core/.*\.cc$" \
  > "$build/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u | head -50
  echo "clang-tidy found problems (full log: $build/clang-tidy.log)"
  exit 1
}
echo "clang-tidy: no findings"
