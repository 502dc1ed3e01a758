"""Who may drive the page, what it keeps out of logs and the environment, and its limits:
real servers started as the launch script starts them, and the test client."""

import http.cookiejar
import importlib.util
import io
import queue
import secrets
import threading
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import pytest

from conftest import ORIGIN, ApiError, Page, run_finished

KEY = "sk-ant-guard-test-7f3e9b"
AWS_SECRET = "aws-secret-guard-test-41ac"
COMMAND = "echo typed-by-the-agent-5521"

# A stand-in for the agent package: it writes the tools' console line to standard output, as
# the real tools do, and reports what it received and what the environment holds.
FAKE_AGENT = textwrap.dedent('''
    import os
    PROVIDER_TO_DEFAULT_MODEL_NAME = {"anthropic": "model-a", "bedrock": "model-b", "vertex": "model-v"}

    async def sampling_loop(*, model, provider, system_prompt_suffix, messages, output_callback,
                            tool_output_callback, api_response_callback, api_key,
                            only_n_most_recent_images=None, should_stop=None, **_):
        os.write(1, b"### Running bash command: %(command)s\\n")
        block = {"type": "tool_use", "id": "t1", "name": "bash", "input": {"command": "%(command)s"}}
        output_callback(block)
        report = "key:%%s aws:%%s" %% (api_key == "%(key)s", os.environ.get("AWS_SECRET_ACCESS_KEY") == "%(aws)s")
        output_callback({"type": "text", "text": report})
        messages.append({"role": "assistant", "content": [block]})
        return messages
''') % {"command": COMMAND, "key": KEY, "aws": AWS_SECRET}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(install_dir, port, extra_env=None, args=(), log=True, starter="flask"):
    """Starts the page as the launch script does (flask run, development mode) or as start.sh
    does (main.py), output to logs/flask.log (created by the shell under a common umask)."""
    env = {k: v for k, v in os.environ.items() if k != "FLASK_DEBUG"}
    env.update(FLASK_APP="app.py", FLASK_ENV="development", **(extra_env or {}))
    (install_dir / "logs").mkdir(mode=0o755, exist_ok=True)
    os.chmod(install_dir / "logs", 0o755)
    out = subprocess.PIPE
    if log:
        out = open(install_dir / "logs" / "flask.log", "w")
        os.chmod(install_dir / "logs" / "flask.log", 0o644)
    try:
        command = {"flask": ["-m", "flask", "run", f"--port={port}"], "main": ["main.py", "--port", str(port)]}
        return subprocess.Popen([sys.executable, *command[starter], *args], cwd=install_dir,
                                env=env, stdout=out, stderr=subprocess.STDOUT, text=True)
    finally:
        if log:
            out.close()


def wait_until_up(server, base):
    for _ in range(300):  # up to 30 s on a busy machine
        if server.poll() is not None:
            pytest.fail(f"the server ended with {server.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", int(base.rsplit(":", 1)[1])), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    pytest.fail("the server did not start")


@pytest.fixture(params=["flask", "main"])
def served(install_dir, request):
    """A running page with the fake agent and secrets in its environment, started as the launch
    script or as start.sh starts it; yields (base, server)."""
    (install_dir / "tavoxa").mkdir()
    (install_dir / "tavoxa" / "__init__.py").write_text("")
    (install_dir / "tavoxa" / "loop.py").write_text(FAKE_AGENT)
    port = free_port()
    server = launch(install_dir, port, {"ANTHROPIC_API_KEY": KEY, "AWS_SECRET_ACCESS_KEY": AWS_SECRET,
                                        "AWS_ACCESS_KEY_ID": "AKIAGUARDTEST"}, starter=request.param)
    base = f"http://127.0.0.1:{port}"
    try:
        wait_until_up(server, base)
        yield base, server
    finally:
        server.terminate()
        server.wait(timeout=10)


