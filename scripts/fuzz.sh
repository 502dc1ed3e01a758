#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for FUZZ_SECONDS (default 30), starting from its corpus in fuzz/corpus/<target>/ (seeds
# and the inputs that once crashed it). Fails when any target crashes, leaks, times out or
# runs out of memory; the input is left in build/fuzz/artifacts/. After fixing the fault, copy
# that file into fuzz/corpus/<target>/ so that every later run checks it again.
#   bash scripts/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}

cmake --preset fuzz >/dev/null
read -r -a all <build/fuzz/fuzzers.txt
targets=("${@:-${all[@]}}")
if ! cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}" \
  >build/fuzz/build.log 2>&1; then
  tail -n 40 build/fuzz/build.log
  exit 1
fi

mkdir -p build/fuzz/artifacts build/fuzz/logs
# The editor's targets write files (and flush them to the disk): memory is much faster. Their
# temporary folders go with this one.
base=/tmp
if [[ -d /dev/shm && -w /dev/shm ]]; then base=/dev/shm; fi
TMPDIR=$(mktemp -d "$base/tavoxa-fuzz.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
failed=()
for target in "${targets[@]}"; do
  # New inputs go to the first folder (outside the repository); the repository's corpus is read.
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  log=build/fuzz/logs/$target.log
  status=0
  "build/fuzz/bin/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target-" \
    "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ((status != 0)); then
    failed+=("$target")
    echo "fuzz $target: FAILED (status $status) after ${runs:-?} executions; log: $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 || true
    ls build/fuzz/artifacts/"$target"-* 2>/dev/null | sed 's/^/  input: /' || true
  else
    echo "fuzz $target: ${runs:-?} executions in ${seconds} s, no crash"
  fi
done
((${#failed[@]} == 0))
