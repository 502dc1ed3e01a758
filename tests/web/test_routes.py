"""The web front end's routes with Flask's test client and a scripted agent."""

import json
import logging
import os
import stat
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import ORIGIN, ApiError, Page, Result, load_app_module, run_finished

KEY = "sk-ant-test-0123456789-SECRET"


def finished(n):
    return lambda events: sum(e["type"] == "status" and e["running"] is False for e in events) >= n


@pytest.mark.parametrize("method,path,headers,status", [
    ("GET", "/", {"Host": "evil.example:5001"}, 403),
    ("GET", "/", {"Host": "127.0.0.1:8080"}, 403),
    ("GET", "/api/state", {"Host": "localhost:5001.evil.example"}, 403),
    ("GET", "/", {"Host": "localhost:5001"}, 200),
    ("POST", "/api/settings", {"Origin": None, "Referer": None}, 403),
    ("POST", "/api/settings", {"Origin": "http://evil.example:5001"}, 403),
    ("POST", "/api/settings", {"Origin": "http://localhost:5001"}, 403),  # not the same origin
    ("POST", "/api/settings", {"Origin": None, "Referer": "http://127.0.0.1:5001/"}, 200),
    ("POST", "/api/settings", {"X-CSRF-Token": None}, 403),
    ("POST", "/api/settings", {"X-CSRF-Token": "forged"}, 403),
    ("POST", "/api/settings", {"X-CSRF-Token": "f\u00f6rged"}, 403),
    ("POST", "/api/settings", {}, 200),
    ("POST", "/api/stop", {"Origin": "null"}, 403),
])
def test_requests_are_refused_unless_local_same_origin_and_with_token(page, method, path, headers, status):
    if method == "GET":
        response = page.client.get(path, base_url=ORIGIN, headers=headers)
    else:
        response = page.post(path, {}, headers)
    assert response.status_code == status, response.get_data(as_text=True)
    if status == 403:
        assert "Refused" in response.get_json()["error"]


def test_peers_other_than_loopback_are_refused(app):
    client = app.test_client()
    client.environ_base["REMOTE_ADDR"] = "192.168.1.20"
    assert client.get("/", base_url=ORIGIN).status_code == 403


def test_token_of_one_session_does_not_work_in_another(app):
    a, b = Page(app), Page(app)
    b.token = a.token
    assert b.post("/api/settings", {}).status_code == 403


def test_page_sets_strict_cookie_and_security_headers(app):
    client = app.test_client()
    response = client.get("/", base_url=ORIGIN)
    cookie = response.headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    assert "default-src 'self'" in response.headers["Content-Security-Policy"]
    assert response.headers["X-Frame-Options"] == "DENY"


def test_api_key_is_never_sent_back_written_or_logged(page, agent, install_dir, caplog):
    caplog.set_level(logging.DEBUG)
    response = page.post("/api/settings", {"api_key": KEY, "provider": "anthropic"})
    assert response.status_code == 200
    assert response.get_json()["settings"]["api_key_set"] is True
    # The model echoes the key and a tool prints it: neither is written to disk.
    agent.scripts.append([("text", f"ok {KEY}"), ("tool", "t1", "bash", {"command": f"echo {KEY}"}, Result(output=KEY)),
                          ("raise", ApiError(f"bad key {KEY}", 401))])
    assert page.post("/api/send", {"text": "hi"}).status_code == 202
    events = page.events_until(run_finished)
    assert agent.calls[0]["api_key"] == KEY
    error = [e for e in events if e["type"] == "error"][0]["message"]
    assert "check the API key" in error

    assert "ok [hidden]" in [e.get("text") for e in events]
    seen = [response.get_data(as_text=True), page.get("/").get_data(as_text=True),
            page.get("/api/state").get_data(as_text=True), str(events), caplog.text]
    for path in install_dir.rglob("*"):
        if path.is_file():
            seen.append(path.read_bytes().decode("utf-8", "replace"))
    assert not [s for s in seen if KEY in s]

    cleared = page.post("/api/settings", {"clear_api_key": True}).get_json()
    assert cleared["settings"]["api_key_set"] is False


def test_secret_is_random_private_and_kept_across_starts(tmp_path, install_dir, agent):
    env = install_dir / ".env"
    shipped = env.read_text()
    assert "FLASK_SECRET_KEY=" not in shipped
    module = load_app_module(install_dir)
    first = module.create_app(agent=agent, env_path=str(env)).secret_key
    assert stat.S_IMODE(env.stat().st_mode) == 0o600
    assert shipped in env.read_text()  # the defaults stay
    assert module.create_app(agent=agent, env_path=str(env)).secret_key == first
    other = tmp_path / "other.env"
    assert module.create_app(agent=agent, env_path=str(other)).secret_key not in ("", first)
    assert len(first) >= 32