class Browser:
    def __init__(self, base):
        self.base = base
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        html = self.opener.open(f"{base}/", timeout=20).read().decode()
        self.token = html.split('name="csrf-token" content="')[1].split('"')[0]

    def post(self, path, body):
        request = urllib.request.Request(f"{self.base}{path}", data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json", "Origin": self.base,
                                                  "X-CSRF-Token": self.token})
        return json.loads(self.opener.open(request).read())

    def events(self, conversation):
        events = []
        with self.opener.open(f"{self.base}/api/events?conversation={conversation}", timeout=30) as stream:
            for line in stream:
                line = line.decode()
                if line.startswith("data: "):
                    events.append(json.loads(line[6:]))
                    if run_finished(events):
                        return events
        return events


def test_launched_page_keeps_secrets_commands_and_ids_out_of_environ_and_log(served, install_dir):
    base, server = served
    browser = Browser(base)
    conversation = browser.post("/api/send", {"text": "run it"})["conversation"]
    events = browser.events(conversation)
    # The key still reaches the agent, the AWS secret its clients; neither is in /proc.
    assert "key:True aws:True" in [e.get("text") for e in events]
    environ = (open(f"/proc/{server.pid}/environ", "rb").read() if os.path.exists("/proc")
               else b"")  # /proc: Linux only
    for secret in (KEY, AWS_SECRET, "AKIAGUARDTEST"):
        assert secret.encode() not in environ

    server.terminate()
    server.wait(timeout=10)
    log = (install_dir / "logs" / "flask.log").read_text()
    assert "GET /api/events HTTP/1.1\" 200" in log and "POST /api/send" in log  # method, route, status
    for private in (conversation, COMMAND, KEY):
        assert private not in log, log
    assert stat.S_IMODE((install_dir / "logs").stat().st_mode) == 0o700
    assert stat.S_IMODE((install_dir / "logs" / "flask.log").stat().st_mode) == 0o600


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("runuser"),
                    reason="needs root and runuser to act as another account (nobody)")
def test_another_account_on_this_computer_is_refused(served):
    base, _ = served
    fetch = ("import sys, urllib.request, urllib.error\n"
             "try:\n    print(urllib.request.urlopen(sys.argv[1]).status)\n"
             "except urllib.error.HTTPError as e:\n    print(e.code, e.read().decode())\n")
    other = subprocess.run(["runuser", "-u", "nobody", "--", sys.executable, "-c", fetch, f"{base}/"],
                           capture_output=True, text=True, timeout=60)
    assert other.stdout.startswith("403") and "only its own user" in other.stdout, other
    assert Browser(base).token  # the owner still gets the page


@pytest.mark.parametrize("args,env,reason", [
    (["--debugger"], {}, "the debugger is on"),
    ([], {"FLASK_DEBUG": "1"}, "the debugger is on"),
    (["--host=0.0.0.0"], {}, "it listens only on 127.0.0.1, not on 0.0.0.0"),
])
def test_unsafe_starts_are_refused_with_a_clear_message(install_dir, args, env, reason):
    server = launch(install_dir, free_port(), env, args, log=False)
    try:
        output = server.communicate(timeout=60)[0]
    finally:
        server.kill()
    assert server.returncode == 1 and f"Velunor did not start: {reason}" in output, output


@pytest.mark.parametrize("environ,problem", [
    ({"wsgi.multithread": True, "wsgi.multiprocess": True}, "one server process"),
    ({"wsgi.multithread": False, "wsgi.multiprocess": False}, "threaded server"),
    ({"wsgi.multithread": True, "werkzeug.debug.preserve_context": print}, "debugger is on"),
    ({"wsgi.multithread": True, "wsgi.multiprocess": False}, None),
])
def test_server_requirements_are_enforced_per_request(module, environ, problem):
    found = module.guard.server_problem(environ)
    assert (problem is None and found is None) or problem in found


