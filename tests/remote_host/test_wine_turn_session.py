"""The shipped corvel-remote-host.exe under Wine and a browser viewer that
cannot reach each other, both reaching a real TURN relay (Debian's coturn,
long-term credentials), the relay named in the join's ICE servers.
Run inside tools/turn-netns (host side) and tools/with-xvfb."""
from __future__ import annotations

import json
import os

import pytest

from fakes.central.server import CentralService
from host_node import HostNode
from support.wine import WinePrefix, exe, wait_until
from wine_session import connect, offer, open_viewer, states, wait_frames

env = os.environ


def join_servers(transport: str, password: str) -> str:
    return json.dumps([{"urls": [f"turn:{env['CORVEL_TURN_FROM_HOST']}:3478?transport={transport}"],
                        "username": env["CORVEL_TURN_USER"], "credential": password}])


# The viewer relays only, over UDP: the host's own leg decides its protocol.
def viewer_config() -> dict:
    return {"iceServers": [{"urls": f"turn:{env['CORVEL_TURN_FROM_VIEWER']}:3478?transport=udp",
                            "username": env["CORVEL_TURN_USER"], "credential": env["CORVEL_TURN_PASSWORD"]}],
            "iceTransportPolicy": "relay"}


@pytest.fixture(scope="module")
def node():
    assert env.get("DISPLAY"), "run under tools/with-xvfb"
    assert env.get("CORVEL_VIEWER_NETNS"), "run under tools/turn-netns host"
    with CentralService(https=True) as central, WinePrefix() as prefix:
        node = HostNode(prefix, central)
        node.host = exe("corvel-remote-host")
        yield node


@pytest.fixture
def relayed(node):
    """Starts a session whose join names the relay; yields (run, viewer)."""
    opened = []

    def start(transport: str, password: str):
        sid = node.unique("turn")
        viewer = open_viewer(node, sid, join_servers(transport, password))
        node.write_config()
        run = node.start(sid)
        opened.append((run, viewer))
        return run, viewer

    yield start
    for run, viewer in opened:
        if run.process.running() or run.wait(1) != 0:
            print("states:", run.states())
            print("host log:", node.log()[-4000:])
            print("host stderr:", run.process.stderr[-3000:])
        viewer.close()
    node.end_runs()


@pytest.mark.parametrize("transport, protocol", [("udp", "UDP"), ("tcp", "TCP")])
def test_a_session_through_the_relay_reports_turn_and_its_protocol_and_shows_the_desktop(relayed, transport, protocol):
    run, viewer = relayed(transport, env["CORVEL_TURN_PASSWORD"])
    connected = connect(run.node, viewer, run.session, viewer_config())
    assert (connected["connectionType"], connected["transportProtocol"]) == ("TURN", protocol)
    inbound = wait_frames(viewer, 10)
    assert (inbound["frameWidth"], inbound["frameHeight"]) == (1920, 1080)
    # Both ends of the pair are relay candidates: nothing went around the relay.
    assert viewer.ask("selectedPair", "selectedPair") == {"local": "relay", "remote": "relay"}
    run.stop()
    assert run.wait(60) == 0
    assert run.states()[-1]["state"] == "DISCONNECTED"


def test_a_wrong_relay_password_fails_the_session_and_the_host_ends(relayed):
    run, viewer = relayed("udp", "not-the-password")
    mark = run.node.mark_log()
    offer(viewer, viewer_config())
    wait_until(lambda: [s for s in states(run.node, run.session) if s["state"] == "FAILED"],
               timeout=90, interval=0.5, what="FAILED reported")
    assert run.wait(30) == 0
    # The transport's FAILED goes out first, the failure with its text right
    # after it: read once the host has ended.
    failed = [s for s in states(run.node, run.session) if s["state"] == "FAILED"]
    assert failed[-1]["error"] == "WebRTC 连接失败"
    assert "CONNECTED" not in [s["state"] for s in run.states()]
    assert "[remote] WebRTC 连接失败\n" in run.node.log_since(mark)
