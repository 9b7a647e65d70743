"""A scriptable HTTP and HTTPS server on 127.0.0.1 that records every request.

Tests script replies per (method, path) and read back what arrived: method,
path with query, headers in arrival order, body. Subsystems add their
endpoints' default replies in modules of their own beside this one
(see routes_*.py); this file knows no endpoint of the real service.

Wine-side tests reach the same features over HTTP under /_test/ (echo,
status, delay, drip, redirect, scripting, the request record); see _builtin().
"""
from __future__ import annotations

import base64
import json
import os
import re
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional, Union
from urllib.parse import parse_qs, urlsplit

TEST_PREFIX = "/_test/"


@dataclass
class Request:
    method: str
    target: str                      # path with query, as sent
    headers: list                    # [(name, value)] in arrival order
    body: bytes
    scheme: str                      # "http" or "https"
    time: float = field(default_factory=time.monotonic)

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    @property
    def query(self) -> dict:
        return parse_qs(urlsplit(self.target).query)

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json_text(self) -> str:
        return self.body.decode("utf-8")


@dataclass
class Reply:
    status: int = 200
    body: Union[bytes, str] = b""
    headers: list = field(default_factory=list)   # [(name, value)]
    delay: float = 0.0                            # seconds before the reply head
    content_type: Optional[str] = "application/json; charset=utf-8"
    length: Optional[int] = None                  # Content-Length to declare in place of the body's own
    no_length: bool = False                       # declare none: the body ends when the connection closes
    filler: int = 0                               # bytes of b"x" sent after the body, 1 MiB at a time
    body_delay: float = 0.0                       # seconds between the head and the body
    reset_after: Optional[int] = None             # body bytes sent before the connection is reset
    drip: float = 0.0                             # seconds between body bytes, sent one at a time

    def body_bytes(self) -> bytes:
        return self.body.encode("utf-8") if isinstance(self.body, str) else self.body


Responder = Union[Reply, Callable[[Request], Reply]]


@dataclass
class _Route:
    method: str
    pattern: re.Pattern
    responder: Responder
    times: Optional[int]


