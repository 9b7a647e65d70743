"""Runs the stand-in central service as its own process.

  serve.py --exec -- CMD...   start it, run CMD with CORVEL_CENTRAL_HTTP_URL and
                              CORVEL_CENTRAL_HTTPS_URL set, stop it, exit with CMD's status
  serve.py --http-port P      serve until interrupted (development runs)
"""
import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
from fakes.central.server import CentralService  # noqa: E402
from fakes.central import routes  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--exec", action="store_true")
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--no-https", action="store_true")
    ap.add_argument("--defaults", action="store_true", help="answer the real endpoints with development defaults")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    svc = CentralService(https=not a.no_https, http_port=0 if a.exec else a.http_port)
    if a.defaults:
        routes.install_defaults(svc)
    if a.exec:
        svc.start()
        env = dict(os.environ, CORVEL_CENTRAL_HTTP_URL=svc.http_url,
                   CORVEL_CENTRAL_HTTPS_URL=svc.https_url if svc.https_port else "")
        cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd
        try:
            return subprocess.call(cmd, env=env)
        finally:
            svc.stop()
    _serve_forever(svc)
    return 0


def _serve_forever(svc: CentralService) -> None:
    svc.start()
    print(f"central stand-in: {svc.http_url}" + (f" and {svc.https_url}" if svc.https_port else ""), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        svc.stop()


if __name__ == "__main__":
    sys.exit(main())
