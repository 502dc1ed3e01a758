"""Velunor's web front end: a chat page from which the user watches the agent work.

Started by the launch script as `FLASK_APP=app.py python3 -m flask run --port=5001` in the
install directory, where the agent package `tavoxa` lies beside this file. Every request
of the user becomes one `sampling_loop` call on a worker thread; its steps reach the page
live as server-sent events.

The agent controls the user's computer, so the server is strict about who may talk to it:
it answers only loopback peers whose Host header names this server (against DNS
rebinding), takes state-changing requests only from its own page (Origin check plus a
CSRF token), never runs the debugger, and keeps the API key in memory only.
"""

import os

# The launch script exports FLASK_ENV=development, which turns on the interactive
# debugger (remote code execution for anyone who can reach it) in older Flask versions.
# The runner reads this variable only after it has loaded the app, so this wins.
os.environ["FLASK_DEBUG"] = "0"

import asyncio
import hmac
import ipaddress
import json
import logging
import secrets
import sys
import threading
from urllib.parse import urlsplit

from flask import Flask, Response, jsonify, render_template, request, session, stream_with_context

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import generate_secret  # noqa: E402  (needs HERE on the path when imported by a WSGI server)

log = logging.getLogger("velunor")

ALLOWED_HOSTNAMES = ("127.0.0.1", "localhost")
DEFAULT_PORT = 5001
MAX_REQUEST_CHARS = 100_000
MAX_CONVERSATIONS = 20
KEEPALIVE_SECONDS = 15.0

# Used only to render the settings when the agent package failed to load.
FALLBACK_DEFAULT_MODELS = {
    "anthropic": "claude-3-5-sonnet-20241022",
    "bedrock": "anthropic.claude-3-5-sonnet-20241022-v2:0",
    "vertex": "claude-3-5-sonnet-v2@20241022",
}

BUSY_MESSAGE = "A request is already running in this conversation. Wait for it to finish or press Stop."


class Agent:
    """What the front end needs of the agent package; tests pass their own."""

    def __init__(self, sampling_loop, default_models):
        self.sampling_loop = sampling_loop
        self.default_models = {str(getattr(k, "value", k)): v for k, v in default_models.items()}


def load_agent():
    """Returns (Agent, None), or (None, message) when the package cannot be imported."""
    try:
        from tavoxa.loop import PROVIDER_TO_DEFAULT_MODEL_NAME, sampling_loop
    except Exception as e:  # ImportError, or a broken compiled module (OSError)
        log.error("The agent package could not be loaded: %s", e)
        return None, f"The agent package could not be loaded: {e}"
    return Agent(sampling_loop, PROVIDER_TO_DEFAULT_MODEL_NAME), None


class Settings:
    """Server-wide settings. The API key lives only here, in memory."""

    def __init__(self, env):
        self.provider = env.get("VELUNOR_PROVIDER", "anthropic") or "anthropic"
        self.model = env.get("VELUNOR_MODEL", "")
        self.system_prompt_suffix = env.get("VELUNOR_SYSTEM_PROMPT_SUFFIX", "")
        try:
            self.only_n_most_recent_images = _parse_keep(env.get("VELUNOR_SCREENSHOTS_TO_KEEP", "3"))
        except ValueError as e:
            log.warning("VELUNOR_SCREENSHOTS_TO_KEEP in .env: %s Keeping 3.", e)
            self.only_n_most_recent_images = 3
        # Pause before the next desktop action when the person at the computer moves the mouse.
        self.yield_to_user = True
        self.api_key = ""
        # A key exported for the server is taken once and dropped from the process environment:
        # the agent's shell, and every program it starts, inherits that environment, and the
        # model could otherwise read the key with `env`.
        self.environment_api_key = os.environ.pop("ANTHROPIC_API_KEY", "")

    def effective_api_key(self):
        return self.api_key or self.environment_api_key

    def public(self, default_models):
        """The settings as the page may see them: whether a key is set, never the key."""
        return {
            "provider": self.provider,
            "model": self.model or default_models.get(self.provider, ""),
            "system_prompt_suffix": self.system_prompt_suffix,
            "only_n_most_recent_images": self.only_n_most_recent_images,
            "yield_to_user": self.yield_to_user,
            "api_key_set": bool(self.api_key),
            "api_key_from_environment": not self.api_key and bool(self.environment_api_key),
        }


def _parse_keep(value):
    """Screenshots to keep: a whole number >= 0, where 0 or empty means keep them all."""
    if value is None or value == "":
        return None
    if isinstance(value, bool):
        raise ValueError("Screenshots to keep must be a whole number.")
    try:
        n = int(value)
    except (TypeError, ValueError):
        raise ValueError("Screenshots to keep must be a whole number.") from None
    if n < 0:
        raise ValueError("Screenshots to keep cannot be negative.")
    return n or None


