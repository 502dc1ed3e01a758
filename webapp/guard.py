"""What the web front end demands of its callers and of the server that hosts it.

The agent acts as the person who started the page, so the page answers only that person:

- Every connection is traced to the account that owns the peer's socket (Linux: the socket
  tables in /proc/net; macOS: lsof, which lists only the caller's own processes), and a
  connection from any other account is refused before the application sees the request.
- The server runs in one process with threads; one event stream per session (a new one
  closes the old) and a few streams in all, so streams left open cannot use up the threads.
- The debugger and non-loopback addresses are refused at start.
- Secrets exported for the server are handed to a fresh image of the process over a pipe,
  so /proc/<pid>/environ, which every program of this account can read, no longer holds them.
- logs/ is private (0700, files 0600), the tools' console lines (commands, typed text) are
  kept out of it, and access-log lines show no query strings (conversation ids).
- Request bodies are capped and JSON is parsed with a nesting limit; errors are short JSON.
"""

import ipaddress
import json
import logging
import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import threading

log = logging.getLogger("velunor")

MAX_BODY_BYTES = 1024 * 1024  # a request of 100,000 characters is at most 600 KB as JSON
MAX_JSON_DEPTH = 32
MAX_STREAMS = 4  # event streams open at once, over all sessions
MIN_SERVER_THREADS = MAX_STREAMS + 4
MAX_ERROR_CHARS = 500

# Credentials the model must never see. The server keeps them in memory only; the programs
# the tools start get an environment without them.
SECRET_VARIABLES = ("ANTHROPIC_API_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                    "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS")
# Held by this process only: never put back into its environment table.
PRIVATE_VARIABLES = ("ANTHROPIC_API_KEY",)
HANDOVER_VARIABLE = "VELUNOR_SECRETS_FD"

_handed_over = {}
_prepared = False


class StartRefused(SystemExit):
    """Ends the start with a message on standard error and exit status 1."""

    def __init__(self, message):
        super().__init__(f"Velunor did not start: {message}")


# ---------------------------------------------------------------------------------------------
# Who is at the other end of a connection


def _parse_hex_address(text):
    """'0100007F:1F91' from /proc/net/tcp[6] -> (ip_address, port)."""
    host, port = text.split(":")
    raw = bytes.fromhex(host)
    # The kernel prints the address as 32-bit words in the machine's byte order.
    if sys.byteorder == "little":
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    address = ipaddress.ip_address(raw)
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped:
        address = address.ipv4_mapped
    return address, int(port, 16)


def _normalise(address):
    address = ipaddress.ip_address(address.split("%")[0])
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped:
        address = address.ipv4_mapped
    return address


def socket_owners_linux(peer_address, peer_port, server_port, tables=("/proc/net/tcp", "/proc/net/tcp6")):
    """The uids that own a socket whose own end is (peer_address, peer_port) and whose other
    end is on server_port: the peer side of a connection to this server."""
    peer = _normalise(peer_address)
    owners = set()
    for table in tables:
        try:
            with open(table, encoding="ascii") as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) < 8:
                        continue
                    local, remote = _parse_hex_address(fields[1]), _parse_hex_address(fields[2])
                    if local == (peer, peer_port) and (server_port is None or remote[1] == server_port):
                        owners.add(int(fields[7]))
        except FileNotFoundError:
            continue
    return owners


def parse_lsof(output, peer_address, peer_port, server_port):
    """True when `lsof -F n` output names a socket whose own end is the peer's."""
    peer = _normalise(peer_address)
    pattern = re.compile(r"^n\[?([0-9A-Fa-f:.]+)\]?:(\d+)->\[?([0-9A-Fa-f:.]+)\]?:(\d+)$")
    for line in output.splitlines():
        match = pattern.match(line.strip())
        if not match:
            continue
        try:
            local = (_normalise(match.group(1)), int(match.group(2)))
        except ValueError:
            continue
        if local == (peer, peer_port) and (server_port is None or int(match.group(4)) == server_port):
            return True
    return False


