"""Saved sessions: one SQLite database, with the screenshots as PNG files beside it.

Each conversation is written as it grows: a message when it is appended to the list the
agent works on, a page event (request, text, tool call, tool result, usage, notice) when it
happens. Screenshots are kept once, as files named by their content, and referenced from the
database, so neither the database nor the page carries the image data. The API key is never
written here: the settings file holds everything else the Settings panel sets.
"""

import base64
import binascii
import fcntl
import hashlib
import html
import json
import os
import re
import shutil
import sqlite3
import threading
import time

DB_NAME = "sessions.db"
LOCK_NAME = "server.lock"
SETTINGS_NAME = "settings.json"
SESSION_ID = re.compile(r"^[A-Za-z0-9_-]{8,64}$")
SCREENSHOT_NAME = re.compile(r"^[0-9a-f]{32}\.png$")
MAX_TITLE_CHARS = 120
INTERRUPTED = "The run was interrupted (the server stopped) before this tool call was answered."

SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created REAL NOT NULL,
    updated REAL NOT NULL,
    state TEXT NOT NULL DEFAULT 'idle',
    model TEXT NOT NULL DEFAULT '',
    steps INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0,
    cost REAL,
    cost_complete INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS messages (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    message TEXT NOT NULL,
    PRIMARY KEY (session_id, seq)
);
CREATE TABLE IF NOT EXISTS events (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    event TEXT NOT NULL,
    PRIMARY KEY (session_id, seq)
);
"""

TOKEN_FIELDS = ("input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens")


def private_dir(path):
    """Creates `path` (and its parents) and makes it readable by this user only."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)
    return path