def test_request_runs_and_its_steps_stream_in_order(page, agent):
    page.post("/api/settings", {"api_key": KEY, "model": "", "system_prompt_suffix": "Be brief.",
                                "only_n_most_recent_images": 5})
    agent.scripts.append([
        ("text", "Let me look."),
        ("tool", "t1", "bash", {"command": "echo hi"}, Result(output="hi\n")),
        ("tool", "t2", "computer", {"action": "screenshot"}, Result(base64_image="iVBORw0KGgo=")),
    ])
    assert page.post("/api/send", {"text": "Say hi"}).status_code == 202
    events = page.events_until(run_finished)
    kinds = [e["type"] for e in events]
    assert kinds == ["user", "status", "text", "tool_use", "tool_result", "tool_use", "tool_result", "status"]
    assert events[3]["summary"] == "$ echo hi"
    assert events[4]["output"] == "hi\n" and events[4]["tool_use_id"] == "t1"
    # The screenshot travels as a file name, served by URL; no image data in the events.
    assert "image" not in events[6] and "iVBOR" not in json.dumps(events)
    conversation = page.state()["conversation"]
    picture = page.get(f"/api/screenshots/{conversation}/{events[6]['screenshot']}")
    assert picture.status_code == 200 and picture.data == b"\x89PNG\r\n\x1a\n"
    assert "immutable" in picture.headers["Cache-Control"]
    assert page.get(f"/api/screenshots/{conversation}/..%2Fsessions.db").status_code == 404
    call = agent.calls[0]
    assert (call["model"], call["suffix"], call["keep"]) == ("model-a", "Be brief.", 5)
    assert call["yield_to_user"] is True  # on by default in the page
    assert call["messages"] == [{"role": "user", "content": [{"type": "text", "text": "Say hi"}]}]
    assert [e["id"] for e in events] == list(range(1, len(events) + 1))
    # A reconnecting page resumes after the last event it saw.
    assert [e["id"] for e in page.events_until(lambda ev: len(ev) >= 2, after=6)] == [7, 8]


def test_one_run_per_computer_and_stop_ends_it_once(app, page, agent):
    page.post("/api/settings", {"api_key": KEY})
    agent.scripts.append([("text", "working"), ("wait_stop",)])
    assert page.post("/api/send", {"text": "long job"}).status_code == 202
    assert agent.waiting.wait(5)
    first = page.state()["conversation"]
    busy = page.post("/api/send", {"text": "again"})
    assert busy.status_code == 409 and "already working" in busy.get_json()["error"]
    # Neither a new conversation nor another browser starts a second agent on this desktop.
    fresh = page.post("/api/new").get_json()
    assert fresh["conversation"] == "" and fresh["busy"] is True
    assert page.post("/api/send", {"text": "elsewhere"}).status_code == 409
    assert Page(app).post("/api/send", {"text": "other tab"}).status_code == 409
    assert len(agent.calls) == 1

    page.post(f"/api/sessions/{first}/open")
    for _ in range(3):  # three presses, one notice
        assert page.post("/api/stop").status_code == 200
    events = page.events_until(run_finished)
    assert [e.get("text") for e in events if e["type"] == "notice"] == [
        "Stopping...", "Stopped."]
    assert page.state()["running"] is False and page.state()["busy"] is False


def test_failure_reports_plain_words_and_keeps_the_conversation_usable(page, agent):
    page.post("/api/settings", {"api_key": KEY})
    agent.scripts.append([("tool", "t1", "bash", {"command": "ls"}, Result(output="a")),
                          ("raise", TimeoutError("no answer within 120 s"))])
    agent.scripts.append([("text", "fine")])
    page.post("/api/send", {"text": "first"})
    events = page.events_until(run_finished)
    assert [e["message"] for e in events if e["type"] == "error"] == [
        "The model service or a tool did not answer in time: no answer within 120 s"]

    page.post("/api/send", {"text": "second"})
    page.events_until(finished(2))
    sent = agent.calls[1]["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user"]
    closing = sent[2]["content"]
    assert closing[0]["type"] == "tool_result" and closing[0]["tool_use_id"] == "t1"
    assert closing[0]["is_error"] is True
    assert closing[-1] == {"type": "text", "text": "second"}