class Conversation:
    """One chat: the message list handed to the loop and the log of events for the page."""

    def __init__(self):
        self.id = secrets.token_urlsafe(12)
        self.messages = []  # only the running worker touches it while running is true
        self.stop_requested = threading.Event()
        self._cond = threading.Condition()
        self._events = []  # guarded by _cond
        self.running = False  # guarded by _cond

    def emit(self, kind, **data):
        with self._cond:
            event = {"id": len(self._events) + 1, "type": kind, **data}
            self._events.append(event)
            self._cond.notify_all()

    def try_start(self):
        with self._cond:
            if self.running:
                return False
            self.running = True
            self.stop_requested.clear()
            return True

    def finish(self):
        with self._cond:
            self.running = False
        self.emit("status", running=False)

    def wait_events(self, after, timeout):
        """Events with an id above `after`, waiting up to `timeout` seconds for one."""
        with self._cond:
            self._cond.wait_for(lambda: len(self._events) > after, timeout)
            return self._events[after:]


def summarize_tool_call(name, tool_input):
    """A one-line, readable form of a tool call for the page."""
    tool_input = tool_input if isinstance(tool_input, dict) else {}
    if name == "bash":
        if tool_input.get("restart"):
            return "Restart the shell"
        return f"$ {tool_input.get('command', '')}"
    if name == "computer":
        action = str(tool_input.get("action", "?"))
        parts = [action.replace("_", " ")]
        coordinate = tool_input.get("coordinate")
        if isinstance(coordinate, (list, tuple)) and len(coordinate) == 2:
            parts.append(f"at ({coordinate[0]}, {coordinate[1]})")
        if tool_input.get("text") is not None:
            parts.append(json.dumps(str(tool_input["text"]), ensure_ascii=False))
        return " ".join(parts)
    if name == "str_replace_editor":
        return f"{tool_input.get('command', '?')} {tool_input.get('path', '')}".rstrip()
    return f"{name} {json.dumps(tool_input, ensure_ascii=False)}"


def describe_error(error):
    """Plain words for a failure that ended a run."""
    kind = type(error).__name__
    message = str(error) or kind
    if kind == "ApiError":
        status = getattr(error, "status_code", None)
        if status in (401, 403):
            return f"The model service refused the request ({status}); check the API key. {message}"
        return f"The model service answered with an error: {message}"
    if kind == "CredentialsError":
        return f"The credentials for Bedrock or Vertex could not be found: {message}"
    if isinstance(error, TimeoutError):
        return f"The model service or a tool did not answer in time: {message}"
    if kind == "ToolError":
        return f"A tool failed: {message}"
    if isinstance(error, OSError):
        return f"A system operation failed: {message}"
    if isinstance(error, ValueError):
        return f"Invalid value: {message}"
    return f"Unexpected error ({kind}): {message}"


def redact(text, secret):
    return text.replace(secret, "[hidden]") if secret and len(secret) >= 4 else text


def close_open_tool_calls(messages, reason):
    """Answers every tool call of a trailing assistant message that has no result yet.

    A failed run can end right after the model asked for tools; the service refuses a
    conversation in which a tool call goes unanswered, so the next request would fail too.
    """
    if not messages or not isinstance(messages[-1], dict) or messages[-1].get("role") != "assistant":
        return
    content = messages[-1].get("content")
    if not isinstance(content, list):
        return
    results = [
        {"type": "tool_result", "content": reason, "tool_use_id": block.get("id"), "is_error": True}
        for block in content
        if isinstance(block, dict) and block.get("type") == "tool_use"
    ]
    if results:
        messages.append({"content": results, "role": "user"})


def add_user_text(messages, text):
    """Appends the user's text, joining it to a trailing user message (the service wants
    user and assistant turns to alternate; a failed request leaves a user turn last)."""
    block = {"type": "text", "text": text}
    if messages and isinstance(messages[-1], dict) and messages[-1].get("role") == "user":
        last = messages[-1]
        if isinstance(last.get("content"), str):
            last["content"] = [{"type": "text", "text": last["content"]}]
        last["content"].append(block)
    else:
        messages.append({"role": "user", "content": [block]})


