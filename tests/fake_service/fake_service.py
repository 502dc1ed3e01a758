#!/usr/bin/python3
"""A scripted stand-in for the model service, on 127.0.0.1 only (see README.md)."""

import argparse
import os
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/_control/"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.steps = []          # scripted answers for model requests, consumed in order
        self.requests = []       # every non-control request, in arrival order
        self.token = {"status": 200, "body": None}
        self.token_count = 0

    def next_step(self):
        with self.lock:
            return self.steps.pop(0) if self.steps else None


STATE = State()


def header_list(headers):
    if isinstance(headers, dict):
        return list(headers.items())
    return [tuple(pair) for pair in headers or []]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeModelService/1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body, headers=(), stall=0):
        if isinstance(body, (dict, list)) or body is None and status != 204:
            data = json.dumps(body if body is not None else {}).encode()
            content_type = "application/json"
        else:
            data = (body or "").encode() if isinstance(body, str) else body
            content_type = "text/plain; charset=utf-8"
        self.send_response(status)
        names = {name.lower() for name, _ in headers}
        if "content-type" not in names:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if stall:
            # Half the body, then silence: the client sees a transfer that stalls.
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            time.sleep(stall)
            data = data[len(data) // 2:]
        self.wfile.write(data)

    def handle_any(self):
        body = self.read_body()
        if self.path.startswith(CONTROL):
            return self.control(self.path[len(CONTROL):].split("?")[0], body)
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        }
        with STATE.lock:
            STATE.requests.append(record)
        if self.path.split("?")[0].endswith("/token"):
            return self.answer_token()
        step = STATE.next_step()
        if step is None:
            return self.send(400, {"type": "error", "error": {
                "type": "invalid_request_error",
                "message": "fake service: no scripted response left"}})
        self.play(step)

    def play(self, step):
        if step.get("delay"):
            time.sleep(float(step["delay"]))
        if step.get("drop"):
            # Close without a byte of answer: the client sees a dropped connection.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send(int(step.get("status", 200)), step.get("body"), header_list(step.get("headers")),
                  stall=float(step.get("stall", 0)))

    def answer_token(self):
        with STATE.lock:
            STATE.token_count += 1
            count = STATE.token_count
            token = dict(STATE.token)
        body = token.get("body")
        if body is None:
            body = {"access_token": "fake-access-token-%d" % count, "expires_in": 3599,
                    "token_type": "Bearer"}
        self.send(int(token.get("status", 200)), body)

    def control(self, name, body):
        data = json.loads(body) if body.strip() else None
        if name == "requests":
            with STATE.lock:
                return self.send(200, list(STATE.requests))
        if name == "script":
            with STATE.lock:
                STATE.steps = list(data or [])
            return self.send(200, {"steps": len(STATE.steps)})
        if name == "append":
            with STATE.lock:
                STATE.steps.extend(data if isinstance(data, list) else [data])
            return self.send(200, {"steps": len(STATE.steps)})
        if name == "token":
            with STATE.lock:
                STATE.token = data or {"status": 200, "body": None}
            return self.send(200, {})
        if name == "reset":
            with STATE.lock:
                STATE.steps, STATE.requests = [], []
                STATE.token, STATE.token_count = {"status": 200, "body": None}, 0
            return self.send(200, {})
        if name == "pending":
            with STATE.lock:
                return self.send(200, {"steps": len(STATE.steps)})
        if name == "shutdown":
            self.send(200, {})
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return None
        return self.send(404, {"error": "unknown control endpoint " + name})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--script", help="JSON file holding the list of scripted answers")
    parser.add_argument("--port-file", help="also write the port to this file")
    parser.add_argument("--port", type=int, default=0, help="port to bind (default: any free one)")
    args = parser.parse_args()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            STATE.steps = list(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
