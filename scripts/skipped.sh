#!/usr/bin/env bash
# Prints each test that skipped in the last ctest run of a build folder, one line each with its
# reason: "skipped: Suite.Test: reason".
set -euo pipefail
log=${1:-build/release}/Testing/Temporary/LastTest.log
[[ -f "$log" ]] || exit 0
awk '
  /^\[ RUN      \] / { test = $4 }
  / Skipped$/ { getline reason; printf "skipped: %s: %s\n", test, reason }
  /^SKIPPED \[/ { sub(/^SKIPPED \[[0-9]+\] /, ""); printf "skipped: %s\n", $0 }
' "$log"
