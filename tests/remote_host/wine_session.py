"""Sessions of the shipped remote host under Wine with the browser viewer,
for the session tests and the benchmark: the viewer wired to the stand-in
central service, the connection, and the pattern window on the desktop."""
from __future__ import annotations

import contextlib
import json
import subprocess
from pathlib import Path

from fakes.central import routes_remote
from fakes.central.server import Reply
from fakes.viewer.browser_viewer import SignalRelay, Viewer
from host_node import join_path, reported_states
from support.wine import WinePrefix, exe, wait_until


@contextlib.contextmanager
def pattern_desktop(prefix: WinePrefix, folder: Path, moving: bool = False):
    """The pattern window over the whole Wine desktop; yields its input log
    and a screenshot of the screen."""
    log = folder / "window.log"
    args = [WinePrefix.win_path(log)] + (["--moving"] if moving else [])
    window = prefix.start(exe("remote-pattern-window"), args)
    try:
        wait_until(lambda: log.exists() and "ready" in log.read_text(), timeout=30, what="pattern window")
        shot = folder / "desktop.png"
        subprocess.run(["/usr/bin/import", "-window", "root", str(shot)], check=True, timeout=30)
        yield log, shot
    finally:
        window.kill()


def open_viewer(node, sid, ice_servers: str = "[]") -> Viewer:
    """The viewer of session sid, its signals queued at the central service;
    the join gives the host ice_servers (JSON), by default none."""
    node.reset()
    node.central.route("POST", join_path(sid), Reply(200, '{"sessionToken":"' + routes_remote.DEV_TOKEN +
                                                   '","iceServers":' + ice_servers + '}'))
    relay = SignalRelay(node.central, sid)
    viewer = Viewer(relay.from_viewer)
    relay.viewer = viewer
    return viewer


def offer(viewer, config: dict | None = None, vp8_fmtp: str = "") -> None:
    """The viewer offers (with that RTCConfiguration, if any; its VP8 payload
    given vp8_fmtp as parameters, when set)."""
    options = dict(config or {})
    if vp8_fmtp:
        options["vp8Fmtp"] = vp8_fmtp
    viewer.on_signal("OFFER", viewer.ask("offer" + (" " + json.dumps(options) if options else ""), "offer"))


def connect(node, viewer, sid, config: dict | None = None, vp8_fmtp: str = "") -> dict:
    """Offers, and waits until the host reports CONNECTED."""
    offer(viewer, config, vp8_fmtp)
    return wait_until(lambda: [s for s in states(node, sid) if s["state"] == "CONNECTED"],
                      timeout=60, what="CONNECTED reported")[0]


def states(node, sid) -> list[dict]:
    return reported_states(node.central, sid)


def wait_frames(viewer, count: int) -> dict:
    wait_until(lambda: viewer.ask("inbound", "inbound")["framesDecoded"] >= count, timeout=60,
               interval=0.5, what=f"{count} frames decoded")
    return viewer.ask("inbound", "inbound")


def geometry_frames(record) -> list[dict]:
    """Frames shown after the first FRAME_GEOMETRY arrived and captured no
    earlier than the frame it announced (a frame captured before it can
    still be on its way, a paced key frame or a resent packet behind the
    data channel's message)."""
    first = next((m for m in record["messages"] if m["text"].startswith('{"type":"FRAME_GEOMETRY"')), None)
    if first is None:
        return []
    first_rtp = json.loads(first["text"])["rtp"]
    # RTP time wraps: a frame is not earlier when it lies less than half the range ahead.
    return [f for f in record["frames"] if f["rtp"] is not None and f["at"] > first["at"]
            and (f["rtp"] - first_rtp) % 2**32 < 2**31]
