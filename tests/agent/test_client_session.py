"""Client session bootstrap: the exchange, where the token is kept, and its
refresh schedule (the agent's clock is shifted through its test seam)."""
import time

import pytest

from agent_node import BOOTSTRAP, HEARTBEAT, heartbeat_reply, refresh_jitter
from fakes.central.server import Reply

TEN_HOURS = 10 * 3600


def credential(request):
    return [(k, v) for k, v in request.headers if k.lower() in ("authorization", "x-agent-key")]


def bootstrap_count(node):
    return len(node.central.requests(BOOTSTRAP, "POST"))


def assert_no_bootstrap_during_one_heartbeat(node, expected_count):
    node.next_heartbeats(1)
    assert bootstrap_count(node) == expected_count


def clock_just_before(node, first_seen, shift_then, due, margin=8):
    """Shifts the agent's clock to `margin` seconds before `due` seconds after
    the refresh seen at `first_seen` (monotonic), whatever real time passed."""
    elapsed = time.monotonic() - first_seen
    node.set_clock(int(shift_then + due - margin - elapsed))


@pytest.fixture
def session_node(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    return node


def test_bootstrap_exchange_stores_the_token_in_both_sections(session_node):
    node = session_node
    name = node.probe("computer-name", "-")["name"]
    node.central.route("POST", BOOTSTRAP, Reply(200, '{"clientSessionToken":"cs-new-1"}'))
    node.write_config(agent_key=None, client_bootstrap_token="bt-1", device_instance_id="boot-dev-1",
                      device_kind="CASHIER", cashier_install_consent="true", consent_version="v3")
    node.start()
    boot = node.central.wait_for(BOOTSTRAP, method="POST")[0]
    assert boot.body.decode() == (
        '{"clientBootstrapToken":"bt-1","clientInstanceId":"boot-dev-1","machineNo":"12",'
        f'"hostname":"{name}","deviceKind":"CASHIER","installConsent":true,"consentVersion":"v3",'
        '"clientVersion":"0.12.4"}')
    assert credential(boot) == []
    hb = node.wait_heartbeats(1)[0]
    assert credential(hb) == [("Authorization", "Client cs-new-1")]
    ini = node.read_config()
    assert ini["agent"]["client_session_token"] == "cs-new-1"
    assert ini["update"]["client_session_token"] == "cs-new-1"
    assert "client session refreshed" in node.log()


def test_refresh_is_due_ten_hours_plus_the_device_hash_offset(session_node):
    node = session_node
    jitter = refresh_jitter("boot-dev-2")
    node.central.route("POST", BOOTSTRAP, Reply(200, '{"clientSessionToken":"cs-2"}'))
    node.write_config(client_bootstrap_token="bt-2", device_instance_id="boot-dev-2")
    node.start()
    shift = 0
    for refreshes in (1, 2):
        seen = node.central.wait_for(BOOTSTRAP, count=refreshes)[-1].time
        clock_just_before(node, seen, shift, TEN_HOURS + jitter)
        assert_no_bootstrap_during_one_heartbeat(node, refreshes)
        shift += TEN_HOURS + jitter + 1
        node.set_clock(shift)
        node.central.wait_for(BOOTSTRAP, count=refreshes + 1)


@pytest.mark.parametrize("reply, detail", [
    (Reply(403, '{"error":"bootstrap revoked"}'), "bootstrap revoked"),
    (Reply(200, '{"clientSessionToken":""}'), "client bootstrap rejected (HTTP 200)"),
    (Reply(500, ""), "client bootstrap rejected (HTTP 500)"),
])
def test_a_rejected_bootstrap_is_retried_after_60_seconds(session_node, reply, detail):
    node = session_node
    node.central.route("POST", BOOTSTRAP, reply)
    node.write_config(client_bootstrap_token="bt-3")
    mark = node.mark_log()
    node.start()
    node.central.wait_for(BOOTSTRAP)
    status = reply.status
    node.wait_log(f"client session refresh rejected, http={status}, detail={detail}", mark)
    # The agent key still carries the heartbeats meanwhile.
    assert credential(node.wait_heartbeats(1)[0]) == [("X-Agent-Key", "agent-key-1")]
    clock_just_before(node, node.central.requests(BOOTSTRAP)[0].time, 0, 60)
    assert_no_bootstrap_during_one_heartbeat(node, 1)
    node.set_clock(61)
    node.central.wait_for(BOOTSTRAP, count=2)


@pytest.mark.parametrize("token", [
    "cs\\r\\n[update]\\r\\nenabled=false", "cs\\nx", "cs\\u0000tail", "cs\\u0085x", "cs\\tx", "cs\\u007f",
])
def test_a_token_with_a_control_character_is_a_failed_refresh(session_node, token):
    node = session_node
    node.central.route("POST", BOOTSTRAP, Reply(200, '{"clientSessionToken":"' + token + '"}'))
    node.write_config(client_bootstrap_token="bt-cc")
    mark = node.mark_log()
    node.start()
    node.central.wait_for(BOOTSTRAP)
    node.wait_log("client session refresh failed: client session token holds a control character", mark)
    assert credential(node.wait_heartbeats(1)[0]) == [("X-Agent-Key", "agent-key-1")]
    ini = node.read_config()
    assert "client_session_token" not in ini["agent"] and "client_session_token" not in ini["update"]
    assert "enabled" not in ini["update"]
    # Tried again after 60 s like any failed refresh.
    clock_just_before(node, node.central.requests(BOOTSTRAP)[0].time, 0, 60)
    assert_no_bootstrap_during_one_heartbeat(node, 1)


def test_a_rejected_heartbeat_makes_the_next_cycle_refresh(session_node):
    node = session_node
    node.central.route("POST", BOOTSTRAP, Reply(200, '{"clientSessionToken":"cs-4"}'))
    node.write_config(agent_key=None, client_bootstrap_token="bt-4")
    node.start()
    node.wait_heartbeats(1)
    node.central.route("POST", HEARTBEAT, Reply(401, '{"error":"session expired"}'), times=1)
    node.central.wait_for(BOOTSTRAP, count=2)
    assert credential(node.next_heartbeats(1)[-1]) == [("Authorization", "Client cs-4")]


def test_a_client_whose_only_credential_fails_to_bootstrap_sends_no_heartbeat(session_node):
    node = session_node
    node.central.route("POST", BOOTSTRAP, Reply(500, '{"error":"down for maintenance"}'))
    node.write_config(agent_key=None, client_bootstrap_token="bt-5")
    node.start()
    status = node.wait_status('"centerError":"down for maintenance"')
    assert '"heartbeat":"OFFLINE"' in status
    with pytest.raises(TimeoutError):
        node.wait_heartbeats(1, timeout=4)


@pytest.mark.parametrize("keys, header", [
    ({"node_role": "SERVER", "device_credential": "dc-6", "client_bootstrap_token": "bt-6"},
     ("Authorization", "Device dc-6")),
    ({"agent_key": None, "device_credential": "dc-7"}, ("Authorization", "Device dc-7")),
])
def test_nodes_without_a_client_bootstrap_never_call_it(session_node, keys, header):
    node = session_node
    node.write_config(**keys)
    node.start()
    assert credential(node.wait_heartbeats(2)[0]) == [header]
    assert bootstrap_count(node) == 0


def test_an_unwritable_configuration_fails_every_refresh_but_uses_the_new_token(session_node):
    # Wine lets a root process write a file marked read-only, so another
    # process keeps the file from being written instead.
    node = session_node
    node.central.route("POST", BOOTSTRAP, Reply(500, ""))
    node.write_config(client_bootstrap_token="bt-8")
    node.start()
    first = node.central.wait_for(BOOTSTRAP)[0]
    with node.probe_holding("hold-file", node.win_config_path()):
        node.central.route("POST", BOOTSTRAP, Reply(200, '{"clientSessionToken":"cs-8"}'))
        mark = node.mark_log()
        node.set_clock(62)
        refreshed = node.central.wait_for(BOOTSTRAP, count=2)[-1].time
        node.wait_log("client session refresh failed: failed to persist refreshed client session", mark)
        # That cycle's heartbeat carries the new token; later cycles the stored configuration's key.
        same, later = node.central.wait_for(HEARTBEAT, predicate=lambda r: r.time > refreshed, count=2)[:2]
        assert credential(same) == [("Authorization", "Client cs-8")]
        assert credential(later) == [("X-Agent-Key", "agent-key-1")]
        # Retried 60 s later, not in the next cycle.
        clock_just_before(node, first_seen=node.central.requests(BOOTSTRAP)[-1].time, shift_then=62, due=60)
        assert_no_bootstrap_during_one_heartbeat(node, 2)
        node.set_clock(62 + 61)
        node.central.wait_for(BOOTSTRAP, count=3)
    assert "client_session_token" not in node.read_config()["agent"]
