"""Fixtures for the web front end: a fresh copy of webapp/ per test and a scripted agent."""

import asyncio
import importlib.util
import ipaddress
import json
import os
import subprocess
import urllib.request
import shutil
import sys
import threading
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2] / "webapp"
HOST = "127.0.0.1:5001"
ORIGIN = f"http://{HOST}"


def test_client_peer(environ):
    """The test client has no socket to trace: a loopback address stands for the owner."""
    return ipaddress.ip_address(environ.get("REMOTE_ADDR") or "0.0.0.0").is_loopback


def load_app_module(folder):
    """Imports folder/app.py under a unique name, as the flask runner would import it; its
    applications take the test client's loopback requests as the owner's."""
    name = f"velunor_app_{abs(hash(str(folder)))}"
    sys.path.insert(0, str(folder))
    try:
        found = importlib.util.spec_from_file_location(name, folder / "app.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
    finally:
        sys.path.remove(str(folder))
    create_app = module.create_app

    def create_test_app(*args, **kwargs):
        app = create_app(*args, **kwargs)
        app.config["VELUNOR_PEER_CHECK"] = test_client_peer
        # The test client runs requests on the calling thread; the real servers use threads.
        check = app.config["VELUNOR_SERVER_CHECK"]
        app.config["VELUNOR_SERVER_CHECK"] = lambda environ: check({**environ, "wsgi.multithread": True})
        return app

    module.create_app = create_test_app
    return module


@pytest.fixture
def install_dir(tmp_path):
    target = tmp_path / "Velunor"
    shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("__pycache__"))
    return target


class Result:
    def __init__(self, output=None, error=None, base64_image=None, system=None):
        self.output, self.error, self.base64_image, self.system = output, error, base64_image, system


class ApiError(Exception):
    def __init__(self, message, status_code):
        super().__init__(message)
        self.status_code = status_code


class FakeResponse:
    """A raw response as the loop hands it to api_response_callback."""

    def __init__(self, usage, content):
        self.status_code = 200
        self._body = {"type": "message", "content": content, "usage": usage}

    def json(self):
        return self._body


class ScriptedAgent:
    """Stands in for the agent package. Each call plays the next script: a list of steps
    ("text", str) | ("tool", id, name, input, Result) | ("wait_stop",) | ("raise", exc)."""

    def __init__(self):
        self.scripts = []
        self.calls = []
        self.default_models = {"anthropic": "model-a", "bedrock": "model-b", "vertex": "model-v"}
        self.waiting = threading.Event()
        self.usage = []  # usage records for the responses, one per call while there are some

    async def sampling_loop(self, *, model, provider, system_prompt_suffix, messages, output_callback,
                            tool_output_callback, api_response_callback, api_key,
                            only_n_most_recent_images=None, max_tokens=4096, should_stop=None,
                            yield_to_user=False):
        self.calls.append({"model": model, "provider": provider, "api_key": api_key,
                           "suffix": system_prompt_suffix, "keep": only_n_most_recent_images,
                           "yield_to_user": yield_to_user,
                           "messages": [dict(m) for m in messages]})
        script = self.scripts.pop(0)
        blocks = []
        for step in script:
            if step[0] == "text":
                blocks.append({"type": "text", "text": step[1]})
            elif step[0] == "tool":
                blocks.append({"type": "tool_use", "id": step[1], "name": step[2], "input": step[3]})
        messages.append({"role": "assistant", "content": blocks})
        if api_response_callback is not None and self.usage:
            api_response_callback(FakeResponse(self.usage.pop(0), blocks))
        results = []
        for step in script:
            if step[0] == "text":
                output_callback({"type": "text", "text": step[1]})
            elif step[0] == "tool":
                output_callback({"type": "tool_use", "id": step[1], "name": step[2], "input": step[3]})
                tool_output_callback(step[4], step[1])
                content = []
                if step[4].base64_image:
                    content.append({"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                                "data": step[4].base64_image}})
                results.append({"type": "tool_result", "content": content, "tool_use_id": step[1], "is_error": False})
            elif step[0] == "wait_stop":
                self.waiting.set()
                while not should_stop():
                    await asyncio.sleep(0.01)
            elif step[0] == "raise":
                raise step[1]
        if results:
            messages.append({"content": results, "role": "user"})
        return messages


@pytest.fixture
def agent():
    return ScriptedAgent()


@pytest.fixture
def module(install_dir):
    return load_app_module(install_dir)


@pytest.fixture
def app(module, install_dir, agent):
    flask_app = module.create_app(agent=agent, env_path=str(install_dir / ".env"))
    flask_app.config["VELUNOR_KEEPALIVE_SECONDS"] = 0.05
    return flask_app


class Page:
    """A browser tab on the page: keeps the CSRF token and sends same-origin requests."""

    def __init__(self, app):
        self.client = app.test_client()
        self.client.environ_base["REMOTE_ADDR"] = "127.0.0.1"
        html = self.get("/").get_data(as_text=True)
        self.token = html.split('name="csrf-token" content="')[1].split('"')[0]

    def get(self, path, **kw):
        return self.client.get(path, base_url=ORIGIN, **kw)

    def post(self, path, body=None, headers=None):
        h = {"Origin": ORIGIN, "X-CSRF-Token": self.token}
        h.update(headers or {})
        return self.client.post(path, base_url=ORIGIN, json=body if body is not None else {},
                                headers={k: v for k, v in h.items() if v is not None})

    def state(self):
        return self.get("/api/state").get_json()

    def events_until(self, predicate, after=0, limit=200):
        """Reads the event stream until `predicate(events)` holds; returns the events."""
        import json
        conversation = self.state()["conversation"]
        response = self.get(f"/api/events?conversation={conversation}&after={after}", buffered=False)
        events, buffer = [], ""
        try:
            for i, chunk in enumerate(response.response):
                buffer += chunk.decode() if isinstance(chunk, bytes) else chunk
                while "\n\n" in buffer:
                    frame, buffer = buffer.split("\n\n", 1)
                    for line in frame.splitlines():
                        if line.startswith("data: "):
                            events.append(json.loads(line[6:]))
                if predicate(events):
                    return events
                assert i < limit, f"stream ended without the expected events: {events}"
        finally:
            response.close()
        raise AssertionError(f"stream ended: {events}")


@pytest.fixture
def page(app):
    return Page(app)


def run_finished(events):
    return any(e["type"] == "status" and e["running"] is False for e in events)


ROOT = SOURCE.parent
PACKAGE_DIR = os.path.abspath(os.environ.get("TAVOXA_PYTHON_DIR", str(ROOT / "build" / "release" / "python")))


class FakeService:
    """The repository's fake model service on loopback, scripted over its control routes."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "fake_service" / "fake_service.py")],
                                        stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}"

    def control(self, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"{self.url}/_control/{name}", data=data, method="POST" if data else "GET")
        with urllib.request.urlopen(req, timeout=10) as response:
            return json.loads(response.read() or b"{}")

    def script(self, steps):
        self.control("reset", {})
        self.control("script", list(steps))

    def requests(self):
        return self.control("requests")


@pytest.fixture(scope="session")
def fake_service():
    if not (Path(PACKAGE_DIR) / "tavoxa").is_dir():
        pytest.skip(f"the tavoxa package is not built in {PACKAGE_DIR} (set TAVOXA_PYTHON_DIR)")
    service = FakeService()
    yield service
    service.process.terminate()
    service.process.wait(timeout=10)