class CentralService:
    """Use as a context manager; both listeners run on ephemeral ports."""

    def __init__(self, https: bool = True, ca_dir: Optional[str] = None, http_port: int = 0):
        self._lock = threading.Condition()
        self._routes: list[_Route] = []
        self._requests: list[Request] = []
        self._sent: dict[str, int] = {}
        self._servers = []
        self._threads = []
        self._https = https
        self._stopping = threading.Event()
        self._ca_dir = ca_dir or os.environ.get("CORVEL_TEST_CA") or _default_ca_dir()
        self._wanted_http_port = http_port
        self.http_port = 0
        self.https_port = 0

    # -- lifecycle --------------------------------------------------------
    def start(self) -> "CentralService":
        self._stopping.clear()
        self.http_port = self._listen("http", self._wanted_http_port)
        if self._https:
            self.https_port = self._listen("https", 0)
        return self

    def stop(self) -> None:
        self._stopping.set()        # ends the pauses of misbehaving replies
        for s in self._servers:
            s.shutdown()
            s.server_close()
        for t in self._threads:
            t.join(timeout=5)
        self._servers.clear()
        self._threads.clear()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def http_url(self) -> str:
        return f"http://127.0.0.1:{self.http_port}"

    @property
    def https_url(self) -> str:
        # Wine matches certificate DNS names only, never IP addresses.
        return f"https://localhost:{self.https_port}"

    def free_port_url(self) -> str:
        """An http URL on a loopback port that nothing listens on."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        return f"http://127.0.0.1:{port}"

    # -- scripting ---------------------------------------------------------
    def route(self, method: str, path: str, responder: Responder = None, *, times: Optional[int] = None,
              regex: bool = False, **reply_fields) -> None:
        """Scripts the reply for METHOD PATH (path without query; regex=True
        for a pattern). The newest matching route wins; `times` limits how
        often it answers before older routes answer again."""
        if responder is None:
            responder = Reply(**reply_fields)
        pattern = re.compile(path if regex else re.escape(path))
        with self._lock:
            self._routes.append(_Route(method.upper(), pattern, responder, times))

    def clear_routes(self) -> None:
        with self._lock:
            self._routes.clear()

    # -- the record --------------------------------------------------------
    def requests(self, path: Optional[str] = None, method: Optional[str] = None) -> list[Request]:
        with self._lock:
            return [r for r in self._requests
                    if (path is None or r.path == path) and (method is None or r.method == method.upper())]

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()
            self._sent.clear()

    def body_bytes_sent(self, path: str) -> Optional[int]:
        """Body bytes the last reply to PATH got out before it ended or the
        client went away; None while that reply is still being sent."""
        with self._lock:
            return self._sent.get(path)

    def _note_sent(self, path: str, count: Optional[int]) -> None:
        with self._lock:
            if count is None:
                self._sent.pop(path, None)
            else:
                self._sent[path] = count
            self._lock.notify_all()

    def wait_for(self, path: Optional[str] = None, count: int = 1, timeout: float = 20.0,
                 method: Optional[str] = None, predicate: Optional[Callable[[Request], bool]] = None
                 ) -> list[Request]:
        """Waits until `count` matching requests have arrived; returns them
        all. Raises TimeoutError with what did arrive."""
        def matching():
            return [r for r in self._requests
                    if (path is None or r.path == path)
                    and (method is None or r.method == method.upper())
                    and (predicate is None or predicate(r))]
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = matching()
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [f"{r.method} {r.target}" for r in self._requests]
                    raise TimeoutError(f"waited for {count} x {method or ''} {path}: got {len(found)}; all: {seen}")
                self._lock.wait(left)

    # -- internals ---------------------------------------------------------
    def _listen(self, scheme: str, port: int) -> int:
        service = self

        class Handler(_Handler):
            central = service
            request_scheme = scheme

        server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        server.daemon_threads = True
        if scheme == "https":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(self._ca_dir, "localhost.pem"),
                                os.path.join(self._ca_dir, "localhost.key"))
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        t = threading.Thread(target=server.serve_forever, name=f"central-{scheme}", daemon=True)
        t.start()
        self._servers.append(server)
        self._threads.append(t)
        return server.server_address[1]

    def _record(self, req: Request) -> None:
        with self._lock:
            self._requests.append(req)
            self._lock.notify_all()

    def _respond(self, req: Request) -> Reply:
        if req.path.startswith(TEST_PREFIX):
            return self._builtin(req)
        self._record(req)
        with self._lock:
            for route in reversed(self._routes):
                if route.method == req.method and route.pattern.fullmatch(req.path):
                    if route.times is not None:
                        if route.times <= 0:
                            continue
                        route.times -= 1
                    responder = route.responder
                    break
            else:
                responder = Reply(404, '{"error":"not found"}')
        return responder(req) if callable(responder) else responder

    def _builtin(self, req: Request) -> Reply:
        rest = req.path[len(TEST_PREFIX):]
        if rest.startswith("echo"):
            self._record(req)
            return Reply(200, json.dumps({
                "method": req.method, "target": req.target,
                "headers": [[k, v] for k, v in req.headers],
                "body": base64.b64encode(req.body).decode("ascii")}))
        m = re.fullmatch(r"status/(\d+)", rest)
        if m:
            code = int(m.group(1))
            return Reply(code, json.dumps({"error": f"status {code}"}))
        m = re.fullmatch(r"delay/(\d+)", rest)
        if m:
            return Reply(200, '{"ok":true}', delay=int(m.group(1)) / 1000.0)
        m = re.fullmatch(r"bytes/(\d+)", rest)
        if m:
            return Reply(200, b"x" * int(m.group(1)), content_type="application/octet-stream")
        m = re.fullmatch(r"cut/(\d+)/(\d+)", rest)
        if m:  # declares the second number of bytes, sends the first, closes
            return Reply(200, b"x" * int(m.group(1)), length=int(m.group(2)), content_type="application/octet-stream")
        m = re.fullmatch(r"drip/(\d+)/(\d+)", rest)
        if m:  # the first number of bytes, one every second number of milliseconds
            return Reply(200, b"x" * int(m.group(1)), drip=int(m.group(2)) / 1000.0,
                         content_type="application/octet-stream")
        m = re.fullmatch(r"stream/(\d+)", rest)
        if m:  # declares no length: the body ends when the connection closes
            return Reply(200, b"", filler=int(m.group(1)), no_length=True, content_type="application/octet-stream")
        if rest == "loop":
            return Reply(307, "", headers=[("Location", TEST_PREFIX + "loop")])
        if rest == "redirect":
            to = req.query.get("to", [""])[0]
            return Reply(302, "", headers=[("Location", to)])
        if rest == "script" and req.method == "POST":
            spec = json.loads(req.body or b"{}")
            self.route(spec.get("method", "GET"), spec["path"],
                       Reply(spec.get("status", 200), spec.get("body", ""),
                             [tuple(h) for h in spec.get("headers", [])], spec.get("delay", 0.0),
                             drip=spec.get("drip", 0.0)),
                       times=spec.get("times"))
            return Reply(200, '{"ok":true}')
        if rest == "requests":
            with self._lock:
                items = [{"method": r.method, "target": r.target, "headers": [[k, v] for k, v in r.headers],
                          "body": base64.b64encode(r.body).decode("ascii")} for r in self._requests]
            return Reply(200, json.dumps(items))
        if rest == "reset" and req.method == "POST":
            self.clear_routes()
            self.clear_requests()
            return Reply(200, '{"ok":true}')
        return Reply(404, '{"error":"unknown test route"}')


class _Handler(BaseHTTPRequestHandler):
    central: CentralService = None
    request_scheme = "http"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        req = Request(self.command, self.path, list(self.headers.items()), body, self.request_scheme)
        try:
            reply = self.central._respond(req)
        except Exception as e:  # a broken test responder answers 500, not a hang
            reply = Reply(500, json.dumps({"error": f"stand-in failure: {e}"}))
        if reply.delay:
            self.central._stopping.wait(reply.delay)
        data = reply.body_bytes()
        sent = 0
        self.central._note_sent(req.path, None)
        try:
            self.send_response(reply.status)
            names = {k.lower() for k, _ in reply.headers}
            if reply.content_type and data and "content-type" not in names:
                self.send_header("Content-Type", reply.content_type)
            for k, v in reply.headers:
                self.send_header(k, v)
            if "content-length" not in names and not reply.no_length:
                self.send_header("Content-Length", str(len(data) + reply.filler if reply.length is None
                                                       else reply.length))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                data = b""
            if reply.reset_after is not None:
                self.wfile.write(data[:reply.reset_after])
                sent = min(len(data), reply.reset_after)
                self.wfile.flush()
            if reply.body_delay:
                self.wfile.flush()
                self.central._stopping.wait(reply.body_delay)
            if reply.drip:
                # Each byte well inside every read time-out, the whole far past them.
                for i in range(len(data)):
                    if self.central._stopping.is_set():
                        break
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    sent = i + 1
                    self.central._stopping.wait(reply.drip)
                data = b""
            if reply.reset_after is not None:
                # No orderly close: the peer sees a reset in the middle of the body.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                if data:
                    self.wfile.write(data)
                    sent = len(data)
                chunk = b"x" * (1 << 20)
                while self.command != "HEAD" and sent - len(data) < reply.filler:
                    part = chunk[:reply.filler - (sent - len(data))]
                    self.wfile.write(part)
                    sent += len(part)
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        finally:
            self.central._note_sent(req.path, sent)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


def _default_ca_dir() -> str:
    root = os.environ.get("CORVEL_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    state = os.environ.get("CORVEL_STATE_DIR") or os.path.join(root, ".build")
    return os.path.join(state, "testca")
