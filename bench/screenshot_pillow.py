"""The reference screenshot path in Pillow, timed like screenshot_bench.

  screenshot_pillow.py action N            N x (ImageGrab.grab + resize + PNG + base64)
  screenshot_pillow.py pipeline FIXTURE N  N x (resize + PNG + base64) of a loaded fixture

resize() with Pillow's default filter, save(..., optimize=True). Prints
"median_ms=... cpu_ms=... png_bytes=... peak_rss_kb=...". Run with /usr/bin/python3 (Debian's python3-pil).
"""
import base64
import io
import resource
import statistics
import sys
import time

from PIL import Image, ImageGrab


def target(size):
    width, height = size
    if width > 1280:
        factor = 1280 / width
        return 1280, int(height * factor)
    return width, height


def encode(image):
    if image.size != target(image.size):
        image = image.resize(target(image.size))
    buffer = io.BytesIO()
    image.save(buffer, "PNG", optimize=True)
    png = buffer.getvalue()
    base64.b64encode(png).decode()
    return len(png)


def report(times, cpu_times, png_bytes):
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"median_ms={statistics.median(times):.2f} cpu_ms={statistics.median(cpu_times):.2f} "
          f"png_bytes={png_bytes} peak_rss_kb={peak}")


def main(args):
    times = []
    cpu_times = []
    png_bytes = 0
    if len(args) == 2 and args[0] == "action":
        for _ in range(int(args[1])):
            start, cpu_start = time.perf_counter(), time.process_time()
            png_bytes = encode(ImageGrab.grab())
            times.append((time.perf_counter() - start) * 1000)
            cpu_times.append((time.process_time() - cpu_start) * 1000)
    elif len(args) == 3 and args[0] == "pipeline":
        screen = Image.open(args[1]).convert("RGB")
        screen.load()
        for _ in range(int(args[2])):
            start, cpu_start = time.perf_counter(), time.process_time()
            png_bytes = encode(screen)
            times.append((time.perf_counter() - start) * 1000)
            cpu_times.append((time.process_time() - cpu_start) * 1000)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    report(times, cpu_times, png_bytes)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
