"""The agent against a misbehaving central service: truncated and non-JSON
replies, keys nested, repeated or of the wrong type, 10 MiB bodies, very long
header lines, resets, stalls past the time-outs, odd status codes and
redirects, on the heartbeat and the client-session endpoints at once. The
agent keeps running, logs each failure, sends only its own requests, keeps
agent.ini whole and recovers once the service behaves; over some hundred
cycles its handles and private bytes stay flat."""
import re
import threading

import pytest

from agent_node import BOOTSTRAP, HEARTBEAT, heartbeat_reply
from fakes.central.hostile import HostileCycle, catalogue, dripping
from fakes.central.server import CentralService, Reply
from support.usage import assert_flat, samples_over

GOOD_HEARTBEAT = heartbeat_reply(3).body
HEARTBEAT_KEYS = ["nextHeartbeatSeconds", "error", "remoteRequest", "remoteSession", "branding", "id"]
GOOD_SESSION = '{"clientSessionToken":"tok-good"}'
SESSION_KEYS = ["clientSessionToken", "error"]
# The only lines these two exchanges may log.
EXCHANGE_LINE = re.compile(r"heartbeat (accepted|rejected: .+|failed: .+)"
                           r"|client session (refreshed|refresh rejected, http=\d+, detail=.*|refresh failed: .+)")
# Cycles back to back: the seam only shortens the pause after each heartbeat.
FAST = {"CORVEL_AGENT_TEST_CYCLE_MS": "20"}


@pytest.fixture(scope="module")
def elsewhere():
    """Another server that a redirect points at."""
    with CentralService(https=False) as other:
        yield other


def hostile_routes(node, stalls: bool, rounds: int, elsewhere=None):
    target = elsewhere.http_url + "/elsewhere" if elsewhere else None
    beats = HostileCycle(catalogue(GOOD_HEARTBEAT, HEARTBEAT_KEYS, stalls=stalls, redirect_to=target),
                         Reply(200, GOOD_HEARTBEAT), rounds)
    sessions = HostileCycle(catalogue(GOOD_SESSION, SESSION_KEYS, stalls=stalls, redirect_to=target),
                            Reply(200, GOOD_SESSION), rounds)
    node.central.route("POST", HEARTBEAT, beats)
    node.central.route("POST", BOOTSTRAP, sessions)
    return beats, sessions


def start_client(node):
    # Both credentials: the heartbeat goes on with the agent key while the
    # bootstrap fails, and every rejected heartbeat makes the next cycle
    # refresh the session again.
    node.write_config(client_bootstrap_token="boot-1", agent_key="agent-key-1")
    node.start(env=FAST)


def test_every_misbehaviour_is_logged_and_the_agent_recovers(node):
    beats, sessions = hostile_routes(node, stalls=True, rounds=1)
    mark = node.mark_log()
    start_client(node)
    node.central.wait_for(HEARTBEAT, count=beats.total, method="POST", timeout=240)
    assert node.process.running(), "the agent ended during the misbehaving replies"
    beats.behave()
    sessions.behave()
    status = node.wait_status('"heartbeat":"ONLINE"', '"centerError":""', timeout=60)
    assert '"pendingRemoteRequestId":""' in status and '"announcedRemoteSessionId":""' in status

    lines = [line.split("] ", 2)[-1] for line in node.log_since(mark).splitlines() if "[service]" in line]
    exchanges = [line for line in lines if line.startswith(("heartbeat", "client session"))]
    odd = [line for line in exchanges if not EXCHANGE_LINE.fullmatch(line)]
    assert not odd, odd
    assert sum(line.startswith("heartbeat") for line in exchanges) >= beats.total
    failed = [line for line in exchanges if "failed: " in line]
    assert any("HTTP response read failed" in line for line in failed), failed
    assert any("HTTP request failed" in line for line in failed), failed

    # Only its own endpoints were called; nothing was approved, ended or launched.
    assert {r.path for r in node.central.requests()} <= {HEARTBEAT, BOOTSTRAP}
    assert node.host_records() == []

    # agent.ini is whole: both sections hold the same token, one that a 2xx reply carried.
    config = node.read_config()
    assert config["agent"]["server_url"] == node.central.http_url
    token = config["agent"].get("client_session_token", "")
    assert token == config["update"].get("client_session_token", "")
    assert token in ("tok-good", "a")


def test_a_redirect_to_another_server_gets_no_credential(node, elsewhere):
    elsewhere.clear_requests()
    for path in (HEARTBEAT, BOOTSTRAP):
        node.central.route("POST", path, Reply(200, GOOD_HEARTBEAT if path == HEARTBEAT else GOOD_SESSION))
        node.central.route("POST", path, Reply(307, "", headers=[("Location", elsewhere.http_url + path)]), times=1)
    start_client(node)
    node.central.wait_for(HEARTBEAT, count=2, method="POST")
    assert node.process.running()
    for r in elsewhere.requests():
        assert r.header("X-Agent-Key") is None and r.header("Authorization") is None, (r.path, r.headers)
        assert b"boot-1" not in r.body, (r.path, r.body)


def test_handles_and_private_bytes_stay_flat_over_hostile_cycles(node):
    rounds = 12
    beats, _ = hostile_routes(node, stalls=False, rounds=rounds)
    start_client(node)
    samples = samples_over(node.prefix, "agent-service.exe", node.central, HEARTBEAT, "POST", beats, rounds)
    assert node.process.running()
    assert_flat(f"agent-service over {beats.total} hostile heartbeats", samples)


CASHIER_PORTAL = "/api/device/cashier-portal"


@pytest.mark.parametrize("what", ["heartbeat", "cashier portal"])
def test_a_stop_is_not_held_up_by_a_reply_that_drips(node, what):
    # Minutes one byte at a time, each byte well inside the read time-outs.
    if what == "heartbeat":
        node.central.route("POST", HEARTBEAT, dripping(GOOD_HEARTBEAT, 1.0))
        node.write_config()
    else:
        node.central.route("POST", HEARTBEAT, Reply(200, GOOD_HEARTBEAT))
        node.central.route("POST", CASHIER_PORTAL, dripping('{"code":"' + "1" * 300 + '"}', 1.0))
        node.write_config(device_kind="CASHIER", cashier_install_consent="true", device_credential="dc-1")
    node.start()
    waiting = None
    if what == "cashier portal":
        waiting = threading.Thread(target=node.command, args=("CASHIER_PORTAL",), daemon=True)
        waiting.start()
        node.central.wait_for(CASHIER_PORTAL, method="POST")
    else:
        node.central.wait_for(HEARTBEAT, method="POST")
    mark = node.mark_log()
    assert node.interrupt() == 0
    assert "service worker stopped" in node.log_since(mark)
    if waiting:
        waiting.join(30)
