"""Hostile replies of the remote host's endpoints: bodies that are cut short,
not JSON, of the wrong shape or huge, connections reset mid-body, very long
header lines, stalls, odd statuses and redirects. The remote host's hostile
tests script them with CentralService.route; nothing here is installed by
default."""
from __future__ import annotations

import io
import itertools
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from typing import Sequence

from fakes.central.server import Reply, Request

MIB = 1024 * 1024


def _current_handler() -> BaseHTTPRequestHandler:
    """The stand-in's handler of the request being answered on this thread
    (a responder runs inside it)."""
    frame = sys._getframe(1)
    while frame is not None:
        handler = frame.f_locals.get("self")
        if isinstance(handler, BaseHTTPRequestHandler):
            return handler
        frame = frame.f_back
    raise RuntimeError("not inside a request handler")


def reset_mid_body(first_part: str, announced: int = 4096):
    """Sends a reply head announcing `announced` bytes and `first_part` of the
    body, then resets the connection (RST, no orderly close)."""
    def respond(_req: Request) -> Reply:
        handler = _current_handler()
        body = first_part.encode()
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {announced}\r\n"
                "Connection: close\r\n\r\n").encode()
        handler.connection.sendall(head + body)
        time.sleep(0.3)  # let the client start on the body
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.connection.close()
        handler.wfile = io.BytesIO()  # the stand-in's own reply goes nowhere
        return Reply(200, "")
    return respond


def cut_short(first_part: str, announced: int = 4096) -> Reply:
    """Announces more than it sends and closes the connection in order."""
    return Reply(200, first_part, headers=[("Content-Length", str(announced))])


def huge(prefix: str, size: int = 10 * MIB) -> Reply:
    """A body of `size` bytes that begins like a reply."""
    return Reply(200, (prefix + " " * size)[:size].encode())


def long_header(body: str, size: int = 256 * 1024) -> Reply:
    return Reply(200, body, headers=[("X-Padding", "a" * size)])


def stall(body: str, seconds: float) -> Reply:
    return Reply(200, body, delay=seconds)


def redirect(to: str, status: int = 302) -> Reply:
    return Reply(status, "", headers=[("Location", to)])


class Rotation:
    """Answers each request with the next reply of a list, round and round,
    and counts the requests it answered."""

    def __init__(self, replies: Sequence):
        self._cycle = itertools.cycle(replies)
        self._lock = threading.Lock()
        self.count = 0

    def __call__(self, req: Request) -> Reply:
        with self._lock:
            self.count += 1
            reply = next(self._cycle)
        return reply(req) if callable(reply) else reply


# Join replies that give no usable session token.
JOIN_WITHOUT_TOKEN = {
    "cut inside the token": Reply(200, '{"sessionToken":"abc'),
    "not JSON": Reply(200, "<html><body>502 Bad Gateway</body></html>", content_type="text/html"),
    "token a number": Reply(200, '{"sessionToken":42}'),
    "token an array": Reply(200, '{"sessionToken":["tok"]}'),
    "token null": Reply(200, '{"sessionToken":null,"iceServers":[]}'),
    "no body": Reply(204, ""),
}

# Pull replies that read as an empty batch or as signals to drop: the
# session goes on.
EMPTY_BATCHES = [
    Reply(200, '{"signals":[{"id":1,"kind":"ICE","payload":{"candidate":"c"}'),   # unterminated
    Reply(200, "<html>maintenance</html>", content_type="text/html"),
    Reply(200, ""),
    Reply(200, '{"signals":"[{\\"id\\":1}]"}'),
    Reply(200, '{"signals":{"id":1,"kind":"ICE","payload":{}}}'),
    Reply(200, '{"signals":[{"id":"1","kind":"ICE","payload":{}},{"id":2,"kind":7,"payload":{}},'
               '{"id":3,"kind":"ICE","payload":"{}"},{"id":-4,"kind":"ICE","payload":{}},'
               '{"id":99999999999999999999,"kind":"ICE","payload":{}}]}'),
    Reply(200, '[' * 5000 + ']' * 4999),
    Reply(200, '{"signals":[' + '{' * 5000 + '}' * 4999 + ']}'),
    Reply(200, '{"signals":[' + ",".join(['{"kind":"ICE","payload":{}}'] * 2000) + ']}'),
    Reply(204, ""),
    Reply(200, '{"signals":[]}', headers=[("Content-Type", "text/plain; charset=gb2312")]),
    # Read as far as it came (the platform's reader takes a closed
    # connection for the end of the body): the array never closes.
    Reply(200, '{"signals":[{"id":1,"kind":"ICE","payload":{}}', headers=[("Content-Length", "4096")]),
    Reply(200, '{"signals":[]}', headers=[("X-Padding", "a" * 256 * 1024)]),
]
