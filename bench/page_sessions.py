#!/usr/bin/python3
"""Saved sessions on the page: a 200-step session with 60 screenshots, opened after a restart
of the server and exported to HTML.

Run: /usr/bin/python3 bench/page_sessions.py [--runs N]
Prints the median of N runs of each figure and its ratio to the goal (open <= 1 s after a
restart, export <= 2 s). The server is the Flask app of webapp/ with Flask's test client, so
the figures are the server's work (database, event replay, screenshot files), without a
browser's rendering.
"""

import argparse
import asyncio
import importlib.util
import json
import os
import random
import shutil
import statistics
import struct
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ORIGIN = "http://127.0.0.1:5001"
STEPS = 200
SCREENSHOTS = 60


def png(width, height, seed):
    """A valid 1280x800 PNG of about 100 KB: flat areas with rows of noise, which compresses
    like a busy desktop."""
    rng = random.Random(seed)
    rows = []
    for y in range(height):
        if y % 8 == 0:
            line = bytes(rng.getrandbits(8) for _ in range(width * 3 // 4)) + bytes(width * 3 - width * 3 // 4)
        else:
            line = bytes([40 + y % 50]) * (width * 3)
        rows.append(b"\x00" + line)
    raw = zlib.compress(b"".join(rows), 6)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


class Result:
    def __init__(self, output=None, error=None, base64_image=None, system=None):
        self.output, self.error, self.base64_image, self.system = output, error, base64_image, system


class Response:
    status_code = 200

    def __init__(self, body):
        self._body = body

    def json(self):
        return self._body


class LongAgent:
    """Plays a 200-step run: each step one response (with usage) and one tool call; every
    third call, up to 60, answers with a screenshot."""

    default_models = {"anthropic": "claude-3-5-sonnet-20241022", "bedrock": "b", "vertex": "v"}

    def __init__(self, images):
        self.images = images

    async def sampling_loop(self, *, model, provider, system_prompt_suffix, messages, output_callback,
                            tool_output_callback, api_response_callback, api_key,
                            only_n_most_recent_images=None, max_tokens=4096, should_stop=None):
        shots = 0
        for n in range(STEPS):
            with_image = shots < SCREENSHOTS and n % 3 == 0
            tool = {"type": "tool_use", "id": f"t{n}", "name": "computer" if with_image else "bash",
                    "input": {"action": "screenshot"} if with_image else {"command": f"ls -la /tmp/{n}"}}
            content = [{"type": "text", "text": f"Step {n}: looking at **the screen** and `running` things.\n\n- a\n- b"}, tool]
            api_response_callback(Response({"content": content, "usage": {
                "input_tokens": 1500 + n, "output_tokens": 80, "cache_read_input_tokens": 1000,
                "cache_creation_input_tokens": 10}}))
            messages.append({"role": "assistant", "content": content})
            for block in content:
                output_callback(block)
            if with_image:
                image = self.images[shots]
                shots += 1
                result = Result(base64_image=image)
                block = [{"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": image}}]
            else:
                result = Result(output="\n".join(f"-rw-r--r-- 1 user user {i} file{i}" for i in range(30)))
                block = [{"type": "text", "text": result.output}]
            tool_output_callback(result, f"t{n}")
            messages.append({"content": [{"type": "tool_result", "content": block, "tool_use_id": f"t{n}",
                                          "is_error": False}], "role": "user"})
        messages.append({"role": "assistant", "content": [{"type": "text", "text": "Done."}]})
        output_callback({"type": "text", "text": "Done."})
        return messages


def load_app(folder):
    sys.path.insert(0, str(folder))
    try:
        found = importlib.util.spec_from_file_location(f"bench_app_{abs(hash(str(folder)))}", folder / "app.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
    finally:
        sys.path.remove(str(folder))
    return module


class Client:
    def __init__(self, app):
        self.client = app.test_client()
        self.client.environ_base["REMOTE_ADDR"] = "127.0.0.1"
        html = self.client.get("/", base_url=ORIGIN).get_data(as_text=True)
        self.token = html.split('name="csrf-token" content="')[1].split('"')[0]

    def get(self, path, **kw):
        return self.client.get(path, base_url=ORIGIN, **kw)

    def post(self, path, body=None):
        return self.client.post(path, base_url=ORIGIN, json=body or {},
                                headers={"Origin": ORIGIN, "X-CSRF-Token": self.token})

    def events(self, conversation, count):
        response = self.get(f"/api/events?conversation={conversation}", buffered=False)
        events, buffer = [], ""
        try:
            for chunk in response.response:
                buffer += chunk.decode() if isinstance(chunk, bytes) else chunk
                while "\n\n" in buffer:
                    frame, buffer = buffer.split("\n\n", 1)
                    if frame.startswith("id: "):
                        events.append(json.loads(frame.split("data: ", 1)[1]))
                if len(events) >= count:
                    return events
        finally:
            response.close()
        raise RuntimeError("the stream ended early")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    import base64
    images = [base64.b64encode(png(1280, 800, seed)).decode("ascii") for seed in range(SCREENSHOTS)]

    work = Path(tempfile.mkdtemp(prefix="velunor-bench-"))
    try:
        folder = work / "Velunor"
        shutil.copytree(ROOT / "webapp", folder, ignore=shutil.ignore_patterns("__pycache__", "sessions", "screenshots"))
        module = load_app(folder)
        agent = LongAgent(images)
        app = module.create_app(agent=agent, env_path=str(folder / ".env"))
        client = Client(app)
        client.post("/api/settings", {"api_key": "sk-bench"})
        started = time.perf_counter()
        client.post("/api/send", {"text": "A long job with many screenshots"})
        conversation = json.loads(client.get("/api/state").get_data())["conversation"]
        total = len(client.events(conversation, 2 + 4 * STEPS + 2))
        while json.loads(client.get("/api/state").get_data())["busy"]:
            time.sleep(0.05)
        record = time.perf_counter() - started
        store_bytes = sum(p.stat().st_size for p in (folder / "sessions").iterdir())
        shot_bytes = sum(p.stat().st_size for p in (folder / "screenshots" / conversation).iterdir())

        opens, exports, sizes, continues = [], [], [], []
        for _ in range(args.runs):
            # A restart: a new app on the same folder, then what the page does to open the
            # session: the list, the open, every event, every screenshot by URL.
            t0 = time.perf_counter()
            restarted = module.create_app(agent=agent, env_path=str(folder / ".env"))
            page = Client(restarted)
            sessions = page.get("/api/sessions").get_json()["sessions"]
            page.post(f"/api/sessions/{sessions[0]['id']}/open")
            events = page.events(conversation, total)
            for e in events:
                if e.get("screenshot"):
                    assert page.get(f"/api/screenshots/{conversation}/{e['screenshot']}").status_code == 200
            opens.append(time.perf_counter() - t0)

            t0 = time.perf_counter()
            exported = page.get(f"/api/sessions/{conversation}/export")
            assert exported.status_code == 200
            sizes.append(len(exported.data))
            exports.append(time.perf_counter() - t0)

            t0 = time.perf_counter()
            store = restarted.extensions["velunor_store"]
            messages = store.messages(conversation)
            continues.append(time.perf_counter() - t0)
            assert len(messages) == 2 * STEPS + 2

        def line(name, values, goal):
            median = statistics.median(values)
            ratio = f"{median / goal:.2f} of the goal ({goal:g} s)" if goal else ""
            print(f"{name:<44} median {median * 1000:8.1f} ms  {ratio}")

        print(f"session: {STEPS} steps, {SCREENSHOTS} screenshots ({shot_bytes / 1e6:.1f} MB of PNG files), "
              f"{total} events, database {store_bytes / 1e6:.2f} MB; recorded live in {record:.2f} s")
        line("open after a restart (list, open, events, PNGs)", opens, 1.0)
        line("export to one HTML file", exports, 2.0)
        line("load the conversation to continue it", continues, None)
        print(f"export size: {statistics.median(sizes) / 1e6:.1f} MB; runs: {args.runs}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
