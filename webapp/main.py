"""Starts the Velunor web front end without the flask command: python3 main.py [--port N].

It listens on 127.0.0.1 only, without debugger or reloader, and serves each connection on
its own thread (the page keeps one event stream open).
"""

import argparse
import logging
import os
import sys

import guard

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Velunor web front end")
    parser.add_argument("--port", type=int, default=5001, help="port on 127.0.0.1 (default 5001)")
    args = parser.parse_args(argv)
    guard.prepare_server("127.0.0.1", False, [sys.executable, *sys.orig_argv[1:]], os.path.join(HERE, "logs"))
    from app import app  # after the secrets were handed over

    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    print(f"Velunor is at http://127.0.0.1:{args.port}/", flush=True)
    app.run(host="127.0.0.1", port=args.port, debug=False, use_reloader=False, threaded=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
