"""End to end: the installer, started from the distribution folder under Xvfb and driven with
xdotool, installs into a temporary home; the installed app.py, started as the launch script
starts it, serves the page and holds a conversation with the fake model service.

No package index is reachable here, so pip fails fast (PIP_NO_INDEX) and the installed app runs
on the system's python3 with Debian's python3-flask instead of the new environment.
"""

import http.cookiejar
import json
import os
import shutil
import socket
import stat
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DIST = Path(os.environ.get("VELUNOR_DIST_DIR", ROOT / "build" / "web" / "dist" / "Velunor"))
FAKE_SERVICE = ROOT / "tests" / "fake_service" / "fake_service.py"
KEY = "sk-ant-end-to-end-5b1e"

for tool in ("Xvfb", "xdotool"):
    if not shutil.which(tool):
        pytest.skip(f"{tool} is missing (apt-get install xvfb xdotool)", allow_module_level=True)
if not (DIST / "velunor-installer").is_file():
    pytest.skip(f"no distribution in {DIST} (build the 'distribution' target)", allow_module_level=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, what, seconds=30.0):
    end = time.monotonic() + seconds
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception:  # not there yet
            pass
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


@pytest.fixture
def display():
    # -displayfd: Xvfb picks a free display number itself and reports it.
    # -noreset: otherwise the server resets whenever its last client leaves (the readiness
    # probe below), and a client that connects during the reset is turned away.
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-noreset",
                               "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    number = int(server.stdout.readline())
    env = dict(os.environ, DISPLAY=f":{number}")
    wait_for(lambda: subprocess.run(["xdotool", "getmouselocation"], env=env, capture_output=True).returncode == 0,
             "Xvfb")
    yield env["DISPLAY"]
    server.terminate()
    server.wait(timeout=10)


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, timeout=30)