def peer_is_this_account(environ):
    """Whether the socket at the other end of this request's connection belongs to the
    account this server runs as. Unknown counts as no."""
    try:
        address = environ.get("REMOTE_ADDR") or ""
        port = int(environ.get("REMOTE_PORT") or 0)
        if not port or not _normalise(address).is_loopback:
            return False
    except ValueError:
        return False
    server_port = _server_port(environ)
    if sys.platform.startswith("linux"):
        return socket_owners_linux(address, port, server_port) == {os.geteuid()}
    if sys.platform == "darwin":
        # lsof run by an ordinary account lists sockets of that account's processes only.
        lsof = shutil.which("lsof") or "/usr/sbin/lsof"
        try:
            output = subprocess.run([lsof, "-nP", "-a", "-u", str(os.geteuid()), f"-iTCP:{port}", "-F", "n"],
                                    capture_output=True, text=True, timeout=5).stdout
        except (OSError, subprocess.SubprocessError):
            return False
        return parse_lsof(output, address, port, server_port)
    return False


def _server_port(environ):
    """The port this connection reached, from the server's socket where the server shows it."""
    for key in ("werkzeug.socket", "gunicorn.socket"):
        sock = environ.get(key)
        if sock is not None:
            try:
                return sock.getsockname()[1]
            except OSError:
                return None
    return None


def _local_address_is_loopback(environ):
    for key in ("werkzeug.socket", "gunicorn.socket"):
        sock = environ.get(key)
        if sock is not None:
            try:
                return _normalise(sock.getsockname()[0]).is_loopback
            except (OSError, ValueError):
                return False
    return True  # the server does not say; the peer check still holds


# ---------------------------------------------------------------------------------------------
# The WSGI layer in front of the application


def _json_response(start_response, status, message, extra_headers=()):
    body = json.dumps({"error": message}).encode()
    start_response(status, [("Content-Type", "application/json"), ("Content-Length", str(len(body))),
                            ("Cache-Control", "no-store"), *extra_headers])
    return [body]


class Gate:
    """WSGI middleware that checks the caller and the server before the application runs."""

    def __init__(self, app, peer_check=peer_is_this_account, server_check=None, max_body=MAX_BODY_BYTES):
        self.app = app
        self.peer_check = peer_check
        self.server_check = server_check or server_problem
        self.max_body = max_body

    def __call__(self, environ, start_response):
        if not self.peer_check(environ):
            return _json_response(start_response, "403 Forbidden",
                                  "Refused: Velunor answers only its own user on this computer.")
        problem = self.server_check(environ)
        if problem:
            log.error("Refused a request: %s", problem)
            return _json_response(start_response, "500 Internal Server Error", problem)
        try:
            length = int(environ.get("CONTENT_LENGTH") or 0)
        except ValueError:
            return _json_response(start_response, "400 Bad Request", "Invalid Content-Length.")
        if length > self.max_body:
            return _json_response(start_response, "413 Request Entity Too Large",
                                  f"The request body is too large (more than {self.max_body} bytes).",
                                  [("Connection", "close")])
        if not length and "chunked" in (environ.get("HTTP_TRANSFER_ENCODING") or "").lower():
            # No length given: read at most the cap, and refuse what goes beyond it.
            stream = environ["wsgi.input"]
            data = stream.read(self.max_body + 1)
            if len(data) > self.max_body:
                return _json_response(start_response, "413 Request Entity Too Large",
                                      f"The request body is too large (more than {self.max_body} bytes).",
                                      [("Connection", "close")])
            import io
            environ["wsgi.input"] = io.BytesIO(data)
            environ["CONTENT_LENGTH"] = str(len(data))
            environ.pop("HTTP_TRANSFER_ENCODING", None)
            environ["wsgi.input_terminated"] = False
        return self.app(environ, start_response)


def server_problem(environ):
    """What is wrong with the server this request came through, or None."""
    if "werkzeug.debug.preserve_context" in environ:
        return "The debugger is on: Velunor does not run under it. Start it without --debug/--debugger."
    if environ.get("wsgi.multiprocess"):
        return ("Velunor needs one server process: conversations and the API key live in its memory. "
                "Start the WSGI server with a single worker.")
    if not environ.get("wsgi.multithread"):
        return (f"Velunor needs a threaded server (at least {MIN_SERVER_THREADS} threads): "
                "the page keeps an event stream open.")
    if not _local_address_is_loopback(environ):
        return "Velunor listens only on 127.0.0.1: bind the server to a loopback address."
    return None


# ---------------------------------------------------------------------------------------------
# Event streams