def create_app(agent=None, env_path=None, agent_error=None):
    """Builds the application. `agent` defaults to the `tavoxa` package beside this file;
    `env_path` to the `.env` beside it (its secret is created there when missing)."""
    env_path = env_path or os.path.join(HERE, ".env")
    secret = generate_secret.ensure_secret(env_path)
    env = generate_secret.read_env(env_path)
    if agent is None and agent_error is None:
        agent, agent_error = load_agent()

    app = Flask(__name__, root_path=HERE)
    app.debug = False
    app.config.update(
        SECRET_KEY=secret,
        SESSION_COOKIE_NAME="velunor_session",
        SESSION_COOKIE_HTTPONLY=True,
        SESSION_COOKIE_SAMESITE="Strict",
        MAX_CONTENT_LENGTH=4 * 1024 * 1024,
        TEMPLATES_AUTO_RELOAD=False,
    )

    settings = Settings(env)
    default_models = agent.default_models if agent else dict(FALLBACK_DEFAULT_MODELS)
    if settings.provider not in default_models:
        settings.provider = "anthropic"
    conversations = {}  # guarded by store_lock
    store_lock = threading.Lock()

    def refuse(status, message):
        return jsonify({"error": message}), status

    def allowed_port():
        # The port this server listens on: 5001 as the launch script starts it.
        return str(request.environ.get("SERVER_PORT") or DEFAULT_PORT)

    @app.before_request
    def check_request():
        try:
            peer = ipaddress.ip_address(request.remote_addr or "")
        except ValueError:
            peer = None
        if peer is None or not peer.is_loopback:
            return refuse(403, "Velunor answers only on this computer.")
        host = (request.headers.get("Host") or "").lower()
        if host not in {f"{name}:{allowed_port()}" for name in ALLOWED_HOSTNAMES}:
            return refuse(403, "Refused: this server answers only as 127.0.0.1 or localhost.")
        if request.method not in ("GET", "HEAD", "OPTIONS"):
            origin = request.headers.get("Origin")
            if not origin:
                referer = urlsplit(request.headers.get("Referer") or "")
                origin = f"{referer.scheme}://{referer.netloc}" if referer.netloc else ""
            if origin.lower() != f"http://{host}":
                return refuse(403, "Refused: the request does not come from the Velunor page.")
            token = request.headers.get("X-CSRF-Token", "")
            expected = session.get("csrf_token", "")
            if not token or not expected or not hmac.compare_digest(token.encode(), expected.encode()):
                return refuse(403, "Refused: missing or invalid CSRF token. Reload the page.")

    @app.after_request
    def security_headers(response):
        response.headers["Content-Security-Policy"] = (
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
        )
        response.headers["X-Content-Type-Options"] = "nosniff"
        response.headers["X-Frame-Options"] = "DENY"
        response.headers["Referrer-Policy"] = "same-origin"
        response.headers.setdefault("Cache-Control", "no-store")
        return response

    def current_conversation():
        with store_lock:
            conv = conversations.get(session.get("conversation", ""))
            if conv is None:
                conv = new_conversation_locked()
            return conv

    def new_conversation_locked():
        conv = Conversation()
        conversations[conv.id] = conv
        session["conversation"] = conv.id
        idle = [c for c in conversations.values() if not c.running and c is not conv]
        while len(conversations) > MAX_CONVERSATIONS and idle:
            del conversations[idle.pop(0).id]
        return conv

    def state(conv):
        return {
            "conversation": conv.id,
            "running": conv.running,
            "settings": settings.public(default_models),
            "default_models": default_models,
            "agent_error": agent_error,
        }

    def json_body():
        body = request.get_json(silent=True)
        return body if isinstance(body, dict) else None

    @app.get("/")
    def index():
        if "csrf_token" not in session:
            session["csrf_token"] = secrets.token_urlsafe(32)
        conv = current_conversation()
        return render_template("index.html", csrf_token=session["csrf_token"], state=state(conv))

    @app.get("/api/state")
    def get_state():
        return jsonify(state(current_conversation()))

    @app.post("/api/settings")
    def post_settings():
        body = json_body()
        if body is None:
            return refuse(400, "Expected a JSON object.")
        provider = body.get("provider", settings.provider)
        if provider not in default_models:
            return refuse(400, f"Unknown provider: {provider}")
        try:
            keep = _parse_keep(body.get("only_n_most_recent_images", settings.only_n_most_recent_images))
        except ValueError as e:
            return refuse(400, str(e))
        yield_to_user = body.get("yield_to_user", settings.yield_to_user)
        if not isinstance(yield_to_user, bool):
            return refuse(400, "Pause when the mouse is moved must be true or false.")
        model = body.get("model", settings.model)
        suffix = body.get("system_prompt_suffix", settings.system_prompt_suffix)
        api_key = body.get("api_key", "")
        if not all(isinstance(v, str) for v in (model, suffix, api_key)):
            return refuse(400, "Model, system prompt suffix and API key must be texts.")
        settings.provider = provider
        settings.model = model.strip()
        settings.system_prompt_suffix = suffix
        settings.only_n_most_recent_images = keep
        settings.yield_to_user = yield_to_user
        if body.get("clear_api_key"):
            settings.api_key = ""
        elif api_key.strip():
            settings.api_key = api_key.strip()
        return jsonify(state(current_conversation()))

    @app.post("/api/send")
    def send():
        body = json_body()
        text = body.get("text") if body else None
        if not isinstance(text, str) or not text.strip():
            return refuse(400, "Write a request first.")
        if len(text) > MAX_REQUEST_CHARS:
            return refuse(400, f"The request is too long (more than {MAX_REQUEST_CHARS} characters).")
        if agent is None:
            return refuse(503, agent_error or "The agent package is not available.")
        api_key = settings.effective_api_key()
        if settings.provider == "anthropic" and not api_key:
            return refuse(400, "Enter your API key in Settings (or set ANTHROPIC_API_KEY) first.")
        conv = current_conversation()
        if not conv.try_start():
            return refuse(409, BUSY_MESSAGE)
        run = {
            "model": settings.model or default_models[settings.provider],
            "provider": settings.provider,
            "system_prompt_suffix": settings.system_prompt_suffix,
            "only_n_most_recent_images": settings.only_n_most_recent_images,
            "yield_to_user": settings.yield_to_user,
            "api_key": api_key,
        }
        add_user_text(conv.messages, text)
        conv.emit("user", text=text)
        conv.emit("status", running=True)
        threading.Thread(target=run_conversation, args=(agent, conv, run), daemon=True,
                         name=f"velunor-run-{conv.id}").start()
        return jsonify({"ok": True, "conversation": conv.id}), 202

    @app.post("/api/stop")
    def stop():
        conv = current_conversation()
        if not conv.running:
            return jsonify({"ok": True, "running": False})
        conv.stop_requested.set()
        conv.emit("notice", text="Stopping...")
        return jsonify({"ok": True, "running": True})

    @app.post("/api/new")
    def new_conversation():
        conv = current_conversation()
        if conv.running:
            return refuse(409, "Stop the running request before starting a new conversation.")
        with store_lock:
            conv = new_conversation_locked()
        return jsonify(state(conv))

    @app.get("/api/events")
    def events():
        conv = conversations.get(request.args.get("conversation", ""))
        if conv is None:
            return refuse(404, "No such conversation. Reload the page.")
        try:
            after = int(request.headers.get("Last-Event-ID") or request.args.get("after") or 0)
        except ValueError:
            after = 0
        timeout = app.config.get("VELUNOR_KEEPALIVE_SECONDS", KEEPALIVE_SECONDS)

        def stream():
            nonlocal after
            yield "retry: 1000\n\n"
            while True:
                batch = conv.wait_events(after, timeout)
                if not batch:
                    yield ": keep-alive\n\n"
                    continue
                for event in batch:
                    after = event["id"]
                    yield f"id: {event['id']}\ndata: {json.dumps(event)}\n\n"

        return Response(stream_with_context(stream()), mimetype="text/event-stream",
                        headers={"X-Accel-Buffering": "no"})

    return app


