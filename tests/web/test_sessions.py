"""Saved sessions: restart, reopen, continue, rename, delete, export; usage and the spending cap
with the real agent package and the fake service; a server killed with SIGKILL mid-run."""

import importlib.util
import os
import random
import signal
import sqlite3
import stat
import subprocess
import sys
import textwrap
import time
from html.parser import HTMLParser

import pytest

from conftest import PACKAGE_DIR, Page, Result, load_app_module, run_finished

KEY = "sk-ant-test-0123456789-SECRET"
# A real 2x2 PNG, so the files on disk are pictures.
PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==")
HOSTILE = '<img src=x onerror="alert(1)"> <script>alert(2)</script> [click](javascript:alert(3))'
MARKDOWN = "The **plan**:\n\n- one `two`\n- three\n\n" + HOSTILE


def load_store_module(folder):
    """store.py alone: loading app.py would start a server on the folder (and take its lock)."""
    found = importlib.util.spec_from_file_location(f"velunor_store_{abs(hash(str(folder)))}", folder / "store.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_session_survives_restart_reopens_continues_exports_and_deletes(install_dir, module, agent):
    app = module.create_app(agent=agent, env_path=str(install_dir / ".env"))
    page = Page(app)
    page.post("/api/settings", {"api_key": KEY, "spending_cap": 5, "model": "claude-3-5-sonnet-20241022"})
    agent.usage.append({"input_tokens": 1000, "output_tokens": 100, "cache_read_input_tokens": 2000,
                        "cache_creation_input_tokens": 0})
    agent.scripts.append([("text", MARKDOWN), ("tool", "t1", "computer", {"action": "screenshot"},
                                               Result(output="shot", base64_image=PNG))])
    page.post("/api/send", {"text": "Open the calculator " + HOSTILE})
    first_events = page.events_until(run_finished)
    session_id = page.state()["conversation"]

    # A new server on the same folder: the session, its events and its settings are there.
    app2 = module.create_app(agent=agent, env_path=str(install_dir / ".env"))
    page2 = Page(app2)
    listed = page2.get("/api/sessions").get_json()["sessions"]
    assert [s["id"] for s in listed] == [session_id]
    assert listed[0]["title"].startswith("Open the calculator <img")
    assert listed[0]["steps"] == 1 and listed[0]["usage"]["input_tokens"] == 1000
    assert listed[0]["usage"]["cost"] == pytest.approx((1000 * 3 + 100 * 15 + 2000 * 0.3) / 1e6)
    assert page2.state()["settings"]["spending_cap"] == 5 and page2.state()["settings"]["api_key_set"] is False
    opened = page2.post(f"/api/sessions/{session_id}/open").get_json()
    assert opened["conversation"] == session_id and opened["running"] is False
    assert page2.events_until(lambda ev: len(ev) >= len(first_events)) == first_events

    # Continuing sends the stored conversation, screenshot inline again.
    page2.post("/api/settings", {"api_key": KEY})
    agent.scripts.append([("text", "done")])
    assert page2.post("/api/send", {"text": "and now?"}).status_code == 202
    page2.events_until(lambda ev: sum(e["type"] == "status" and not e["running"] for e in ev) >= 2)
    sent = agent.calls[-1]["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user"]
    assert sent[2]["content"][0]["content"][0]["source"]["data"] == PNG
    assert sent[2]["content"][-1] == {"type": "text", "text": "and now?"}

    # Files: private folders and files, the key nowhere.
    data_dir, shots = install_dir / "sessions", install_dir / "screenshots" / session_id
    assert mode(data_dir) == 0o700 and mode(data_dir / "sessions.db") == 0o600
    assert mode(shots) == 0o700 and [mode(p) for p in shots.iterdir()] == [0o600]
    assert mode(data_dir / "settings.json") == 0o600
    assert not [p for p in data_dir.rglob("*") if p.is_file() and KEY.encode() in p.read_bytes()]

    # Export: one file, every step, the screenshot inline, no script and no outside reference.
    exported = page2.get(f"/api/sessions/{session_id}/export")
    assert exported.status_code == 200 and "attachment" in exported.headers["Content-Disposition"]
    html = exported.get_data(as_text=True)
    for part in ("Open the calculator", "shot", "and now?", "done", "screenshot", f"data:image/png;base64,{PNG[:20]}",
                 "cache read 2,000"):
        assert part in html
    assert "&lt;script&gt;" in html
    assert "<strong>plan</strong>" in html and "<li>one <code>two</code></li>" in html
    assert '<span class="link">click <span class="address">(javascript:alert(3))</span></span>' in html
    tags, references = [], []

    class Parser(HTMLParser):
        def handle_starttag(self, tag, attrs):
            tags.append(tag)
            references.extend(v for k, v in attrs if k in ("src", "href", "action", "srcset") or k.startswith("on"))

    Parser().feed(html)
    assert "script" not in tags and tags.count("img") == 1
    assert [r[:22] for r in references] == ["data:image/png;base64,"]
    assert "url(" not in html and "@import" not in html

    renamed = page2.post(f"/api/sessions/{session_id}/rename", {"title": "Calculator"}).get_json()
    assert renamed["title"] == "Calculator"
    assert page2.post(f"/api/sessions/{session_id}/rename", {"title": " "}).status_code == 400

    assert page2.post(f"/api/sessions/{session_id}/delete").status_code == 200
    assert not shots.exists()
    assert page2.get("/api/sessions").get_json()["sessions"] == []
    db = sqlite3.connect(data_dir / "sessions.db")
    assert [db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in ("sessions", "messages", "events")] == [0, 0, 0]
    assert page2.post(f"/api/sessions/{session_id}/open").status_code == 404


@pytest.mark.parametrize("body,message", [
    ({"spending_cap": "lots"}, "The spending cap must be an amount in dollars."),
    ({"spending_cap": -1}, "The spending cap must be between 0 and 1,000,000 dollars."),
    ({"prices": {"m": [1, 2]}}, "The price of m needs four numbers"),
    ({"prices": {"m": [1, 2, 3, "x"]}}, "The price of m needs four numbers"),
])
def test_bad_prices_and_caps_are_refused(page, body, message):
    response = page.post("/api/settings", body)
    assert response.status_code == 400 and response.get_json()["error"].startswith(message)


def bash_step(n, usage):
    return {"body": {"id": f"msg_{n}", "type": "message", "role": "assistant", "stop_reason": "tool_use",
                     "content": [{"type": "tool_use", "id": f"t{n}", "name": "bash", "input": {"command": f"echo {n}"}}],
                     "usage": usage}}


@pytest.fixture
def real_app(install_dir, fake_service, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_BASE_URL", fake_service.url)
    monkeypatch.chdir(install_dir)
    sys.path.insert(0, PACKAGE_DIR)
    try:
        module = load_app_module(install_dir)
        app = module.create_app(env_path=str(install_dir / ".env"))
        app.config["VELUNOR_KEEPALIVE_SECONDS"] = 0.05
        yield app
    finally:
        sys.path.remove(PACKAGE_DIR)


def test_usage_per_step_and_the_cap_stops_before_the_next_request(real_app, fake_service):
    usage = {"input_tokens": 1000, "output_tokens": 100, "cache_creation_input_tokens": 10,
             "cache_read_input_tokens": 0}
    fake_service.script([bash_step(1, usage), bash_step(2, usage), bash_step(3, usage)])
    page = Page(real_app)
    # One step costs $0.0045375; the cap is passed after the second.
    assert page.post("/api/settings", {"api_key": KEY, "model": "claude-3-5-sonnet-20241022",
                                       "spending_cap": 0.006}).status_code == 200
    page.post("/api/send", {"text": "count"})
    events = page.events_until(run_finished)
    steps = [e for e in events if e["type"] == "usage"]
    assert len(steps) == 2 and len(fake_service.requests()) == 2
    assert {k: steps[0][k] for k in ("input_tokens", "output_tokens", "cache_write_tokens", "cache_read_tokens")} == {
        "input_tokens": 1000, "output_tokens": 100, "cache_write_tokens": 10, "cache_read_tokens": 0}
    assert steps[0]["cost"] == pytest.approx(0.0045375)
    assert steps[1]["total"]["cost"] == pytest.approx(2 * 0.0045375) and steps[1]["total"]["steps"] == 2
    assert any("spending cap of $0.01" in (e.get("text") or "") for e in events)
    # Both tool calls of the steps that were sent ran: the cap never cuts a step in half.
    assert [e["output"] for e in events if e["type"] == "tool_result"] == ["1", "2"]

    # An unknown model shows tokens only, and the cap says it cannot apply.
    fake_service.script([{"body": {"type": "message", "role": "assistant", "content": [{"type": "text", "text": "hi"}],
                                   "usage": usage}}])
    page.post("/api/settings", {"model": "some-other-model"})
    page.post("/api/new")
    page.post("/api/send", {"text": "hello"})
    events = page.events_until(run_finished)
    assert [e["cost"] for e in events if e["type"] == "usage"] == [None]
    assert any("cannot apply" in (e.get("text") or "") for e in events)


KILLED_SERVER = textwrap.dedent("""
    import sys, time
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import importlib.util
    found = importlib.util.spec_from_file_location("app", sys.argv[1] + "/app.py")
    module = importlib.util.module_from_spec(found); found.loader.exec_module(module)
    app = module.create_app(env_path=sys.argv[1] + "/.env")
    # The test client has no socket whose owner could be looked up, and runs requests on the
    # calling thread: it stands for the owner's browser on a threaded server.
    app.config["VELUNOR_PEER_CHECK"] = lambda environ: True
    app.config["VELUNOR_SERVER_CHECK"] = lambda environ: None
    client = app.test_client(); client.environ_base["REMOTE_ADDR"] = "127.0.0.1"
    html = client.get("/", base_url="http://127.0.0.1:5001").get_data(as_text=True)
    token = html.split('name="csrf-token" content="')[1].split('"')[0]
    h = {"Origin": "http://127.0.0.1:5001", "X-CSRF-Token": token}
    client.post("/api/settings", base_url="http://127.0.0.1:5001", headers=h, json={"api_key": "k"})
    client.post("/api/send", base_url="http://127.0.0.1:5001", headers=h, json={"text": "count to 40"})
    print("started", flush=True)
    time.sleep(60)
""")


def test_a_server_killed_mid_run_leaves_a_consistent_session(install_dir, fake_service):
    usage = {"input_tokens": 10, "output_tokens": 5}
    store_module = load_store_module(install_dir)
    rng = random.Random(15)
    for attempt in range(6):
        fake_service.script([{**bash_step(n, usage), "delay": 0.01} for n in range(40)])
        env = dict(os.environ, ANTHROPIC_BASE_URL=fake_service.url)
        server = subprocess.Popen([sys.executable, "-c", KILLED_SERVER, str(install_dir), PACKAGE_DIR],
                                  cwd=install_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert server.stdout.readline().strip() == "started"
        time.sleep(rng.uniform(0.05, 1.5))
        os.kill(server.pid, signal.SIGKILL)
        server.wait()

        store = store_module.SessionStore(str(install_dir / "sessions"), str(install_dir / "screenshots"))
        try:
            assert store._db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
            closed = store.recover()
            assert len(closed) == 1  # the run (40 shell steps) was cut off in every attempt
            for info in store.list():
                assert info["state"] in ("idle", "interrupted")
                messages = store.messages(info["id"])
                assert messages[0]["role"] == "user"
                for i, m in enumerate(messages):
                    calls = [b["id"] for b in m["content"] if m["role"] == "assistant" and b.get("type") == "tool_use"]
                    if calls:  # every tool call has its result in the next message
                        assert [b["tool_use_id"] for b in messages[i + 1]["content"]] == calls
                events = store.events(info["id"])
                assert [e["id"] for e in events] == list(range(1, len(events) + 1))
                if info["id"] in closed:
                    assert events[-1] == {"id": len(events), "type": "status", "running": False}
            assert store.recover() == []  # closed once
        finally:
            store.close()


def test_a_second_server_on_the_same_folder_leaves_the_running_session_alone(install_dir):
    store_module = load_store_module(install_dir)
    data, shots = str(install_dir / "sessions"), str(install_dir / "screenshots")
    first = store_module.SessionStore(data, shots)
    first.create("running1", "a run in progress")
    first.put_message("running1", 0, {"role": "user", "content": "go"})
    first.put_message("running1", 1, {"role": "assistant", "content": [
        {"type": "tool_use", "id": "t1", "name": "bash", "input": {"command": "sleep 60"}}]})
    first.set_state("running1", "running")
    second = store_module.SessionStore(data, shots)
    try:
        assert second.recover() == [] and len(second.messages("running1")) == 2
    finally:
        second.close()
    first.close()
    # Once the first server is gone, the next start closes the run.
    third = store_module.SessionStore(data, shots)
    try:
        assert third.recover() == ["running1"]
        messages = third.messages("running1")
        assert messages[2]["content"][0]["tool_use_id"] == "t1" and messages[2]["content"][0]["is_error"]
        assert third.get("running1")["state"] == "interrupted"
    finally:
        third.close()


def test_an_unreadable_database_is_set_aside_and_the_page_starts(install_dir, module, agent, tmp_path):
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    (data / "sessions.db").write_bytes(b"this is not a database" * 100)
    page = Page(module.create_app(agent=agent, env_path=str(install_dir / ".env"), data_dir=str(data)))
    assert page.get("/api/sessions").get_json()["sessions"] == []
    kept = list(data.glob("sessions.db.unreadable-*"))
    assert len(kept) == 1 and kept[0].read_bytes().startswith(b"this is not a database")


def test_a_failing_disk_does_not_hide_the_steps_or_leave_the_run_hanging(app, page, agent, monkeypatch):
    page.post("/api/settings", {"api_key": KEY})
    agent.scripts.append([("text", "still shown")])
    store = app.extensions["velunor_store"]

    def broken(*args, **kwargs):
        raise sqlite3.OperationalError("disk I/O error")

    monkeypatch.setattr(store, "add_event", broken)
    monkeypatch.setattr(store, "set_state", lambda *a, **k: broken() if a[1] == "idle" else None)
    assert page.post("/api/send", {"text": "hi"}).status_code == 202
    events = page.events_until(run_finished)
    assert [e["type"] for e in events] == ["user", "status", "text", "status"]
    assert [e["id"] for e in events] == [1, 2, 3, 4]
    assert page.state()["busy"] is False
