#!/usr/bin/env bash
# Builds everything and runs every test. On CI (CI=true) it also runs the unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for FUZZ_SECONDS
# (default 30) under the same sanitizers (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh --test

# Desktop tests need an X server; start one unless a display is already there.
xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [[ -z "${DISPLAY:-}" ]] && command -v Xvfb >/dev/null; then
  display=":$((90 + RANDOM % 100))"
  Xvfb "$display" -screen 0 1024x768x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY="$display"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
bash scripts/skipped.sh build/release

if [[ "${CI:-}" == "true" ]]; then
  bash scripts/tidy.sh build/release
  cmake --preset asan -DTAVOXA_BUILD_INSTALLER=OFF >/dev/null
  cmake --build --preset asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j "$jobs"
  bash scripts/skipped.sh build/asan
  FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash scripts/fuzz.sh
fi