@pytest.fixture
def live(app, module):
    """The application on a threaded server in this process, with the real checks."""
    from werkzeug.serving import make_server
    app.config["VELUNOR_PEER_CHECK"] = module.guard.peer_is_this_account
    app.config["VELUNOR_SERVER_CHECK"] = module.guard.server_problem
    server = make_server("127.0.0.1", 0, app, threaded=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()


class Stream:
    """An event stream held open as a browser tab holds it, read on its own thread."""

    def __init__(self, browser, store):
        # A saved session that this browser opens, as the page does before it listens.
        conversation = secrets.token_urlsafe(12)
        store.create(conversation, "streamed")
        browser.post(f"/api/sessions/{conversation}/open", {})
        self.frames = queue.Queue()
        self.closed = threading.Event()  # the server ended this stream as superseded
        self.response = browser.opener.open(f"{browser.base}/api/events?conversation={conversation}", timeout=30)
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next().startswith("retry: 1000")

    def _read(self):
        frame = ""
        try:
            for line in self.response:
                line = line.decode()
                if line == "\n":
                    if "event: closed" in frame:
                        self.closed.set()
                    self.frames.put(frame)
                    frame = ""
                else:
                    frame += line
        except OSError:
            pass
        finally:
            self.frames.put(None)

    def next(self):
        return self.frames.get(timeout=10)

    def ended(self):
        """Whether the server closed this stream as superseded, within a few seconds."""
        if not self.closed.wait(10):
            return False
        while self.next() is not None:  # the stream then ends
            pass
        return True


def test_event_streams_one_per_session_and_a_bounded_number_in_all(live, app, module):
    store = app.extensions["velunor_store"]
    tab = Browser(live)
    first = Stream(tab, store)
    second = Stream(tab, store)
    assert first.ended()  # the same session opened a second stream
    others = [Stream(Browser(live), store) for _ in range(module.guard.MAX_STREAMS - 1)]
    time.sleep(0.2)
    assert not any(s.closed.is_set() for s in [second, *others])
    Stream(Browser(live), store)
    assert second.ended()  # the oldest stream made room


needs_gunicorn = pytest.mark.skipif(importlib.util.find_spec("gunicorn") is None,
                                    reason="python3-gunicorn is not installed")


@pytest.fixture
def gunicorn(install_dir):
    """Starts `gunicorn ARGS wsgi:app` in the install directory; yields a starter."""
    servers = []

    def start(*args):
        port = free_port()
        server = subprocess.Popen([sys.executable, "-m", "gunicorn", "--bind", f"127.0.0.1:{port}",
                                   "--graceful-timeout", "1", *args, "wsgi:app"], cwd=install_dir, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        servers.append(server)
        base = f"http://127.0.0.1:{port}"
        wait_until_up(server, base)
        return base

    yield start
    for server in servers:
        server.terminate()
        server.wait(timeout=30)


@needs_gunicorn
@pytest.mark.parametrize("args,problem", [
    ([], "needs a threaded server"),  # the default worker: one request at a time, killed after 30 s
    (["--workers", "2", "--worker-class", "gthread", "--threads", "8"], "needs one server process"),
])
def test_unsuitable_wsgi_servers_are_told_what_the_page_needs(gunicorn, args, problem):
    base = gunicorn(*args)
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(f"{base}/", timeout=20)
    assert refused.value.code == 500 and problem in json.loads(refused.value.read())["error"]


@needs_gunicorn
def test_streams_left_open_cannot_use_up_the_threads_of_a_wsgi_server(gunicorn, module, install_dir):
    threads = module.guard.MIN_SERVER_THREADS
    base = gunicorn("--worker-class", "gthread", "--threads", str(threads))
    # The server's own store, opened beside it (SQLite serves both processes).
    store = module.store_module.SessionStore(str(install_dir / "sessions"), str(install_dir / "screenshots"))
    streams = [Stream(Browser(base), store) for _ in range(threads + 1)]  # more than the threads
    assert Browser(base).token  # the page still answers
    assert sum(s.closed.is_set() for s in streams) >= len(streams) - module.guard.MAX_STREAMS


def test_event_stream_of_another_session_is_refused(app):
    owner, other = Page(app), Page(app)
    conversation = "saved-session-1"
    app.extensions["velunor_store"].create(conversation, "mine")
    owner.post(f"/api/sessions/{conversation}/open", {})
    response = other.get(f"/api/events?conversation={conversation}")
    assert response.status_code == 404 and response.is_json


@pytest.mark.parametrize("send", [
    lambda p: p.client.post("/api/send", base_url=ORIGIN, data=b"{" * 100_000,
                            headers={"Origin": ORIGIN, "X-CSRF-Token": p.token, "Content-Type": "application/json"}),
    lambda p: p.client.post("/api/settings", base_url=ORIGIN, data="[" * 50_000 + "]" * 50_000,
                            headers={"Origin": ORIGIN, "X-CSRF-Token": p.token, "Content-Type": "application/json"}),
    lambda p: p.client.post("/api/settings", base_url=ORIGIN, data=b"\xff\xfe{}",
                            headers={"Origin": ORIGIN, "X-CSRF-Token": p.token, "Content-Type": "application/json"}),
])
def test_malformed_and_deeply_nested_json_get_400_as_json(page, send):
    response = send(page)
    assert response.status_code == 400 and response.is_json
    assert len(response.get_json()["error"]) < 200


def test_request_bodies_are_capped(page, module):
    cap = module.guard.MAX_BODY_BYTES
    headers = {"Origin": ORIGIN, "X-CSRF-Token": page.token, "Content-Type": "application/json"}
    big = json.dumps({"text": "x" * cap}).encode()
    response = page.client.post("/api/send", base_url=ORIGIN, data=big, headers=headers)
    assert response.status_code == 413 and response.is_json

    # No Content-Length: the body arrives chunked.
    response = page.client.post("/api/send", base_url=ORIGIN, input_stream=io.BytesIO(big),
                                headers={**headers, "Transfer-Encoding": "chunked"})
    assert response.status_code == 413 and response.is_json


@pytest.mark.parametrize("body,status,message", [
    ({"only_n_most_recent_images": 101}, 400, "Screenshots to keep must be at most 100."),
    ({"only_n_most_recent_images": 100}, 200, None),
    ({"system_prompt_suffix": "s" * 20_001}, 400, "The system prompt suffix is too long"),
    ({"model": "m" * 201}, 400, "The model is too long"),
    ({"provider": "p" * 10_000}, 400, "Unknown provider: ppp"),
])
def test_settings_are_range_checked(page, body, status, message):
    response = page.post("/api/settings", body)
    assert response.status_code == status
    if message:
        error = response.get_json()["error"]
        assert error.startswith(message) and len(error) <= 100


def test_error_texts_stay_short(page, agent):
    page.post("/api/settings", {"api_key": KEY})
    agent.scripts.append([("raise", ApiError("conversation dump " + "y" * 100_000, 400))])
    page.post("/api/send", {"text": "hi"})
    events = page.events_until(run_finished)
    message = [e["message"] for e in events if e["type"] == "error"][0]
    assert message.startswith("The model service answered with an error: conversation dump")
    assert len(message) <= 500
    missing = page.get("/no/such/page")
    assert missing.status_code == 404 and missing.is_json


def test_lsof_lines_name_the_peer_socket(module):
    output = "p123\nf7\nn127.0.0.1:5001->127.0.0.1:50123\nf9\nn127.0.0.1:50123->127.0.0.1:5001\n"
    assert module.guard.parse_lsof(output, "127.0.0.1", 50123, 5001)
    assert not module.guard.parse_lsof(output.replace("f9\nn127.0.0.1:50123->127.0.0.1:5001\n", ""),
                                       "127.0.0.1", 50123, 5001)
    assert module.guard.parse_lsof("n[::1]:50123->[::1]:5001\n", "::1", 50123, 5001)