def write_private(path, data):
    """Writes `data` (bytes) to `path` with mode 0600, atomically (a crash leaves the old file
    or the new one, never half of one)."""
    tmp = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def load_settings(data_dir):
    """The saved settings (a dict), or {} when there are none or they cannot be read."""
    try:
        with open(os.path.join(data_dir, SETTINGS_NAME), encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def save_settings(data_dir, values):
    values = {k: v for k, v in values.items() if k != "api_key"}  # the key is never written
    write_private(os.path.join(data_dir, SETTINGS_NAME), json.dumps(values, indent=1).encode())


def hide(text, secret):
    """`text` with every occurrence of `secret` replaced; short secrets are left alone (they
    would match by chance)."""
    return text.replace(secret, "[hidden]") if secret and len(secret) >= 4 and secret in text else text


def title_from(text):
    line = " ".join(str(text).split())
    return line[:MAX_TITLE_CHARS - 1] + "…" if len(line) > MAX_TITLE_CHARS else (line or "Untitled")


def open_tool_calls(messages):
    """The ids of the tool calls of a trailing assistant message that have no result."""
    if not messages or not isinstance(messages[-1], dict) or messages[-1].get("role") != "assistant":
        return []
    content = messages[-1].get("content")
    if not isinstance(content, list):
        return []
    return [b.get("id") for b in content if isinstance(b, dict) and b.get("type") == "tool_use"]


def tool_results_for(ids, reason):
    return {"content": [{"type": "tool_result", "content": reason, "tool_use_id": i, "is_error": True}
                        for i in ids], "role": "user"}


class SessionStore:
    """The database of one installation. Thread-safe: one connection behind a lock."""

    def __init__(self, data_dir, screenshot_dir):
        self.data_dir = private_dir(data_dir)
        self.screenshot_dir = private_dir(screenshot_dir)
        path = os.path.join(self.data_dir, DB_NAME)
        if not os.path.exists(path):
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
        os.chmod(path, 0o600)
        # Held for the life of the server (the system drops it when the process dies, also on
        # SIGKILL). A second server started on the same folder (it fails to take the port
        # only after loading) must not close the runs of the first as if they were left over.
        self._lock_file = os.open(os.path.join(self.data_dir, LOCK_NAME), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(self._lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.owner = True
        except OSError:
            self.owner = False
        self._lock = threading.RLock()
        self.set_aside = None
        try:
            self._db = self._connect(path)
        except sqlite3.DatabaseError:
            # Not a database (or damaged beyond opening): keep it for the person to look at,
            # and start an empty one rather than refusing to start the page at all.
            self.set_aside = f"{path}.unreadable-{time.strftime('%Y%m%d-%H%M%S')}"
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.replace(path + suffix, self.set_aside + suffix)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
            self._db = self._connect(path)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.chmod(path + suffix, 0o600)

    @staticmethod
    def _connect(path):
        db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        try:
            db.row_factory = sqlite3.Row
            # WAL with NORMAL sync: a killed server loses no committed write.
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute("PRAGMA foreign_keys=ON")
            db.executescript(SCHEMA)
        except BaseException:
            db.close()
            raise
        return db

    def close(self):
        with self._lock:
            self._db.close()
            os.close(self._lock_file)

    def _write(self, sql, args=()):
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                cursor = self._db.execute(sql, args)
                self._db.execute("COMMIT")
                return cursor
            except BaseException:
                self._db.execute("ROLLBACK")
                raise

    # Sessions

    def create(self, session_id, title, model=""):
        now = time.time()
        self._write("INSERT INTO sessions (id, title, created, updated, model) VALUES (?, ?, ?, ?, ?)",
                    (session_id, title_from(title), now, now, model))

    def get(self, session_id):
        with self._lock:
            row = self._db.execute("SELECT * FROM sessions WHERE id = ?", (session_id,)).fetchone()
        return dict(row) if row else None

    def list(self):
        with self._lock:
            rows = self._db.execute("SELECT * FROM sessions ORDER BY updated DESC").fetchall()
        return [dict(r) for r in rows]

    def rename(self, session_id, title):
        return self._write("UPDATE sessions SET title = ? WHERE id = ?",
                           (title_from(title), session_id)).rowcount == 1

    def set_state(self, session_id, state, model=None):
        if model is None:
            self._write("UPDATE sessions SET state = ?, updated = ? WHERE id = ?", (state, time.time(), session_id))
        else:
            self._write("UPDATE sessions SET state = ?, model = ?, updated = ? WHERE id = ?",
                        (state, model, time.time(), session_id))

    def add_usage(self, session_id, usage, cost):
        """Adds one step's tokens and its cost (None: no price known) to the totals."""
        self._write(
            "UPDATE sessions SET steps = steps + 1, input_tokens = input_tokens + ?, "
            "output_tokens = output_tokens + ?, cache_read_tokens = cache_read_tokens + ?, "
            "cache_write_tokens = cache_write_tokens + ?, "
            "cost = CASE WHEN ? IS NULL THEN cost ELSE COALESCE(cost, 0) + ? END, "
            "cost_complete = cost_complete AND ? IS NOT NULL, updated = ? WHERE id = ?",
            tuple(int(usage.get(f, 0)) for f in TOKEN_FIELDS) + (cost, cost, cost, time.time(), session_id))

    def delete(self, session_id):
        """Removes the session, its messages, its events and its screenshot files."""
        found = self._write("DELETE FROM sessions WHERE id = ?", (session_id,)).rowcount == 1
        if SESSION_ID.match(session_id):
            shutil.rmtree(os.path.join(self.screenshot_dir, session_id), ignore_errors=True)
        return found

    # Messages: images are stored as files and referenced by name

    def save_screenshot(self, session_id, data_b64):
        """Writes a base64 PNG once and returns its file name."""
        raw = base64.b64decode(data_b64, validate=True)
        name = hashlib.sha256(raw).hexdigest()[:32] + ".png"
        folder = private_dir(os.path.join(self.screenshot_dir, session_id))
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            write_private(path, raw)
        return name

    def screenshot_path(self, session_id, name):
        if not SESSION_ID.match(session_id) or not SCREENSHOT_NAME.match(name):
            return None
        path = os.path.join(self.screenshot_dir, session_id, name)
        return path if os.path.isfile(path) else None

    def _dehydrate(self, session_id, value):
        if isinstance(value, list):
            return [self._dehydrate(session_id, v) for v in value]
        if not isinstance(value, dict):
            return value
        source = value.get("source")
        if value.get("type") == "image" and isinstance(source, dict) and source.get("type") == "base64" \
                and source.get("media_type") == "image/png" and isinstance(source.get("data"), str):
            try:
                name = self.save_screenshot(session_id, source["data"])
            except (binascii.Error, ValueError):
                return value
            return {"type": "image", "source": {"type": "velunor_file", "media_type": "image/png", "name": name}}
        return {k: self._dehydrate(session_id, v) for k, v in value.items()}

    def _hydrate(self, session_id, value):
        if isinstance(value, list):
            return [self._hydrate(session_id, v) for v in value]
        if not isinstance(value, dict):
            return value
        source = value.get("source")
        if value.get("type") == "image" and isinstance(source, dict) and source.get("type") == "velunor_file":
            path = self.screenshot_path(session_id, str(source.get("name")))
            if path is None:
                return {"type": "text", "text": "(a screenshot that is no longer on disk)"}
            with open(path, "rb") as f:
                data = base64.b64encode(f.read()).decode("ascii")
            return {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": data}}
        return {k: self._hydrate(session_id, v) for k, v in value.items()}

    def put_message(self, session_id, seq, message, secret=None):
        """Stores message number `seq`; `secret` (the API key) is written as [hidden]."""
        stored = hide(json.dumps(self._dehydrate(session_id, message), ensure_ascii=False), secret)
        self._write("INSERT OR REPLACE INTO messages (session_id, seq, message) VALUES (?, ?, ?)",
                    (session_id, seq, stored))

    def messages(self, session_id):
        """The conversation as the service takes it, screenshots inline again."""
        with self._lock:
            rows = self._db.execute("SELECT message FROM messages WHERE session_id = ? ORDER BY seq",
                                    (session_id,)).fetchall()
        return [self._hydrate(session_id, json.loads(r["message"])) for r in rows]

    # Events: what the page shows

    def add_event(self, session_id, event, secret=None):
        """Stores the event under the next number and returns it with "id" set; `secret`
        (the API key) is written as [hidden]."""
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                seq = self._db.execute("SELECT COALESCE(MAX(seq), 0) + 1 FROM events WHERE session_id = ?",
                                       (session_id,)).fetchone()[0]
                text = hide(json.dumps({"id": seq, **{k: v for k, v in event.items() if k != "id"}},
                                       ensure_ascii=False), secret)
                event = json.loads(text)
                self._db.execute("INSERT INTO events (session_id, seq, event) VALUES (?, ?, ?)",
                                 (session_id, seq, text))
                self._db.execute("UPDATE sessions SET updated = ? WHERE id = ?", (time.time(), session_id))
                self._db.execute("COMMIT")
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
        return event

    def events(self, session_id, after=0):
        with self._lock:
            rows = self._db.execute("SELECT event FROM events WHERE session_id = ? AND seq > ? ORDER BY seq",
                                    (session_id, after)).fetchall()
        return [json.loads(r["event"]) for r in rows]

    # Start-up

    def recover(self):
        """Closes the runs a stopped server left open: a trailing tool call gets an error
        result (the service refuses a conversation without it) and the session is marked
        interrupted. Returns the ids of the sessions it closed; none while another server
        holds the folder."""
        if not self.owner:
            return []
        with self._lock:
            ids = [r["id"] for r in self._db.execute("SELECT id FROM sessions WHERE state = 'running'")]
        for session_id in ids:
            with self._lock:
                row = self._db.execute("SELECT seq, message FROM messages WHERE session_id = ? "
                                       "ORDER BY seq DESC LIMIT 1", (session_id,)).fetchone()
            if row is not None:
                open_ids = open_tool_calls([json.loads(row["message"])])
                if open_ids:
                    self.put_message(session_id, row["seq"] + 1, tool_results_for(open_ids, INTERRUPTED))
                    for tool_use_id in open_ids:
                        self.add_event(session_id, {"type": "tool_result", "tool_use_id": tool_use_id,
                                                    "output": "", "error": INTERRUPTED, "system": ""})
            self.add_event(session_id, {"type": "notice", "text": "Interrupted: the server stopped during this run."})
            self.set_state(session_id, "interrupted")
            self.add_event(session_id, {"type": "status", "running": False})
        return ids

    # Export

    def export_html(self, session_id):
        """The session as one self-contained HTML file: no script, nothing fetched."""
        info = self.get(session_id)
        if info is None:
            return None
        e = html.escape
        parts = [
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">",
            f"<title>{e(info['title'])} - Velunor</title><style>{EXPORT_CSS}</style></head><body>",
            f"<h1>{e(info['title'])}</h1>",
            f"<p class=\"meta\">{e(time.strftime('%Y-%m-%d %H:%M', time.localtime(info['created'])))}"
            f" · {e(info['model'] or 'model unknown')} · {info['steps']} steps · {e(usage_line(info))}</p>",
        ]
        for event in self.events(session_id):
            kind = event.get("type")
            if kind == "user":
                parts.append(f"<section class=\"user\"><h2>Request</h2><div class=\"text\">{e(str(event.get('text', '')))}</div></section>")
            elif kind == "text":
                parts.append(f"<section class=\"assistant\">{markdown_html(event.get('text', ''))}</section>")
            elif kind == "tool_use":
                parts.append(f"<section class=\"tool\"><h3>{e(str(event.get('name', '')))}</h3>"
                             f"<pre>{e(str(event.get('summary', '')))}</pre>"
                             f"<pre class=\"input\">{e(json.dumps(event.get('input'), ensure_ascii=False, indent=1))}</pre></section>")
            elif kind == "tool_result":
                parts.append("<section class=\"result\">")
                for field in ("system", "output", "error"):
                    if event.get(field):
                        parts.append(f"<pre class=\"{field}\">{e(str(event[field]))}</pre>")
                name = event.get("screenshot")
                path = self.screenshot_path(session_id, name) if isinstance(name, str) else None
                if path:
                    with open(path, "rb") as f:
                        data = base64.b64encode(f.read()).decode("ascii")
                    parts.append(f"<img alt=\"Screenshot\" src=\"data:image/png;base64,{data}\">")
                parts.append("</section>")
            elif kind == "usage":
                parts.append(f"<p class=\"usage\">{e(usage_line(event))}</p>")
            elif kind in ("notice", "error"):
                parts.append(f"<p class=\"{kind}\">{e(str(event.get('text') or event.get('message') or ''))}</p>")
        parts.append("</body></html>\n")
        return "".join(parts)


_FENCE = re.compile(r"^\s{0,3}(```|~~~)")
_HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
_ITEM = re.compile(r"^\s{0,3}([-*+]|\d{1,9}[.)])\s+(.*)$")
_INLINE = re.compile(r"(`+)(.*?[^`])\1(?!`)|\[([^\]\n]+)\]\(\s*<?((?:[^()\s<>]|\([^()\s]*\))*)>?(?:\s+\"[^\"]*\")?\s*\)"
                     r"|\*\*(?=\S)(.*?\S)\*\*|\*(?=[^\s*])(.*?[^\s*])\*", re.S)


def _inline_html(text):
    """Inline Markdown as HTML: every piece of text is escaped; links become their text with
    the address beside it."""
    out, last = [], 0
    for m in _INLINE.finditer(text):
        out.append(html.escape(text[last:m.start()]))
        last = m.end()
        if m.group(1) is not None:
            out.append(f"<code>{html.escape(m.group(2))}</code>")
        elif m.group(3) is not None:
            address = f" <span class=\"address\">({html.escape(m.group(4))})</span>" if m.group(4) else ""
            out.append(f"<span class=\"link\">{html.escape(m.group(3))}{address}</span>")
        elif m.group(5) is not None:
            out.append(f"<strong>{_inline_html(m.group(5))}</strong>")
        else:
            out.append(f"<em>{_inline_html(m.group(6))}</em>")
    out.append(html.escape(text[last:]))
    return "".join(out)


def markdown_html(text):
    """The model's Markdown as HTML, the same subset as the page renders: paragraphs,
    headings, lists, fenced code, inline code, bold and italic. Nothing in `text` becomes
    markup."""
    lines, parts, i = str(text).replace("\r\n", "\n").split("\n"), [], 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        fence = _FENCE.match(line)
        if fence:
            body, i = [], i + 1
            while i < len(lines) and not lines[i].strip().startswith(fence.group(1)):
                body.append(lines[i])
                i += 1
            parts.append(f"<pre>{html.escape(chr(10).join(body))}</pre>")
            i += 1
            continue
        heading = _HEADING.match(line)
        if heading:
            parts.append(f"<p><strong>{_inline_html(heading.group(2))}</strong></p>")
            i += 1
            continue
        item = _ITEM.match(line)
        if item:
            ordered = item.group(1)[0].isdigit()
            items = []
            while i < len(lines):
                m = _ITEM.match(lines[i])
                if not m or m.group(1)[0].isdigit() != ordered:
                    break
                items.append(f"<li>{_inline_html(m.group(2))}</li>")
                i += 1
            tag = "ol" if ordered else "ul"
            parts.append(f"<{tag}>{''.join(items)}</{tag}>")
            continue
        paragraph = [line]
        i += 1
        while i < len(lines) and lines[i].strip() and not (
                _FENCE.match(lines[i]) or _HEADING.match(lines[i]) or _ITEM.match(lines[i])):
            paragraph.append(lines[i])
            i += 1
        parts.append(f"<p>{_inline_html(chr(10).join(paragraph))}</p>")
    return "".join(parts)


def usage_line(u):
    """'In 1,200 · out 300 · cache read 0 · cache write 0 · $0.0081' (tokens only without a price)."""
    tokens = (f"in {int(u.get('input_tokens') or 0):,} · out {int(u.get('output_tokens') or 0):,} · "
              f"cache read {int(u.get('cache_read_tokens') or 0):,} · "
              f"cache write {int(u.get('cache_write_tokens') or 0):,} tokens")
    cost = u.get("cost")
    if cost is None:
        return tokens + " · cost unknown (no price for this model)"
    partial = "" if u.get("cost_complete", 1) else " (some steps without a price)"
    return f"{tokens} · ${cost:,.4f}{partial}"


EXPORT_CSS = (
    "body{font-family:-apple-system,Helvetica,Arial,sans-serif;max-width:60rem;margin:2rem auto;"
    "padding:0 1rem;color:#222;background:#fff}h1{font-size:1.4rem}.meta,.usage{color:#666;font-size:.9rem}"
    "section{margin:.8rem 0;padding:.6rem .8rem;border-radius:6px}.user{background:#e8eef7}"
    ".assistant{background:#f4f4f4}.tool,.result{background:#fafafa;border-left:3px solid #999}"
    ".text,.assistant p{white-space:pre-wrap;overflow-wrap:anywhere}.address{color:#666}pre{white-space:pre-wrap;overflow-wrap:anywhere;"
    "background:#f0f0f0;padding:.4rem;border-radius:4px}.error{color:#a00}img{max-width:100%;border:1px solid #ccc}"
    "h2,h3{font-size:.9rem;margin:0 0 .3rem;text-transform:uppercase;color:#555}"
)
