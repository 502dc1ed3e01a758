"""The conversations of the page: live sessions backed by the store, the one agent run this
computer allows at a time, usage and cost per step, and the routes that list, open, rename,
delete and export sessions."""

import asyncio
import json
import logging
import re
import secrets
import sqlite3
import threading

from flask import Response, jsonify, request, send_file, session, stream_with_context

import guard
import store as store_module

log = logging.getLogger("velunor")

MAX_LIVE_SESSIONS = 20
MAX_EVENT_TEXT = 200_000
BUSY_MESSAGE = ("Velunor is already working on a request on this computer. "
                "Wait for it to finish or press Stop.")

# US dollars per million tokens: input, output, cache write, cache read. A model id matches
# the longest name that it contains, so Bedrock and Vertex ids find the same row.
DEFAULT_PRICES = {
    "claude-3-5-sonnet": [3.0, 15.0, 3.75, 0.30],
    "claude-3-7-sonnet": [3.0, 15.0, 3.75, 0.30],
    "claude-sonnet-4": [3.0, 15.0, 3.75, 0.30],
    "claude-3-5-haiku": [0.80, 4.0, 1.0, 0.08],
    "claude-3-haiku": [0.25, 1.25, 0.30, 0.03],
    "claude-3-opus": [15.0, 75.0, 18.75, 1.50],
    "claude-opus-4": [15.0, 75.0, 18.75, 1.50],
}


def parse_prices(value):
    """A price table from the page: {model: [input, output, cache write, cache read]}."""
    if not isinstance(value, dict) or len(value) > 200:
        raise ValueError("Prices must be a table of at most 200 models.")
    table = {}
    for name, row in value.items():
        if not isinstance(name, str) or not name.strip() or len(name) > 200:
            raise ValueError("Each price needs a model name.")
        if not isinstance(row, list) or len(row) != 4 or not all(
                isinstance(x, (int, float)) and not isinstance(x, bool) and 0 <= x < 1e6 for x in row):
            raise ValueError(f"The price of {name} needs four numbers (input, output, cache write, "
                             "cache read; dollars per million tokens).")
        table[name.strip()] = [float(x) for x in row]
    return table


def price_for(prices, model):
    matches = [name for name in prices if name and name in (model or "")]
    return prices[max(matches, key=len)] if matches else None


def usage_of(response_json):
    """The four token counts of a response's "usage" record (absent counts are 0)."""
    usage = response_json.get("usage") if isinstance(response_json, dict) else None
    usage = usage if isinstance(usage, dict) else {}

    def count(name):
        value = usage.get(name)
        return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else 0

    return {"input_tokens": count("input_tokens"), "output_tokens": count("output_tokens"),
            "cache_read_tokens": count("cache_read_input_tokens"),
            "cache_write_tokens": count("cache_creation_input_tokens")}


def cost_of(usage, price):
    if price is None:
        return None
    pin, pout, pwrite, pread = price
    return (usage["input_tokens"] * pin + usage["output_tokens"] * pout
            + usage["cache_write_tokens"] * pwrite + usage["cache_read_tokens"] * pread) / 1e6


def add_user_text(messages, text):
    """Appends the user's text, joining it to a trailing user message (the service wants
    user and assistant turns to alternate; a failed request leaves a user turn last)."""
    block = {"type": "text", "text": text}
    if messages and isinstance(messages[-1], dict) and messages[-1].get("role") == "user":
        last = dict(messages[-1])
        content = last.get("content")
        last["content"] = ([{"type": "text", "text": content}] if isinstance(content, str) else list(content or [])) + [block]
        messages[-1] = last
    else:
        messages.append({"role": "user", "content": [block]})


class StoredMessages(list):
    """The conversation handed to the agent: a plain list that writes every message to the
    store when it is appended or replaced, so a killed server loses none of them."""

    def __init__(self, store, session_id, items=(), secret=None):
        super().__init__(items)
        self._store = store
        self._session_id = session_id
        self._secret = secret

    def append(self, message):
        super().append(message)
        self._store.put_message(self._session_id, len(self) - 1, message, self._secret)

    def __setitem__(self, index, message):
        super().__setitem__(index, message)
        if isinstance(index, int):
            self._store.put_message(self._session_id, index % len(self), message, self._secret)


class LiveSession:
    """A session the page is looking at: its events (without image data) and whether a run
    is going."""

    def __init__(self, store, session_id):
        self.store = store
        self.id = session_id
        self.stop_requested = threading.Event()
        self._cond = threading.Condition()
        self._events = store.events(session_id)  # guarded by _cond
        self.running = False  # guarded by _cond
        self.secret = None  # the key of the running request, never written

    def emit(self, kind, **data):
        with self._cond:
            try:
                event = self.store.add_event(self.id, {"type": kind, **data}, self.secret)
            except (sqlite3.Error, OSError) as e:
                # The page still sees the step; only the saved copy misses it.
                log.error("A step could not be saved: %s", e)
                last = self._events[-1]["id"] if self._events else 0
                event = json.loads(store_module.hide(json.dumps({"id": last + 1, "type": kind, **data}), self.secret))
            self._events.append(event)
            self._cond.notify_all()
        return event

    def wait_events(self, after, timeout, ended=None):
        """Events with an id above `after`, waiting up to `timeout` seconds for one (or until
        `ended` is set and wake() called)."""
        with self._cond:
            self._cond.wait_for(lambda: (self._events and self._events[-1]["id"] > after)
                                or (ended is not None and ended.is_set()), timeout)
            return [e for e in self._events if e["id"] > after]

    def wake(self):
        with self._cond:
            self._cond.notify_all()


