"""The technician's side of a session for Python tests: the viewer page in
headless Chromium, the stand-in central service's signal queues between it
and a host, and the picture comparison."""
from __future__ import annotations

import json
import os
import queue
import subprocess
import threading
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from fakes.central.server import CentralService, Reply

CONVERT = "/usr/bin/convert"   # ImageMagick's, not a stand-in earlier in PATH


class Viewer:
    """The viewer page in headless Chromium (page_driver.mjs), line by line;
    in the network namespace CORVEL_VIEWER_NETNS names, if any."""

    def __init__(self, on_signal):
        netns = os.environ.get("CORVEL_VIEWER_NETNS")
        self.proc = subprocess.Popen(
            (["ip", "netns", "exec", netns] if netns else []) +
            ["node", str(Path(__file__).with_name("page_driver.mjs"))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.answers: queue.Queue = queue.Queue()
        self.on_signal = on_signal
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self._answer("ready")

    def _read(self):
        for line in self.proc.stdout:
            word, _, rest = line.rstrip("\n").partition(" ")
            if word == "signal":
                kind, _, payload = rest.partition(" ")
                self.on_signal(kind, payload)
            else:
                self.answers.put((word, rest))

    def _answer(self, want: str, timeout: float = 60):
        word, rest = self.answers.get(timeout=timeout)
        assert word == want, (word, rest)
        return rest

    def tell(self, line: str) -> None:
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()

    def ask(self, command: str, answer: str):
        self.tell(command)
        rest = self._answer(answer)
        return rest if answer in ("offer", "picture") else json.loads(rest)

    def close(self):
        try:
            self.tell("quit")
            self.proc.wait(20)
        except Exception:
            self.proc.kill()


class SignalRelay:
    """The central service's signal queues of one session: what the viewer
    sends waits for the host's next pull; what the host posts goes to the page."""

    def __init__(self, central: CentralService, session: str):
        self.to_host: list[tuple[int, str, str]] = []
        self.lock = threading.Lock()
        self.viewer: Viewer | None = None
        central.route("GET", rf"/api/remote-sessions/{session}/signals(\?.*)?", self._pull, regex=True)
        central.route("POST", rf"/api/remote-sessions/{session}/signals", self._push, regex=True)

    def from_viewer(self, kind: str, payload: str) -> None:
        with self.lock:
            self.to_host.append((len(self.to_host) + 1, kind, payload))

    def _pull(self, req) -> Reply:
        after = int(parse_qs(urlsplit(req.target).query).get("after", ["0"])[0])
        with self.lock:
            batch = [f'{{"id":{i},"kind":"{k}","payload":{p}}}' for i, k, p in self.to_host if i > after]
        return Reply(200, '{"signals":[' + ",".join(batch) + "]}")

    def _push(self, req) -> Reply:
        signal = json.loads(req.body)
        self.viewer.tell(f"apply {signal['kind']} {json.dumps(signal['payload'], separators=(',', ':'))}")
        return Reply(200, '{"ok":true}')


def rgb_thumbnail(png: Path, width: int = 64, height: int = 36) -> bytes:
    return subprocess.run([CONVERT, str(png), "-resize", f"{width}x{height}!", "-depth", "8", "rgb:-"],
                          check=True, capture_output=True).stdout


def mean_difference(a: bytes, b: bytes) -> float:
    assert len(a) == len(b) and a
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)