class Streams:
    """Open event streams: one per session (a new one ends the old) and at most `limit` in
    all (a new one ends the oldest), so open streams cannot hold every server thread."""

    def __init__(self, limit=MAX_STREAMS):
        self.limit = limit
        self._lock = threading.Lock()
        self._open = []  # (owner, Event) oldest first

    def open(self, owner, wake=None):
        """Registers a stream; returns the Event that is set when it must end."""
        ended = threading.Event()
        ended.wake = wake
        with self._lock:
            closing = [s for s in self._open if s[0] == owner]
            kept = [s for s in self._open if s[0] != owner]
            while len(kept) >= self.limit:
                closing.append(kept.pop(0))
            self._open = kept + [(owner, ended)]
        for _, old in closing:
            old.set()
            if old.wake:
                old.wake()
        return ended

    def close(self, ended):
        with self._lock:
            self._open = [s for s in self._open if s[1] is not ended]

    def count(self):
        with self._lock:
            return len(self._open)


STREAM_CLOSED_FRAME = "retry: 10000\nevent: closed\ndata: {}\n\n"


def session_owner(session):
    """A random id for the browser session, kept in its signed cookie."""
    owner = session.get("owner")
    if not isinstance(owner, str) or not owner:
        owner = secrets.token_urlsafe(16)
        session["owner"] = owner
    return owner


# ---------------------------------------------------------------------------------------------
# Request bodies, settings and error texts


class InvalidBody(ValueError):
    pass


class NestedTooDeeply(InvalidBody):
    pass


def json_depth(data):
    """The deepest nesting of arrays and objects in JSON text (strings skipped)."""
    depth = deepest = 0
    in_string = escaped = False
    for ch in data:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in "]}":
            depth -= 1
    return deepest


def parse_json_object(request):
    """The request's JSON object; raises InvalidBody with a short reason otherwise."""
    data = request.get_data(cache=True, as_text=False)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise InvalidBody("The request body is not UTF-8.") from None
    if json_depth(text) > MAX_JSON_DEPTH:
        raise NestedTooDeeply(f"The JSON in the request is nested more than {MAX_JSON_DEPTH} levels deep.")
    try:
        body = json.loads(text)
    except (ValueError, RecursionError):
        raise InvalidBody("Expected a JSON object.") from None
    if not isinstance(body, dict):
        raise InvalidBody("Expected a JSON object.")
    return body


SETTING_LIMITS = {"model": 200, "system_prompt_suffix": 20_000, "api_key": 1_000}
MAX_SCREENSHOTS_TO_KEEP = 100


def settings_problem(body):
    """A short reason why these settings are refused, or None."""
    for name, limit in SETTING_LIMITS.items():
        value = body.get(name)
        if isinstance(value, str) and len(value) > limit:
            return f"The {name.replace('_', ' ')} is too long (more than {limit} characters)."
    return None


def short(text, limit=MAX_ERROR_CHARS):
    text = str(text)
    return text if len(text) <= limit else text[:limit - 1] + "\u2026"


def install(app):
    """Wraps a Flask application: the gate in front, JSON error answers, quiet access log."""
    from werkzeug.exceptions import HTTPException

    # Tests replace these two: the test client has neither a socket nor threads.
    app.config.setdefault("VELUNOR_PEER_CHECK", peer_is_this_account)
    app.config.setdefault("VELUNOR_SERVER_CHECK", server_problem)
    app.wsgi_app = Gate(app.wsgi_app, peer_check=lambda environ: app.config["VELUNOR_PEER_CHECK"](environ),
                        server_check=lambda environ: app.config["VELUNOR_SERVER_CHECK"](environ))
    app.config["MAX_CONTENT_LENGTH"] = MAX_BODY_BYTES

    @app.errorhandler(InvalidBody)
    def invalid_body(error):
        return {"error": short(error)}, 400

    @app.errorhandler(HTTPException)
    def http_error(error):
        return {"error": short(error.description or error.name)}, error.code

    @app.errorhandler(Exception)
    def unexpected(error):
        log.error("Request failed: %s", type(error).__name__)
        return {"error": f"Internal error ({type(error).__name__})."}, 500

    quiet_access_log()
    return app


# ---------------------------------------------------------------------------------------------
# Logs


_QUERY = re.compile(r"(/[^\s?\"']*)\?[^\s\"']*")


class _NoQueryStrings(logging.Filter):
    """Access-log lines keep method, route and status; query strings (conversation ids) go."""

    def filter(self, record):
        try:
            message = record.getMessage()
        except Exception:  # a broken record: leave it to the handler
            return True
        cleaned = _QUERY.sub(r"\1", message)
        if cleaned != message:
            record.msg, record.args = cleaned, None
        return True