@pytest.mark.parametrize("body,message", [
    ({"text": "   "}, "Write a request first."),
    ({"text": 5}, "Write a request first."),
    ("not an object", "Write a request first."),
])
def test_bad_send_bodies_get_clear_errors(page, body, message):
    page.post("/api/settings", {"api_key": KEY})
    response = page.post("/api/send", body)
    assert response.status_code == 400 and response.get_json()["error"] == message


def test_yielding_to_the_person_can_be_turned_off(page, agent):
    assert page.state()["settings"]["yield_to_user"] is True
    page.post("/api/settings", {"api_key": KEY, "yield_to_user": False})
    assert page.state()["settings"]["yield_to_user"] is False
    agent.scripts.append([("text", "ok")])
    page.post("/api/send", {"text": "go"})
    page.events_until(run_finished)
    assert agent.calls[0]["yield_to_user"] is False


@pytest.mark.parametrize("body,message", [
    ({"provider": "openai"}, "Unknown provider: openai"),
    ({"only_n_most_recent_images": -1}, "Screenshots to keep cannot be negative."),
    ({"only_n_most_recent_images": "many"}, "Screenshots to keep must be a whole number."),
    ({"model": 3}, "Model, system prompt suffix and API key must be texts."),
    ({"yield_to_user": "yes"}, "Pause when the mouse is moved must be true or false."),
])
def test_bad_settings_are_refused_and_change_nothing(page, body, message):
    before = page.state()["settings"]
    response = page.post("/api/settings", body)
    assert response.status_code == 400 and response.get_json()["error"] == message
    assert page.state()["settings"] == before


def test_send_without_key_or_agent_explains_what_is_missing(page, app, module, install_dir, monkeypatch):
    monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    response = page.post("/api/send", {"text": "hi"})
    assert response.status_code == 400 and "API key" in response.get_json()["error"]
    # Bedrock and Vertex find their own credentials: no key needed.
    page.post("/api/settings", {"provider": "bedrock"})
    assert page.state()["settings"]["model"] == "model-b"

    broken = module.create_app(agent=None, agent_error="The agent package could not be loaded: x",
                               env_path=str(install_dir / ".env"))
    other = Page(broken)
    assert "could not be loaded" in other.get("/").get_data(as_text=True)
    response = other.post("/api/send", {"text": "hi"})
    assert response.status_code == 503 and "could not be loaded" in response.get_json()["error"]


def test_a_key_from_the_environment_never_reaches_the_agent_shell(module, install_dir, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_API_KEY", "sk-from-env")
    app = module.create_app(agent=None, agent_error="x", env_path=str(install_dir / ".env"))
    assert "ANTHROPIC_API_KEY" not in os.environ
    settings = Page(app).state()["settings"]
    assert settings["api_key_from_environment"] is True
    assert "sk-from-env" not in json.dumps(settings)


@pytest.mark.parametrize("name,tool_input,summary", [
    ("bash", {"command": "ls -la /tmp"}, "$ ls -la /tmp"),
    ("bash", {"restart": True}, "Restart the shell"),
    ("computer", {"action": "left_click", "coordinate": [10, 20]}, "left click at (10, 20)"),
    ("computer", {"action": "type", "text": 'say "hi"'}, 'type "say \\"hi\\""'),
    ("str_replace_editor", {"command": "view", "path": "/etc/hosts"}, "view /etc/hosts"),
    ("other", {"x": 1}, 'other {"x": 1}'),
])
def test_tool_calls_are_summarized_readably(module, name, tool_input, summary):
    assert module.summarize_tool_call(name, tool_input) == summary


def test_started_as_the_launch_script_starts_it_serves_without_debugger(install_dir):
    """FLASK_ENV=development, as the launch script exports it, must not enable the debugger."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, FLASK_APP="app.py", FLASK_ENV="development")
    server = subprocess.Popen([sys.executable, "-m", "flask", "run", f"--port={port}"], cwd=install_dir,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        base = f"http://127.0.0.1:{port}"
        for _ in range(300):  # up to 30 s on a busy machine
            try:
                page = urllib.request.urlopen(f"{base}/").read().decode()
                break
            except OSError:
                time.sleep(0.1)
        else:
            pytest.fail("the server did not start")
        assert "Velunor" in page and "csrf-token" in page
        assert urllib.request.urlopen(f"{base}/static/app.js").status == 200
        # With the debugger on, this would be its script; here it is just the page.
        probe = urllib.request.urlopen(f"{base}/?__debugger__=yes&cmd=resource&f=debugger.js")
        assert probe.headers.get_content_type() == "text/html"
    finally:
        server.terminate()
        output = server.communicate(timeout=10)[0]
    assert "Debug mode: off" in output, output
    assert stat.S_IMODE((install_dir / ".env").stat().st_mode) == 0o600
