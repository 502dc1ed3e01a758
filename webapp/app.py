"""Velunor's web front end: a chat page from which the user watches the agent work.

Started by the launch script as `FLASK_APP=app.py python3 -m flask run --port=5001` in the
install directory, where the agent package `tavoxa` lies beside this file. Every request
of the user becomes one `sampling_loop` call on a worker thread; its steps reach the page
live as server-sent events. Every conversation is saved as it grows (store.py, sessions.py),
so it can be listed, reopened, continued and exported after a restart.

The agent controls the user's computer, so the server is strict about who may talk to it:
it answers only loopback peers whose Host header names this server (against DNS
rebinding), takes state-changing requests only from its own page (Origin check plus a
CSRF token), never runs the debugger, and keeps the API key in memory only.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import guard  # noqa: E402

# Started by `flask run`: refuses the debugger and other addresses, restarts without secrets in
# the initial environment, and makes logs/ private.
guard.prepare_flask_run(os.path.join(HERE, "logs"))

# The launch script exports FLASK_ENV=development, which turns on the interactive
# debugger (remote code execution for anyone who can reach it) in older Flask versions.
# The runner reads this variable only after it has loaded the app, so this wins.
os.environ["FLASK_DEBUG"] = "0"

import hmac  # noqa: E402
import ipaddress  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import secrets  # noqa: E402
import threading  # noqa: E402
from urllib.parse import urlsplit  # noqa: E402

from flask import Flask, jsonify, render_template, request, session  # noqa: E402

import generate_secret  # noqa: E402  (needs HERE on the path when imported by a WSGI server)
import sessions as sessions_module  # noqa: E402
import store as store_module  # noqa: E402

log = logging.getLogger("velunor")

ALLOWED_HOSTNAMES = ("127.0.0.1", "localhost")
DEFAULT_PORT = 5001
MAX_REQUEST_CHARS = 100_000

# Used only to render the settings when the agent package failed to load.
FALLBACK_DEFAULT_MODELS = {
    "anthropic": "claude-3-5-sonnet-20241022",
    "bedrock": "anthropic.claude-3-5-sonnet-20241022-v2:0",
    "vertex": "claude-3-5-sonnet-v2@20241022",
}

BUSY_MESSAGE = sessions_module.BUSY_MESSAGE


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

    SAVED = ("provider", "model", "system_prompt_suffix", "only_n_most_recent_images", "prices", "spending_cap",
             "yield_to_user")

    def __init__(self, env, saved=None):
        self.provider = env.get("VELUNOR_PROVIDER", "anthropic") or "anthropic"
        self.model = env.get("VELUNOR_MODEL", "")
        self.system_prompt_suffix = env.get("VELUNOR_SYSTEM_PROMPT_SUFFIX", "")
        try:
            self.only_n_most_recent_images = _parse_keep(env.get("VELUNOR_SCREENSHOTS_TO_KEEP", "3"))
        except ValueError as e:
            log.warning("VELUNOR_SCREENSHOTS_TO_KEEP in .env: %s Keeping 3.", e)
            self.only_n_most_recent_images = 3
        self.prices = dict(sessions_module.DEFAULT_PRICES)
        self.spending_cap = None  # dollars per session; None: no cap
        # Pause before the next desktop action when the person at the computer moves the mouse.
        self.yield_to_user = True
        for name, value in (saved or {}).items():
            try:
                if name == "yield_to_user":
                    if not isinstance(value, bool):
                        continue
                elif name == "prices":
                    value = sessions_module.parse_prices(value)
                elif name == "spending_cap":
                    value = _parse_cap(value)
                elif name == "only_n_most_recent_images":
                    value = _parse_keep(value)
                elif name not in self.SAVED or not isinstance(value, str):
                    continue
            except ValueError as e:
                log.warning("Ignoring the saved setting %s: %s", name, e)
                continue
            setattr(self, name, value)
        self.api_key = ""
        # A key exported for the server is taken once and dropped from the process environment:
        # the agent's shell, and every program it starts, inherits that environment, and the
        # model could otherwise read the key with `env`.
        self.environment_api_key = (guard.handed_over("ANTHROPIC_API_KEY")
                                    or os.environ.pop("ANTHROPIC_API_KEY", ""))

    def saved(self):
        """What is kept on disk: everything but the key."""
        return {name: getattr(self, name) for name in self.SAVED}

    def effective_api_key(self):
        return self.api_key or self.environment_api_key

    def public(self, default_models):
        """The settings as the page may see them: whether a key is set, never the key."""
        return {
            "provider": self.provider,
            "model": self.model or default_models.get(self.provider, ""),
            "system_prompt_suffix": self.system_prompt_suffix,
            "only_n_most_recent_images": self.only_n_most_recent_images,
            "api_key_set": bool(self.api_key),
            "api_key_from_environment": not self.api_key and bool(self.environment_api_key),
            "prices": self.prices,
            "spending_cap": self.spending_cap,
            "yield_to_user": self.yield_to_user,
        }


def _parse_cap(value):
    """The spending cap in dollars: a positive number, or empty/None/0 for no cap."""
    if value is None or value == "" or value == 0:
        return None
    if isinstance(value, bool):
        raise ValueError("The spending cap must be an amount in dollars.")
    try:
        cap = float(value)
    except (TypeError, ValueError):
        raise ValueError("The spending cap must be an amount in dollars.") from None
    if not cap >= 0 or cap > 1e6:
        raise ValueError("The spending cap must be between 0 and 1,000,000 dollars.")
    return cap or None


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
    if n > guard.MAX_SCREENSHOTS_TO_KEEP:
        raise ValueError(f"Screenshots to keep must be at most {guard.MAX_SCREENSHOTS_TO_KEEP}.")
    return n or None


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


def create_app(agent=None, env_path=None, agent_error=None, data_dir=None, screenshot_dir=None):
    """Builds the application. `agent` defaults to the `tavoxa` package beside this file;
    `env_path` to the `.env` beside it (its secret is created there when missing); the
    sessions go to `data_dir` (default `sessions/` beside it) and their screenshots to
    `screenshot_dir` (default `screenshots/` beside it)."""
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
        TEMPLATES_AUTO_RELOAD=False,
    )

    store = store_module.SessionStore(data_dir or os.path.join(HERE, "sessions"),
                                      screenshot_dir or os.path.join(HERE, "screenshots"))
    if store.set_aside:
        log.error("The sessions database could not be read; it was kept as %s and a new one started.",
                  store.set_aside)
    for session_id in store.recover():
        log.warning("Session %s was interrupted by a stop of the server; it is closed now.", session_id)
    sessions = sessions_module.Sessions(store)
    settings = Settings(env, store_module.load_settings(store.data_dir))
    default_models = agent.default_models if agent else dict(FALLBACK_DEFAULT_MODELS)
    if settings.provider not in default_models:
        settings.provider = "anthropic"

    streams = guard.Streams()
    guard.install(app)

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

    def current_session():
        """The saved session this browser has open, or None for a new conversation."""
        return sessions.live(session.get("conversation", ""))

    def state(live=None):
        live = live or current_session()
        info = store.get(live.id) if live else None
        return {
            "conversation": live.id if live else "",
            "title": info["title"] if info else "",
            "usage": {**sessions_module.summary(info)["usage"], "steps": info["steps"]} if info else None,
            "running": bool(live and live.running),
            "busy": sessions.active is not None,
            "settings": settings.public(default_models),
            "default_models": default_models,
            "agent_error": agent_error,
        }

    def json_body():
        try:
            return guard.parse_json_object(request)
        except guard.NestedTooDeeply:
            raise  # answered as 400 by the handler guard.install added
        except guard.InvalidBody:
            return None

    @app.get("/")
    def index():
        if "csrf_token" not in session:
            session["csrf_token"] = secrets.token_urlsafe(32)
        return render_template("index.html", csrf_token=session["csrf_token"], state=state())

    @app.get("/api/state")
    def get_state():
        return jsonify(state())

    @app.post("/api/settings")
    def post_settings():
        body = json_body()
        if body is None:
            return refuse(400, "Expected a JSON object.")
        problem = guard.settings_problem(body)
        if problem:
            return refuse(400, problem)
        provider = body.get("provider", settings.provider)
        if provider not in default_models:
            return refuse(400, guard.short(f"Unknown provider: {provider}", 100))
        try:
            keep = _parse_keep(body.get("only_n_most_recent_images", settings.only_n_most_recent_images))
        except ValueError as e:
            return refuse(400, str(e))
        try:
            prices = sessions_module.parse_prices(body.get("prices", settings.prices))
            cap = _parse_cap(body.get("spending_cap", settings.spending_cap))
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
        settings.prices = prices
        settings.spending_cap = cap
        settings.yield_to_user = yield_to_user
        if body.get("clear_api_key"):
            settings.api_key = ""
        elif api_key.strip():
            settings.api_key = api_key.strip()
        try:
            store_module.save_settings(store.data_dir, settings.saved())
        except OSError as e:
            log.error("The settings could not be saved: %s", e)
            return refuse(500, f"The settings apply now but could not be saved on disk: {e.strerror or e}")
        return jsonify(state())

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
        model = settings.model or default_models[settings.provider]
        live = current_session()
        if live is None:
            session_id = sessions_module.new_session_id()
            store.create(session_id, text, model)
            live = sessions.live(session_id)
            session["conversation"] = session_id
        if not sessions.start(live):
            return refuse(409, BUSY_MESSAGE)
        try:
            store.set_state(live.id, "running", model=model)
            live.secret = api_key
            messages = sessions_module.StoredMessages(store, live.id, store.messages(live.id), secret=api_key)
            sessions_module.add_user_text(messages, text)
        except BaseException:
            sessions.finish(live)
            raise
        run = {
            "model": model,
            "provider": settings.provider,
            "system_prompt_suffix": settings.system_prompt_suffix,
            "only_n_most_recent_images": settings.only_n_most_recent_images,
            "api_key": api_key,
            "price": sessions_module.price_for(settings.prices, model),
            "cap": settings.spending_cap,
            "yield_to_user": settings.yield_to_user,
        }
        live.emit("user", text=text)
        live.emit("status", running=True)
        if run["cap"] is not None and run["price"] is None:
            live.emit("notice", text=f"The spending cap cannot apply: no price is known for {model} "
                                     "(add one under Settings, Prices).")
        threading.Thread(target=sessions_module.run_session,
                         args=(agent, sessions, live, messages, run, describe_error, summarize_tool_call, redact),
                         daemon=True, name=f"velunor-run-{live.id}").start()
        return jsonify({"ok": True, "conversation": live.id}), 202

    @app.post("/api/stop")
    def stop():
        live = current_session()
        if live is None or not live.running:
            return jsonify({"ok": True, "running": False})
        if not live.stop_requested.is_set():
            live.stop_requested.set()
            live.emit("notice", text="Stopping...")
        return jsonify({"ok": True, "running": True})

    @app.post("/api/new")
    def new_conversation():
        session["conversation"] = ""
        return jsonify(state())

    sessions_module.install_routes(app, sessions, refuse, json_body, state, streams)
    app.extensions["velunor_store"] = store
    return app


app = create_app()
