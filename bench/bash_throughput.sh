#!/usr/bin/env bash
# The bash tool running `seq 1 15000000` (~124 MB of output) against the same command piped
# straight into `wc -c`: median wall times, their ratio, and the tool's peak memory against
# the output size. Runs alternate between the two so that a change of load hits both alike;
# each run is its own process, so its peak memory is its own.
# Usage: bench/bash_throughput.sh [path/to/bash_bench] [runs]   (build the bash_bench target)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/release/bin/bash_bench}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for ((i = 0; i < runs; i++)); do
  for name in DirectPipe BashTool/200/ BashTool/10/; do
    "$bench" --benchmark_filter="^BM_${name}" --benchmark_format=json \
      >"$work/${name//\//_}$i.json" 2>/dev/null
  done
done

python3 - "$work" <<'PY'
import glob, json, os, statistics, sys

work = sys.argv[1]
output_bytes = 123888897

def runs(prefix):
    found = []
    for path in sorted(glob.glob(os.path.join(work, prefix + "*.json"))):
        with open(path) as f:
            found += json.load(f)["benchmarks"]
    return found

direct = runs("DirectPipe")
direct_ms = statistics.median(b["real_time"] for b in direct)
print(f"direct pipe (seq | wc -c): median {direct_ms:.0f} ms over {len(direct)} runs")
for label, prefix in (("bash tool, 0.2 s looks (default)", "BashTool_200_"),
                      ("bash tool, 0.01 s looks", "BashTool_10_")):
    tool = runs(prefix)
    ms = statistics.median(b["real_time"] for b in tool)
    rss = max(b["peak_rss_MiB"] for b in tool)
    answer = tool[0]["answer_MiB"]
    print(f"{label}: median {ms:.0f} ms, ratio {ms / direct_ms:.2f}x the direct pipe; "
          f"peak RSS {rss:.0f} MiB = {rss * 2**20 / output_bytes:.2f}x the "
          f"{output_bytes / 2**20:.0f} MiB output; answer {answer:.0f} MiB")
PY