_filter = _NoQueryStrings()


def quiet_access_log():
    for name in ("werkzeug", "gunicorn.access", "waitress"):
        logger = logging.getLogger(name)
        if _filter not in logger.filters:
            logger.addFilter(_filter)


def secure_logs(folder):
    """Makes `folder` 0700 and its files 0600 (created when missing)."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    info = os.lstat(folder)
    if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid():
        os.chmod(folder, 0o700)
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.is_file(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_uid == os.geteuid():
                os.chmod(entry.path, 0o600)
    for fd in (1, 2):  # the launch script sends both into logs/flask.log
        try:
            info = os.fstat(fd)
            if stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid():
                os.fchmod(fd, 0o600)
        except OSError:
            pass


def keep_tool_lines_out_of_log():
    """The tools write a progress line with every command and typed text to standard output.
    When that is a file (the launch script's log) and not a terminal, the process's standard
    output goes to /dev/null and Python's own output keeps the file."""
    try:
        if os.isatty(1) or not stat.S_ISREG(os.fstat(1).st_mode):
            return
    except OSError:
        return
    sys.stdout.flush()
    kept = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    sys.stdout = os.fdopen(kept, "w", buffering=1, encoding="utf-8", errors="replace")


# ---------------------------------------------------------------------------------------------
# Secrets and the start of the server


def handed_over(name):
    return _handed_over.get(name, "")


def hand_over_secrets(argv):
    """Restarts this process as `argv` without secret variables in its initial environment,
    passing their values over a pipe; in the restarted process, takes them from the pipe.
    Variables the agent's clients read are put back into the environment table (not into the
    initial environment that /proc shows); the API key stays in this module only."""
    fd = os.environ.pop(HANDOVER_VARIABLE, None)
    if fd is not None:
        with os.fdopen(int(fd), "rb") as pipe:
            values = json.loads(pipe.read(1_000_000) or b"{}")
        for name, value in values.items():
            if name in SECRET_VARIABLES and isinstance(value, str):
                _handed_over[name] = value
                if name not in PRIVATE_VARIABLES:
                    os.environ[name] = value
        return
    found = {name: os.environ[name] for name in SECRET_VARIABLES if os.environ.get(name)}
    if not found or not argv:
        return
    data = json.dumps(found).encode()
    read_end, write_end = os.pipe()
    if len(data) > 60_000:  # a pipe holds 64 KB without a reader
        raise StartRefused("the credential variables are too large.")
    os.write(write_end, data)
    os.close(write_end)
    os.set_inheritable(read_end, True)
    env = {k: v for k, v in os.environ.items() if k not in SECRET_VARIABLES}
    env[HANDOVER_VARIABLE] = str(read_end)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(argv[0], argv, env)


def _truthy(value):
    return (value or "").strip().lower() not in ("", "0", "false", "no", "off")


def flask_run_parameters():
    """The options of `flask run` when this process is that command, else None."""
    try:
        import click
        ctx = click.get_current_context(silent=True)
    except ImportError:
        return None
    if ctx is None or ctx.command is None or ctx.command.name != "run":
        return None
    return dict(ctx.params)


def check_start(host, debugger):
    if debugger:
        raise StartRefused("the debugger is on, and it runs any code sent to it. Start without "
                           "--debug/--debugger and without FLASK_DEBUG=1.")
    try:
        loopback = host == "localhost" or _normalise(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        raise StartRefused(f"it listens only on 127.0.0.1, not on {host}: the page controls this "
                           "computer.")


def prepare_server(host, debugger, argv, logs_folder):
    """Everything a start as a server needs, once per process: refuse unsafe options, drop
    secrets from the initial environment, and make the log private and free of tool lines."""
    global _prepared
    if _prepared:
        return
    check_start(host, debugger)
    hand_over_secrets(argv)
    _prepared = True
    secure_logs(logs_folder)
    keep_tool_lines_out_of_log()
    quiet_access_log()


def prepare_flask_run(logs_folder):
    """Called when app.py is imported: acts only when the process is `flask run`."""
    params = flask_run_parameters()
    if params is None:
        return False
    debug = _truthy(os.environ.get("FLASK_DEBUG"))
    argv = [sys.executable, *sys.orig_argv[1:]] if getattr(sys, "orig_argv", None) else []
    prepare_server(str(params.get("host") or "127.0.0.1"), debug or bool(params.get("debugger")), argv,
                   logs_folder)
    return True
