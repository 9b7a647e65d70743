"""Consent decisions: the tray's approvals and rejections over the control
pipe, and the server's own approval of pre-authorised requests."""
import json

import pytest

from agent_node import HEARTBEAT, heartbeat_reply
from fakes.central.server import Reply

REQUESTS = "/api/agent/remote-requests/"


def announce(node, request_id, next_seconds=60):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(
        next_seconds, request={"id": request_id, "technicianName": "赵工", "problemDescription": "网络慢",
                               "expiresAt": "2026-12-21T23:00:00Z"}))


def decisions(node):
    return [r for r in node.central.requests(method="POST") if r.path.startswith(REQUESTS)]


@pytest.mark.parametrize("verb, device_kind, body_tail, log_line", [
    ("APPROVE", None, "}", "remote request approved by local user"),
    ("REJECT", None, "}", "remote request rejected by local user"),
    ("APPROVE", "CASHIER", ',"approvalMode":"EXPLICIT_USER"}', "remote request approved by local user"),
    ("REJECT", "CASHIER", ',"approvalMode":"EXPLICIT_USER"}', "remote request rejected by local user"),
])
def test_a_decision_reaches_its_endpoint_and_clears_the_pending_request(node, verb, device_kind, body_tail,
                                                                         log_line):
    node.central.route("POST", REQUESTS + "rq-1/" + verb.lower(), Reply(200, '{"ok":true}'))
    announce(node, "rq-1")
    node.write_config(device_kind=device_kind)
    mark = node.mark_log()
    node.start()
    status = node.wait_status('"pendingRemoteRequestId":"rq-1"')
    assert '"pendingTechnicianName":"赵工","pendingProblemDescription":"网络慢"' in status
    assert node.command(f"{verb}_REMOTE:rq-1") == '{"ok":true}'
    [sent] = decisions(node)
    assert sent.path == f"{REQUESTS}rq-1/{verb.lower()}"
    assert sent.body.decode() == '{"deviceId":"dev-S01-12"' + body_tail
    assert sent.header("X-Agent-Key") == "agent-key-1"
    assert ('"pendingRemoteRequestId":"","pendingTechnicianName":"","pendingProblemDescription":"",'
            '"pendingExpiresAt":""') in node.status()
    assert log_line in node.log_since(mark)


def test_only_the_pending_id_is_decided(node):
    announce(node, "rq-old", next_seconds=3)
    node.write_config()
    node.start()
    node.wait_status('"pendingRemoteRequestId":"rq-old"')
    announce(node, "rq-new", next_seconds=3)
    node.wait_status('"pendingRemoteRequestId":"rq-new"')
    for command in ("APPROVE_REMOTE:rq-old", "REJECT_REMOTE:rq-old", "APPROVE_REMOTE:rq-ne",
                    "APPROVE_REMOTE:rq-new ", "APPROVE_REMOTE:"):
        assert node.command(command) == '{"ok":false,"error":"remote request is no longer pending"}', command
    assert decisions(node) == []


@pytest.mark.parametrize("reply, error", [
    (Reply(409, ""), "server rejected decision"),
    (Reply(410, '{"error":"请求已过期"}'), "请求已过期"),
    # Past what the tray reads: cut to 255 bytes, 85 characters.
    (Reply(410, '{"error":"' + "请" * 3000 + '"}'), "请" * 85),
])
def test_a_refused_decision_keeps_the_request_pending(node, reply, error):
    node.central.route("POST", REQUESTS + "rq-2/approve", reply)
    announce(node, "rq-2")
    node.write_config()
    node.start()
    node.wait_status('"pendingRemoteRequestId":"rq-2"')
    assert json.loads(node.command("APPROVE_REMOTE:rq-2")) == {"ok": False, "error": error}
    assert '"pendingRemoteRequestId":"rq-2"' in node.status()


def test_a_preauthorised_server_approves_each_request_once_and_retries_a_refusal(node):
    approve = REQUESTS + "rq-s/approve"
    node.central.route("POST", approve, Reply(200, '{"ok":true}'))
    node.central.route("POST", approve, Reply(503, '{"error":"busy"}'), times=1)
    announce(node, "rq-s", next_seconds=3)
    node.write_config(instance="SERVER", node_role="SERVER", preauthorized_remote="true", device_credential="dc-s")
    mark = node.mark_log(server=True)
    node.start(instance="SERVER")
    node.central.wait_for(approve, count=2)
    node.next_heartbeats(3)
    sent = node.central.requests(approve)
    assert len(sent) == 2
    for r in sent:
        assert r.body.decode() == '{"deviceId":"dev-S01-12","approvalMode":"SERVER_INSTALL_CONSENT"}'
        assert r.header("Authorization") == "Device dc-s"
    assert "remote request approved by server installation consent" in node.log_since(mark, server=True)
    # The SERVER instance answers on its own pipe only.
    assert '"nodeRole":"SERVER","deviceKind":"CLIENT"' in node.status(instance="SERVER")
    assert node.pipe("STATUS")[0] == 1


@pytest.mark.parametrize("keys", [
    {"node_role": "SERVER", "device_credential": "dc", "preauthorized_remote": "yes"},
    {"node_role": "CLIENT", "preauthorized_remote": "true"},
])
def test_without_preauthorisation_nothing_is_approved_by_the_agent(node, keys):
    announce(node, "rq-n", next_seconds=3)
    node.write_config(**keys)
    node.start()
    node.wait_heartbeats(3)
    assert decisions(node) == []
    assert '"preauthorizedRemote":false' in node.status()
