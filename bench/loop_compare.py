#!/usr/bin/python3
"""The loop's per-iteration overhead against Python's json.dumps/json.loads of the same
conversation, measured in the same run.

    bench/loop_compare.py [--bench build/release/bin/loop_bench] [--repetitions 9]

Builds a conversation of 20 screenshots of ~1 MB base64 each, times json.dumps of the request
and json.loads of the result (the least a Python client does per request) in a child Python,
runs loop_bench on the same file, and prints medians, the ratio and the peak memory of both.
"""

import argparse
import base64
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

SCREENSHOTS = 20
IMAGE_BYTES = 750_000  # 1,000,000 base64 characters


def conversation():
    rng = random.Random(1)
    messages = [{"role": "user", "content": "Tidy up my desktop."}]
    for i in range(SCREENSHOTS):
        tid = "toolu_%d" % i
        messages.append({"role": "assistant", "content": [
            {"type": "text", "text": "Taking a screenshot."},
            {"type": "tool_use", "id": tid, "name": "computer", "input": {"action": "screenshot"}}]})
        data = base64.b64encode(rng.randbytes(IMAGE_BYTES)).decode()
        messages.append({"content": [{"type": "tool_result", "content": [
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": data}}],
            "tool_use_id": tid, "is_error": False}], "role": "user"})
    return messages


PYTHON_REFERENCE = r"""
import json, resource, sys, time
messages = json.load(open(sys.argv[1]))
reps = int(sys.argv[2])
request = {"max_tokens": 4096, "messages": messages, "model": "claude-3-5-sonnet-20241022",
           "system": "x" * 4000, "tools": [{"name": "computer", "type": "computer_20241022"}]}
times = []
for _ in range(reps):
    start = time.perf_counter()
    body = json.dumps(request)
    json.loads(body)
    times.append(time.perf_counter() - start)
print(json.dumps({"times": times,
                  "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bench", default=os.path.join(root, "build/release/bin/loop_bench"))
    parser.add_argument("--repetitions", type=int, default=9)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "conversation.json")
        with open(path, "w") as f:
            json.dump(conversation(), f)
        size_mb = os.path.getsize(path) / 1e6

        py = json.loads(subprocess.run(
            [sys.executable, "-c", PYTHON_REFERENCE, path, str(args.repetitions)],
            check=True, capture_output=True, text=True).stdout)
        py_median = statistics.median(py["times"]) * 1000

        bench = subprocess.Popen(
            [args.bench, "--benchmark_filter=BM_LoopCall",
             "--benchmark_repetitions=%d" % args.repetitions, "--benchmark_format=json"],
            stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, LOOP_BENCH_CONVERSATION=path))
        out = bench.stdout.read()
        # wait4 gives this child's own peak, not the largest of all children.
        _, status, usage = os.wait4(bench.pid, 0)
        if status != 0:
            raise SystemExit("loop_bench failed")
        cpp_peak_rss = usage.ru_maxrss / 1024
        runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
        call_ms = statistics.median(b["real_time"] for b in runs)
        per_iteration = call_ms / runs[0]["iterations_per_call"]
        extra = max(b["peak_extra_heap_MB"] for b in runs)
        body = runs[0]["request_body_MB"]

    print("conversation: %d screenshots, %.1f MB as JSON" % (SCREENSHOTS, size_mb))
    print("C++ loop, per iteration (median of %d): %.1f ms" % (len(runs), per_iteration))
    print("Python json.dumps + json.loads (median of %d): %.1f ms" % (len(py["times"]), py_median))
    print("ratio (Python / C++): %.2fx" % (py_median / per_iteration))
    print("C++ peak heap above the conversation during a call: %.1f MB "
          "(request body %.1f MB)" % (extra, body))
    print("peak RSS: C++ bench %.0f MB, Python reference %.0f MB"
          % (cpp_peak_rss, py["peak_rss_mb"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