def run_conversation(agent, conv, run):
    """Runs one sampling_loop call on this worker thread and reports every step to the page."""
    api_key = run["api_key"]

    def output_callback(block):
        if not isinstance(block, dict):
            return
        if block.get("type") == "text":
            conv.emit("text", text=block.get("text", ""))
        elif block.get("type") == "tool_use":
            conv.emit("tool_use", tool_use_id=block.get("id"), name=block.get("name"),
                      input=block.get("input"),
                      summary=summarize_tool_call(block.get("name"), block.get("input")))

    def tool_output_callback(result, tool_use_id):
        image = getattr(result, "base64_image", None)
        conv.emit("tool_result", tool_use_id=tool_use_id,
                  output=redact(getattr(result, "output", None) or "", api_key),
                  error=redact(getattr(result, "error", None) or "", api_key),
                  system=getattr(result, "system", None) or "",
                  image=f"data:image/png;base64,{image}" if image else None)

    def api_response_callback(response):
        log.info("Model service answered with HTTP %s", getattr(response, "status_code", "?"))

    try:
        asyncio.run(agent.sampling_loop(
            model=run["model"],
            provider=run["provider"],
            system_prompt_suffix=run["system_prompt_suffix"],
            messages=conv.messages,
            output_callback=output_callback,
            tool_output_callback=tool_output_callback,
            api_response_callback=api_response_callback,
            api_key=api_key,
            only_n_most_recent_images=run["only_n_most_recent_images"],
            should_stop=conv.stop_requested.is_set,
            yield_to_user=run["yield_to_user"],
        ))
        if conv.stop_requested.is_set():
            conv.emit("notice", text="Stopped.")
    except BaseException as e:  # a worker thread must report every failure, then end
        message = redact(describe_error(e), api_key)
        log.error("Run failed: %s", message)
        close_open_tool_calls(conv.messages, f"The run ended before this tool call was answered: {message}")
        conv.emit("error", message=message)
        if not isinstance(e, Exception):
            raise
    finally:
        conv.finish()


app = create_app()