class Sessions:
    """The live sessions and the single run allowed on this computer."""

    def __init__(self, store):
        self.store = store
        self._lock = threading.Lock()
        self._live = {}  # guarded by _lock, most recently used last
        self.active = None  # the running LiveSession; guarded by _lock

    def live(self, session_id):
        with self._lock:
            found = self._live.pop(session_id, None)
            if found is None:
                if not session_id or self.store.get(session_id) is None:
                    return None
                found = LiveSession(self.store, session_id)
            self._live[session_id] = found
            idle = [s for s in self._live.values() if not s.running and s is not found]
            while len(self._live) > MAX_LIVE_SESSIONS and idle:
                del self._live[idle.pop(0).id]
            return found

    def start(self, live):
        with self._lock:
            if self.active is not None:
                return False
            self.active = live
            live.running = True
            live.stop_requested.clear()
            return True

    def finish(self, live):
        with self._lock:
            live.running = False
            if self.active is live:
                self.active = None
        live.secret = None
        try:
            self.store.set_state(live.id, "idle")
        except (sqlite3.Error, OSError) as e:
            log.error("The end of a run could not be saved: %s", e)
        live.emit("status", running=False)

    def forget(self, session_id):
        with self._lock:
            self._live.pop(session_id, None)


def run_session(agent, sessions, live, messages, run, describe_error, summarize_tool_call, redact):
    """Runs one sampling_loop call on this worker thread; every step goes to the store and
    the page. Stops before a request that would start above the spending cap."""
    api_key = run["api_key"]
    price = run["price"]
    cap = run["cap"]
    state = {"pending_tools": 0, "capped": False}
    store = live.store

    def spent():
        info = store.get(live.id) or {}
        return info.get("cost") or 0.0

    def should_stop():
        if live.stop_requested.is_set():
            return True
        # Asked before every request and every tool call: the cap holds only between steps,
        # never in the middle of the tool calls of one response.
        if cap is not None and price is not None and state["pending_tools"] == 0 and spent() >= cap:
            state["capped"] = True
            return True
        return False

    def api_response_callback(response):
        try:
            body = response.json()
        except Exception:  # an answer that is no JSON has no usage to show
            body = {}
        content = body.get("content") if isinstance(body, dict) else None
        state["pending_tools"] = sum(1 for b in content or [] if isinstance(b, dict) and b.get("type") == "tool_use")
        usage = usage_of(body)
        cost = cost_of(usage, price)
        store.add_usage(live.id, usage, cost)
        info = store.get(live.id)
        live.emit("usage", **usage, cost=cost,
                  total={k: info[k] for k in store_module.TOKEN_FIELDS + ("cost", "cost_complete", "steps")})

    def output_callback(block):
        if not isinstance(block, dict):
            return
        if block.get("type") == "text":
            live.emit("text", text=str(block.get("text", ""))[:MAX_EVENT_TEXT])
        elif block.get("type") == "tool_use":
            tool_input = block.get("input")
            size = len(json.dumps(tool_input, ensure_ascii=False, default=str))
            if size > MAX_EVENT_TEXT:  # a file's whole text, say: the page gets a note instead
                tool_input = {"note": f"(an input of {size:,} characters, not shown)"}
            live.emit("tool_use", tool_use_id=block.get("id"), name=block.get("name"), input=tool_input,
                      summary=summarize_tool_call(block.get("name"), block.get("input"))[:MAX_EVENT_TEXT])

    def tool_output_callback(result, tool_use_id):
        state["pending_tools"] = max(0, state["pending_tools"] - 1)
        image = getattr(result, "base64_image", None)
        screenshot = None
        if image:
            try:
                screenshot = store.save_screenshot(live.id, image)
            except Exception as e:  # a bad image must not end the run
                log.warning("Could not keep a screenshot: %s", e)
        live.emit("tool_result", tool_use_id=tool_use_id,
                  output=redact(getattr(result, "output", None) or "", api_key)[:MAX_EVENT_TEXT],
                  error=redact(getattr(result, "error", None) or "", api_key)[:MAX_EVENT_TEXT],
                  system=getattr(result, "system", None) or "",
                  screenshot=screenshot)

    try:
        asyncio.run(agent.sampling_loop(
            model=run["model"], provider=run["provider"],
            system_prompt_suffix=run["system_prompt_suffix"], messages=messages,
            output_callback=output_callback, tool_output_callback=tool_output_callback,
            api_response_callback=api_response_callback, api_key=api_key,
            only_n_most_recent_images=run["only_n_most_recent_images"], should_stop=should_stop,
            yield_to_user=run.get("yield_to_user", False)))
        if state["capped"]:
            live.emit("notice", text=f"Stopped before the next request: this session has spent "
                                     f"${spent():.4f}, which reaches its spending cap of ${cap:.2f}.")
        elif live.stop_requested.is_set():
            live.emit("notice", text="Stopped.")
    except BaseException as e:  # a worker thread must report every failure, then end
        message = guard.short(redact(describe_error(e), api_key))
        log.error("Run failed: %s", type(e).__name__)  # the message may quote commands
        open_ids = store_module.open_tool_calls(messages)
        if open_ids:
            messages.append(store_module.tool_results_for(
                open_ids, f"The run ended before this tool call was answered: {message}"))
        live.emit("error", message=message)
        if not isinstance(e, Exception):
            raise
    finally:
        sessions.finish(live)


