"""Writes a random Flask secret into .env when it has none.

app.py calls ensure_secret() at every start, so the first start of a fresh installation
creates the secret; running this file by hand does the same. The secret never has a
built-in value: a session cookie signed with a known key could be forged by any page.
"""

import os
import secrets
import sys
import tempfile

SECRET_NAME = "FLASK_SECRET_KEY"


def read_env(path):
    """Returns the KEY=VALUE pairs of an .env file as a dict (missing file: empty)."""
    values = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return values
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        key = key.strip()
        if key.startswith("export "):
            key = key[len("export "):].strip()
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        values[key] = value
    return values


def ensure_secret(path):
    """Returns the secret stored in `path`, first adding a new random one if it has none.

    The file is rewritten through a temporary file in the same folder and renamed into
    place, so a crash never leaves half a file; the result has mode 0600 because the
    secret signs the session cookies that carry the CSRF token.
    """
    current = read_env(path).get(SECRET_NAME, "")
    if current:
        if os.stat(path).st_mode & 0o077:
            os.chmod(path, 0o600)
        return current

    try:
        with open(path, encoding="utf-8") as f:
            kept = [l for l in f.read().splitlines() if not _is_secret_line(l)]
    except FileNotFoundError:
        kept = []
    secret = secrets.token_hex(32)
    kept.append(f"{SECRET_NAME}={secret}")

    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".env.", dir=folder)  # created with mode 0600
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("\n".join(kept) + "\n")
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return secret


def _is_secret_line(line):
    key = line.split("=", 1)[0].strip()
    if key.startswith("export "):
        key = key[len("export "):].strip()
    return "=" in line and key == SECRET_NAME


def main(argv):
    path = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".env")
    ensure_secret(path)
    print(f"{SECRET_NAME} is set in {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
