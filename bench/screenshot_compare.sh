#!/usr/bin/env bash
# The screenshot path against Pillow, measured in one run on this machine.
#   bench/screenshot_compare.sh [path/to/screenshot_bench] [runs]
# 1. End to end: the screenshot action (capture, resize, PNG, base64) on a 2560x1600 Xvfb of
#    our own showing the 2560x1600 fixture, against ImageGrab.grab + resize + save(optimize).
# 2. Resize + PNG + base64 alone on each fixture.
# Prints medians (wall and CPU time), the ratios Pillow / ours, PNG bytes and peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/release/bin/screenshot_bench}
runs=${2:-15}
fixtures=${TAVOXA_FIXTURES:-bench/data}
python=/usr/bin/python3
pillow=bench/screenshot_pillow.py

[[ -x "$bench" ]] || { echo "build screenshot_bench first (cmake --build ... --target screenshot_bench)" >&2; exit 1; }

# Our own X server, on a display number it picks; -noreset keeps the painted background when
# the painting client leaves.
exec 3< <(Xvfb -displayfd 1 -screen 0 2560x1600x24 -noreset -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r -t 20 number <&3
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
export DISPLAY=":$number"
"$bench" show "$fixtures/screen-2560x1600.png"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
row() {  # name, our line, Pillow's line
  local ours=$2 theirs=$3
  awk -v name="$1" -v a="$(field median_ms "$ours")" -v b="$(field median_ms "$theirs")" \
      -v ac="$(field cpu_ms "$ours")" -v bc="$(field cpu_ms "$theirs")" \
      -v ab="$(field png_bytes "$ours")" -v bb="$(field png_bytes "$theirs")" \
      -v am="$(field peak_rss_kb "$ours")" -v bm="$(field peak_rss_kb "$theirs")" \
      'BEGIN { printf "%-28s %8.1f %8.1f %6.1fx %8.1f %8.1f %6.1fx %8d %8d %6.1f %6.1f\n",
               name, a, b, b / a, ac, bc, bc / ac, ab, bb, am / 1024, bm / 1024 }'
}

echo "Medians of $runs runs; wall = elapsed, cpu = this process's CPU time (the X server's"
echo "share of a capture is in neither); x = Pillow / ours; MiB = peak resident memory."
printf "%-28s %8s %8s %7s %8s %8s %7s %8s %8s %6s %6s\n" "case" "wall ms" "Pillow" "x" \
  "cpu ms" "Pillow" "x" "PNG B" "Pillow" "MiB" "Pillow"
row "screenshot action 2560x1600" "$("$bench" action "$runs")" "$("$python" "$pillow" action "$runs")"
for f in screen-2560x1600 screen-1440x900 screen-1280x800; do
  row "pipeline $f" "$("$bench" pipeline "$fixtures/$f.png" "$runs")" \
      "$("$python" "$pillow" pipeline "$fixtures/$f.png" "$runs")"
done