def summary(info):
    return {"id": info["id"], "title": info["title"], "created": info["created"], "updated": info["updated"],
            "state": info["state"], "steps": info["steps"], "model": info["model"],
            "usage": {k: info[k] for k in store_module.TOKEN_FIELDS + ("cost", "cost_complete")},
            "usage_line": store_module.usage_line(info)}


def install_routes(app, sessions, refuse, json_body, state_of, streams):
    """The routes that list, open, rename, delete and export sessions, and serve screenshots."""
    store = sessions.store

    @app.get("/api/sessions")
    def list_sessions():
        return jsonify({"sessions": [summary(s) for s in store.list()],
                        "current": session.get("conversation", "")})

    @app.post("/api/sessions/<session_id>/open")
    def open_session(session_id):
        if store.get(session_id) is None:
            return refuse(404, "No such session.")
        session["conversation"] = session_id
        return jsonify(state_of())

    @app.post("/api/sessions/<session_id>/rename")
    def rename_session(session_id):
        body = json_body()
        title = body.get("title") if body else None
        if not isinstance(title, str) or not title.strip():
            return refuse(400, "Give the session a name.")
        if not store.rename(session_id, title):
            return refuse(404, "No such session.")
        return jsonify(summary(store.get(session_id)))

    @app.post("/api/sessions/<session_id>/delete")
    def delete_session(session_id):
        live = sessions.live(session_id)
        if live is None:
            return refuse(404, "No such session.")
        if live.running:
            return refuse(409, "Stop the running request before deleting its session.")
        sessions.forget(session_id)
        store.delete(session_id)
        if session.get("conversation") == session_id:
            session["conversation"] = ""
        return jsonify(state_of())

    @app.get("/api/sessions/<session_id>/export")
    def export_session(session_id):
        page = store.export_html(session_id)
        if page is None:
            return refuse(404, "No such session.")
        name = re.sub(r"[^A-Za-z0-9]+", "-", store.get(session_id)["title"]).strip("-")[:60] or "session"
        return Response(page, mimetype="text/html", headers={
            "Content-Disposition": f'attachment; filename="velunor-{name}.html"'})

    @app.get("/api/screenshots/<session_id>/<name>")
    def screenshot(session_id, name):
        path = store.screenshot_path(session_id, name)
        if path is None:
            return refuse(404, "No such screenshot.")
        response = send_file(path, mimetype="image/png", max_age=31536000)
        # Named by content: the same URL always means the same picture.
        response.headers["Cache-Control"] = "private, max-age=31536000, immutable"
        return response

    @app.get("/api/events")
    def events():
        wanted = request.args.get("conversation", "")
        # Only the session this browser has open streams: another browser session (even of this
        # account) must open it first, which the page does through its own CSRF-checked request.
        live = sessions.live(wanted) if wanted and wanted == session.get("conversation") else None
        if live is None:
            return refuse(404, "No such conversation. Reload the page.")
        try:
            after = int(request.headers.get("Last-Event-ID") or request.args.get("after") or 0)
        except ValueError:
            after = 0
        timeout = app.config.get("VELUNOR_KEEPALIVE_SECONDS", 15.0)

        # One stream per browser session: a new one ends the one before (a closed tab, a
        # reload), so that streams left open cannot take every thread of the server.
        ended = streams.open(guard.session_owner(session), live.wake)

        def stream():
            nonlocal after
            try:
                yield "retry: 1000\n\n"
                while True:
                    batch = live.wait_events(after, timeout, ended)
                    if ended.is_set():
                        yield guard.STREAM_CLOSED_FRAME
                        return
                    if not batch:
                        yield ": keep-alive\n\n"
                        continue
                    for event in batch:
                        after = event["id"]
                        yield f"id: {event['id']}\ndata: {json.dumps(event)}\n\n"
            finally:
                streams.close(ended)

        return Response(stream_with_context(stream()), mimetype="text/event-stream",
                        headers={"X-Accel-Buffering": "no"})


def new_session_id():
    return secrets.token_urlsafe(12)
