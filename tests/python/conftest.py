"""Fixtures for the tavoxa package: the built package on sys.path and the fake model service."""

import json
import os
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE_DIR = os.environ.get("TAVOXA_PYTHON_DIR", str(ROOT / "build" / "web" / "python"))
if not (Path(PACKAGE_DIR) / "tavoxa").is_dir():
    pytest.skip(f"the tavoxa package is not built in {PACKAGE_DIR} (set TAVOXA_PYTHON_DIR)",
                allow_module_level=True)
sys.path.insert(0, PACKAGE_DIR)
sys.dont_write_bytecode = True

FAKE_SERVICE = ROOT / "tests" / "fake_service" / "fake_service.py"


class FakeService:
    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", str(FAKE_SERVICE)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def control(self, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.url}/_control/{name}", data=data, method="POST" if data else "GET")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read() or b"{}")

    def script(self, *steps):
        self.control("script", list(steps))

    def requests(self):
        return self.control("requests")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture(scope="session")
def fake_service():
    service = FakeService()
    yield service
    service.close()


@pytest.fixture
def service(fake_service, monkeypatch, tmp_path):
    fake_service.control("reset", {})
    monkeypatch.setenv("ANTHROPIC_BASE_URL", fake_service.url)
    monkeypatch.chdir(tmp_path)
    return fake_service


def message(*blocks, stop_reason="end_turn"):
    return {"body": {"id": "msg_1", "type": "message", "role": "assistant", "content": list(blocks),
                     "stop_reason": stop_reason}}


def text(value):
    return {"type": "text", "text": value}


def tool_use(tool_id, name, tool_input):
    return {"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}
