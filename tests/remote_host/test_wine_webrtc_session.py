"""The shipped corvel-remote-host.exe (with its WebRTC engine) under Wine in a
session with an unmodified browser: headless Chromium runs the viewer page,
signals go through the stand-in central service, media over loopback UDP.
Run inside tools/loopback-netns and tools/with-xvfb."""
from __future__ import annotations

import base64
import json
import os

import pytest

from agent_node import HEARTBEAT, Node as AgentNode, heartbeat_reply
from fakes.central.server import CentralService
from fakes.viewer.browser_viewer import mean_difference, rgb_thumbnail
from host_node import HostNode, join_path
from support.wine import WinePrefix, exe, wait_until
from wine_session import connect, geometry_frames, open_viewer, pattern_desktop, states, wait_frames

VK_A = 65


@pytest.fixture(scope="module")
def node():
    assert os.environ.get("DISPLAY"), "run under tools/with-xvfb"
    with CentralService(https=True) as central, WinePrefix() as prefix:
        node = HostNode(prefix, central)
        node.host = exe("corvel-remote-host")
        yield node


@pytest.fixture
def desktop(node, tmp_path):
    with pattern_desktop(node.prefix, tmp_path) as shown:
        yield shown


@pytest.fixture
def session(node, desktop):
    sid = node.unique("wine")
    viewer = open_viewer(node, sid)
    node.write_config()
    run = node.start(sid)
    try:
        yield run, viewer, desktop
    finally:
        if run.process.running() or run.wait(1) != 0:  # what a failed test needs to see
            print("central requests:", [(r.method, r.target) for r in node.central.requests()][-40:])
            print("host log:", node.log()[-6000:])
            print("host stderr:", run.process.stderr[-3000:])
        viewer.close()
        node.end_runs()


def test_a_browser_viewer_sees_and_drives_the_wine_desktop(session, tmp_path):
    run, viewer, (window_log, screenshot) = session
    # Connected directly over UDP, as reported to the central service.
    connected = connect(run.node, viewer, run.session)
    assert (connected["connectionType"], connected["transportProtocol"]) == ("DIRECT", "UDP")

    def control(sequence, type_, **fields):
        text = json.dumps({"type": type_, "sequence": sequence, **fields}, separators=(",", ":"))
        viewer.ask("send " + text, "sent")

    # A viewer that speaks the display protocol gets each frame's geometry.
    control(1, "DISPLAY_HELLO", protocol=2)

    # The desktop arrives and is the pattern on the Xvfb screen.
    inbound = wait_frames(viewer, 15)
    assert (inbound["frameWidth"], inbound["frameHeight"]) == (1920, 1080)
    decoded = tmp_path / "decoded.png"
    decoded.write_bytes(base64.b64decode(viewer.ask("picture", "picture")))
    expected = rgb_thumbnail(screenshot)
    assert mean_difference(expected, rgb_thumbnail(decoded)) < 12
    # The bars themselves, not a flat picture that happens to be close.
    assert mean_difference(expected, bytes(reversed(expected))) > 60
    # Wine refuses desktop duplication: the screen, under its real screen id,
    # is captured through GDI.
    log = run.node.log()
    assert "[remote-host] display layout: \\\\.\\DISPLAY1:0,0,1920,1080P;0\n" in log
    assert "[remote-host] full desktop source: full-desktop-gdi 1920x1080 revision=" in log
    assert "webrtc-" not in log

    # Once geometry flows, each shown frame was announced by its own
    # FRAME_GEOMETRY beforehand.
    record = wait_until(lambda: (lambda r: len(geometry_frames(r)) >= 5 and r)(viewer.ask("record", "record")),
                        timeout=30, interval=0.5, what="frames after the first FRAME_GEOMETRY")
    geometry = {}
    for m in record["messages"]:
        if m["text"].startswith('{"type":"FRAME_GEOMETRY"'):
            geometry.setdefault(json.loads(m["text"])["rtp"], m["at"])
    frames = geometry_frames(record)
    for f in frames:
        assert f["rtp"] in geometry, f"no FRAME_GEOMETRY before frame rtp={f['rtp']}"
        assert geometry[f["rtp"]] <= f["at"]

    # Pointer and key from the viewer reach the window under Wine (input
    # names the layout revision it was aimed at).
    revision = next(json.loads(m["text"])["revision"] for m in record["messages"]
                    if m["text"].startswith('{"type":"DISPLAY_LAYOUT"'))
    control(2, "POINTER_MOVE", revision=revision, x=300, y=200, desktopWidth=1920, desktopHeight=1080)
    control(3, "KEY", revision=revision, virtualKey=VK_A, pressed=True)
    control(4, "KEY", revision=revision, virtualKey=VK_A, pressed=False)
    wait_until(lambda: "move 300 200" in window_log.read_text(), timeout=20, what="pointer move in the window")
    wait_until(lambda: f"key {VK_A}" in window_log.read_text(), timeout=20, what="key press in the window")

    # The agent's stop event ends the session cleanly.
    run.stop()
    assert run.wait(60) == 0
    assert run.states()[-1]["state"] == "DISCONNECTED"


def test_an_offer_whose_vp8_payload_carries_parameters_gets_the_desktop(session):
    run, viewer, _ = session
    connect(run.node, viewer, run.session, vp8_fmtp="max-fs=12288;max-fr=60")
    assert wait_frames(viewer, 5)["frameWidth"] == 1920
    run.stop()
    assert run.wait(60) == 0


def test_the_agent_launches_the_host_for_the_viewer_and_stops_it_when_the_session_ends(node, desktop):
    agent = AgentNode(node.prefix, node.central)
    sid = node.unique("agent")
    viewer = open_viewer(node, sid)
    try:
        agent.write_config(remote_host_path=WinePrefix.win_path(exe("corvel-remote-host")))
        node.central.route("POST", HEARTBEAT, heartbeat_reply(3, session=sid))
        mark = agent.mark_log()
        agent.start()
        node.central.wait_for(join_path(sid), method="POST", timeout=40)
        connected = connect(node, viewer, sid)
        assert (connected["connectionType"], connected["transportProtocol"]) == ("DIRECT", "UDP")
        wait_frames(viewer, 5)

        # The session is gone at the central service: the agent stops the host.
        node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
        agent.wait_log(f"remote host stopped for {sid}", mark, timeout=60)
        assert states(node, sid)[-1]["state"] == "DISCONNECTED"
        assert "terminated" not in agent.log_since(mark)
    finally:
        viewer.close()
        agent.stop()
