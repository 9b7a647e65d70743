"""A misbehaving central service: for one endpoint, the replies a broken or
hostile service (or what stands between it and the node) can give. Tests
route an endpoint to a HostileCycle, which answers each request with the
next of them and says which one a request got.

Every catalogue entry is (name, Reply). `good` is the body a well-behaved
reply would carry and `keys` the keys the program reads from it.
"""
from __future__ import annotations

import itertools
import threading
from typing import Optional, Sequence

from fakes.central.server import Reply, Request

MIB = 1024 * 1024
# Past the default receive time-out (10 s) of the programs' HTTP client.
STALL_SECONDS = 12.0


def dripping(good: str, seconds_per_byte: float = 1.0) -> Reply:
    """The good reply, one byte at a time: every read ends well inside its
    time-out, the whole reply takes far longer than any of them."""
    return Reply(200, good, drip=seconds_per_byte)


def _wrong_types(keys: Sequence[str]) -> str:
    values = ['123', '[1,2]', 'null', 'true', '{"x":1}', '-99999999999999999999', '"\\u0000"']
    return "{" + ",".join(f'"{k}":{v}' for k, v in zip(keys, itertools.cycle(values))) + "}"


def catalogue(good: str, keys: Sequence[str], *, stalls: bool = False,
              redirect_to: Optional[str] = None) -> list[tuple[str, Reply]]:
    """The misbehaving replies for an endpoint whose proper reply is `good`.
    With stalls, two entries wait past every time-out; redirect_to names an
    address on another server that a redirect points at."""
    data = good.encode("utf-8")
    half = max(1, len(data) // 2)
    big_pad = "x" * (10 * MIB)
    first = keys[0]
    items: list[tuple[str, Reply]] = [
        ("truncated body", Reply(200, data[:half], length=len(data))),
        ("truncated to nothing", Reply(200, b"", length=64)),
        ("not JSON", Reply(200, "<html><body>502 Bad Gateway</body></html>", content_type="text/html")),
        ("binary", Reply(200, bytes(range(256)) * 64, content_type="application/octet-stream")),
        ("empty 200", Reply(200, "")),
        ("keys nested", Reply(200, "{" + ",".join(f'"{k}":{{"{k}":{{"{k}":"nested"}}}}' for k in keys) + "}")),
        ("keys repeated", Reply(200, "{" + ",".join(f'"{k}":"a","{k}":"b"' for k in keys) + "}" * 3)),
        ("keys of the wrong type", Reply(200, _wrong_types(keys))),
        ("keys without values", Reply(200, "".join(f'"{k}"' for k in keys))),
        ("unterminated string", Reply(200, f'{{"{first}":"never closed')),
        ("10 MiB body", Reply(200, good[:-1] + ',"pad":"' + big_pad + '"}' if good.endswith("}") else big_pad)),
        ("10 MiB of one key", Reply(200, (f'"{first}":' * (10 * MIB // (len(first) + 3))))),
        ("very long header line", Reply(200, good, headers=[("X-Filler", "h" * (256 * 1024))])),
        ("many header lines", Reply(200, good, headers=[(f"X-Filler-{i}", "h" * 100) for i in range(3000)])),
        ("reset mid-body", Reply(200, good + " " * 4096, reset_after=max(1, len(data) // 2))),
        ("reset before the body", Reply(200, good, reset_after=0)),
        ("status 500 with error", Reply(500, '{"error":"internal failure"}')),
        ("status 503 not JSON", Reply(503, "Service Unavailable", content_type="text/plain")),
        ("status 204", Reply(204, "")),
        ("status 304", Reply(304, "")),
        ("status 418 with body", Reply(418, good)),
        ("status 999", Reply(999, good)),
        ("status 199", Reply(199, good)),
        ("redirect without location", Reply(302, "")),
        ("redirect loop", Reply(307, "", headers=[("Location", "/_test/loop")])),
    ]
    if redirect_to:
        items.append(("redirect to another server", Reply(307, "", headers=[("Location", redirect_to)])))
    if stalls:
        items += [
            ("stall before the head", Reply(200, good, delay=STALL_SECONDS)),
            ("stall in the body", Reply(200, good, body_delay=STALL_SECONDS, reset_after=half)),
        ]
    return items


class HostileCycle:
    """A responder that answers the requests with the entries in turn; once
    `behave()` is called it answers every request with the good reply."""

    def __init__(self, items: list[tuple[str, Reply]], good: Reply, rounds: int = 1):
        self._items = items
        self._good = good
        self._lock = threading.Lock()
        self._given: list[str] = []
        self._rounds = rounds
        self._behaving = False

    def __call__(self, req: Request) -> Reply:
        with self._lock:
            served = len(self._given)
            if self._behaving or served >= len(self._items) * self._rounds:
                self._given.append("good")
                return self._good
            name, reply = self._items[served % len(self._items)]
            self._given.append(name)
            return reply

    def behave(self) -> None:
        with self._lock:
            self._behaving = True

    @property
    def total(self) -> int:
        return len(self._items) * self._rounds