def install(display, home):
    """Runs the installer from the distribution folder and presses Install, then closes the
    success box with Return. Returns the installer's output."""
    env = dict(os.environ, HOME=str(home), DISPLAY=display, PATH="/usr/bin:/bin",
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", QT_QPA_PLATFORM="xcb")
    installer = subprocess.Popen([str(DIST / "velunor-installer")], cwd=home, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        window = wait_for(lambda: xdotool(display, "search", "--name", "^Velunor Installer$").stdout.split()[0],
                          "the installer window")
        width, height = 400, 300
        started = home / "Applications" / "Velunor" / "venv"
        # Press Install: it lies on the window's middle column; try heights from the middle
        # down until the first step has begun (clicks on empty space do nothing).
        for y in range(height // 2, height - 10, 12):
            xdotool(display, "mousemove", "--window", window, str(width // 2), str(y))
            xdotool(display, "click", "1")
            try:
                wait_for(started.exists, "the first step", 1.5)
                break
            except AssertionError:
                continue
        box = wait_for(lambda: xdotool(display, "search", "--name", "^Success$").stdout.split()[0],
                       "the success box", 300)
        xdotool(display, "windowfocus", box)
        xdotool(display, "key", "Return")
        output = installer.communicate(timeout=30)[0]
    except AssertionError as e:
        if installer.poll() is None:
            installer.kill()
        # Say what the installer printed: why its window or its box never came.
        raise AssertionError(f"{e}; the installer printed:\n{installer.communicate(timeout=30)[0]}") from None
    finally:
        if installer.poll() is None:
            installer.kill()
    assert installer.returncode == 0, output
    return output


class Browser:
    """Talks to the page like the browser does: cookie, CSRF token, Origin header."""

    def __init__(self, base):
        self.base = base
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        page = self.opener.open(base + "/", timeout=10).read().decode()
        self.page = page
        self.token = page.split('name="csrf-token" content="')[1].split('"')[0]

    def post(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST", headers={
            "Content-Type": "application/json", "Origin": self.base, "X-CSRF-Token": self.token})
        return json.loads(self.opener.open(request, timeout=10).read())

    def events_until_idle(self, conversation):
        events = []
        with self.opener.open(f"{self.base}/api/events?conversation={conversation}", timeout=60) as stream:
            for line in stream:
                line = line.decode().strip()
                if line.startswith("data: "):
                    events.append(json.loads(line[6:]))
                    if events[-1] == {**events[-1], "type": "status", "running": False}:
                        return events
        raise AssertionError(f"the stream ended early: {events}")


def test_installed_app_serves_the_page_and_holds_a_conversation(tmp_path, display):
    home = tmp_path / "home"
    home.mkdir()
    output = install(display, home)
    target = home / "Applications" / "Velunor"
    for item in ("app.py", "main.py", "wsgi.py", "generate_secret.py", "guard.py", "requirements.txt", ".env",
                 "templates/index.html", "static/app.js", "tavoxa/loop.py", "tavoxa/tools/__init__.py"):
        assert (target / item).is_file(), f"{item} was not installed\n{output}"
    assert list((target / "tavoxa").glob("_core*.so")), "the compiled module was not installed"
    assert stat.S_IMODE((target / "run.sh").stat().st_mode) == 0o755
    assert not (target / ".installer.lock").exists()

    fake = subprocess.Popen(["/usr/bin/python3", str(FAKE_SERVICE)], stdout=subprocess.PIPE, text=True)
    fake_url = f"http://127.0.0.1:{int(fake.stdout.readline())}"
    port = free_port()
    (target / "logs").mkdir(exist_ok=True)
    log = open(target / "logs" / "flask.log", "w")
    # As the launch script starts it, with the system's python3 (it has Flask) in place of the
    # environment's, which could get no packages here.
    server = subprocess.Popen(["/usr/bin/python3", "-m", "flask", "run", f"--port={port}"], cwd=target,
                              stdout=log, stderr=subprocess.STDOUT, env=dict(
                                  os.environ, HOME=str(home), FLASK_APP="app.py", FLASK_ENV="development",
                                  ANTHROPIC_BASE_URL=fake_url, ANTHROPIC_API_KEY="",
                                  PYTHONDONTWRITEBYTECODE="1"))
    try:
        base = f"http://127.0.0.1:{port}"
        browser = wait_for(lambda: Browser(base), "the installed front end")
        assert "Velunor" in browser.page and "agent package could not be loaded" not in browser.page

        script = [
            {"body": {"id": "m1", "type": "message", "role": "assistant", "stop_reason": "tool_use", "content": [
                {"type": "text", "text": "Checking the folder."},
                {"type": "tool_use", "id": "t1", "name": "bash", "input": {"command": "echo installed-ok"}}]}},
            {"body": {"id": "m2", "type": "message", "role": "assistant", "stop_reason": "end_turn",
                      "content": [{"type": "text", "text": "It works."}]}},
        ]
        urllib.request.urlopen(urllib.request.Request(f"{fake_url}/_control/script", data=json.dumps(script).encode(),
                                                      method="POST"), timeout=10)
        browser.post("/api/settings", {"api_key": KEY})
        sent = browser.post("/api/send", {"text": "Is it installed?"})
        assert sent["ok"] is True
        events = browser.events_until_idle(sent["conversation"])
        by_type = {e["type"]: e for e in events}
        assert [e["text"] for e in events if e["type"] == "text"] == ["Checking the folder.", "It works."]
        assert by_type["tool_use"]["summary"] == "$ echo installed-ok"
        assert by_type["tool_result"]["output"] == "installed-ok"
        assert "error" not in by_type

        with urllib.request.urlopen(f"{fake_url}/_control/requests", timeout=10) as r:
            requests = json.loads(r.read())
        assert len(requests) == 2
        assert dict((k.lower(), v) for k, v in requests[0]["headers"])["x-api-key"] == KEY
    finally:
        server.terminate()
        server.wait(timeout=10)
        fake.terminate()
        fake.wait(timeout=10)
        log.close()

    assert "Debug mode: off" in (target / "logs" / "flask.log").read_text()
    # The conversation was saved in the installed tree, privately.
    assert stat.S_IMODE((target / "sessions").stat().st_mode) == 0o700
    assert stat.S_IMODE((target / "sessions" / "sessions.db").stat().st_mode) == 0o600
    env_file = target / ".env"
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600 and "FLASK_SECRET_KEY=" in env_file.read_text()
    for path in target.rglob("*"):
        if path.is_file() and "venv" not in path.parts:
            assert KEY.encode() not in path.read_bytes(), f"the key was written to {path}"
