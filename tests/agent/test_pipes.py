"""The control and status pipes as the tray and other local processes see them."""
import pytest

from agent_node import HEARTBEAT, PORTAL, heartbeat_reply
from fakes.central.server import CentralService, Reply
from support.wine import wait_until

CONTROL = r"\\.\pipe\Corvel.Control"
STATUS = r"\\.\pipe\Corvel.Status"
USERS = "S-1-5-32-545"
GENERIC_ALL, GENERIC_READ, GENERIC_WRITE = 0x10000000, 0x80000000, 0x40000000
WRITE_DAC, WRITE_OWNER = 0x00040000, 0x00080000


def test_status_reply_carries_the_state_in_fixed_order(node):
    request = {"id": "req-7", "technicianName": "王工", "problemDescription": "打印机\"离线\"",
               "expiresAt": "2026-12-21T12:00:00Z"}
    node.central.route("POST", HEARTBEAT, heartbeat_reply(
        3, request=request, branding='{"productName":"网吧助手","logoVersion":4}'))
    node.write_config(device_kind="CASHIER")
    node.start()
    node.wait_heartbeats(1)
    reply = node.wait_status('"ONLINE"')
    assert reply == (
        '{"service":"RUNNING","heartbeat":"ONLINE","remoteActive":false,"remoteAuthorized":false,'
        '"announcedRemoteSessionId":"","remoteSessionId":"","storeCode":"S01","machineNo":"12",'
        '"nodeRole":"CLIENT","deviceKind":"CASHIER","centerError":"","preauthorizedRemote":false,'
        '"pendingRemoteRequestId":"req-7","pendingTechnicianName":"王工",'
        '"pendingProblemDescription":"打印机\\"离线\\"","pendingExpiresAt":"2026-12-21T12:00:00Z",'
        '"brandingProductName":"网吧助手","brandingLogoPath":"","brandingLogoVersion":4}')


def test_a_long_pending_request_during_a_session_is_cut_and_the_status_still_reaches_the_tray(node):
    technician, problem, product = "王" * 700, "打印机离线" * 300, "网吧助手" * 100     # over 8 KB of text
    session = node.unique("long")
    request = {"id": "rq-long", "technicianName": technician, "problemDescription": problem,
               "expiresAt": "2026-12-21T12:00:00Z"}
    node.central.route("POST", HEARTBEAT, heartbeat_reply(
        3, request=request, session=session, branding='{"productName":"' + product + '"}'))
    node.write_config()
    node.start()
    node.wait_host("start")
    # The tray's own transaction: a reply over 4095 bytes would be no answer at all.
    reply = node.wait_status('"remoteActive":true', '"pendingRemoteRequestId":"rq-long"')
    assert len(reply.encode("utf-8")) <= 4095
    assert f'"remoteSessionId":"{session}"' in reply
    assert f'"pendingTechnicianName":"{technician[:32]}","pendingProblemDescription":"{problem[:170]}",' in reply
    assert f'"brandingProductName":"{product[:21]}",' in reply
    assert node.command("STOP_REMOTE").startswith('{"ok":')
    node.wait_host("stopped")


# (how the client sends it, reply)
MALFORMED = [
    (["--hex", "5354415455530a"], '{"ok":false,"error":"unsupported command"}'),          # STATUS + LF
    (["status"], '{"ok":false,"error":"unsupported command"}'),
    (["APPROVE_REMOTE"], '{"ok":false,"error":"unsupported command"}'),
    (["--empty"], '{"ok":false,"error":"unsupported command"}'),
    (["A" * 511], '{"ok":false,"error":"unsupported command"}'),
    (["A" * 600], '{"ok":false,"error":"read failed"}'),
    (["APPROVE_REMOTE:"], '{"ok":false,"error":"remote request is no longer pending"}'),
    (["REJECT_REMOTE:"], '{"ok":false,"error":"remote request is no longer pending"}'),
    (["STOP_REMOTE"], '{"ok":false,"localStopped":true,"error":"remote session is no longer active"}'),
]


def test_unusable_commands_get_their_error_reply_and_reach_no_one(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    for args, expected in MALFORMED:
        rc, out = node.pipe(*args)
        assert (rc, out.decode()) == (0, expected), args[0][:20]
    assert [r.path for r in node.central.requests() if r.path != HEARTBEAT] == []
    # The pipe keeps serving after every one of them.
    assert '"service":"RUNNING"' in node.status()


@pytest.mark.parametrize("device_kind, consent, portal, expected", [
    ("CASHIER", "true", Reply(200, '{"code":"884422"}'), '{"code":"884422"}'),
    ("CASHIER", "true", Reply(403, '{"error":"x"}'), '{"error":"x"}'),
    ("CASHIER", "true", Reply(200, ""), ""),
    ("CASHIER", "false", None, '{"error":"本机未授权收银机入口"}'),
    ("cashier", "true", None, '{"error":"本机未授权收银机入口"}'),
    (None, "true", None, '{"error":"本机未授权收银机入口"}'),
])
def test_cashier_portal_needs_a_consenting_cashier_and_passes_the_reply_through(node, device_kind, consent,
                                                                                 portal, expected):
    if portal is not None:
        node.central.route("POST", PORTAL, portal)
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config(device_kind=device_kind, cashier_install_consent=consent, device_credential="dc-1")
    node.start()
    assert node.command("CASHIER_PORTAL") == expected
    sent = node.central.requests(PORTAL)
    if portal is None:
        assert sent == []
    else:
        assert len(sent) == 1 and sent[0].body == b"{}"
        assert sent[0].header("Authorization") == "Device dc-1"


def test_without_a_reachable_centre_the_portal_fails_and_a_local_stop_still_holds(node):
    with CentralService(https=False) as centre:
        centre.route("POST", HEARTBEAT, heartbeat_reply(3, session="gone-1"))
        node.write_config(server_url=centre.http_url, device_kind="CASHIER", cashier_install_consent="true")
        node.start()
        node.wait_host("start")
        port = centre.http_port
    assert node.command("CASHIER_PORTAL") == '{"error":"HTTP request failed"}'
    assert node.command("STOP_REMOTE") == '{"ok":false,"localStopped":true,"error":"HTTP request failed"}'
    node.wait_host("stopped")
    assert '"remoteActive":false' in node.status()
    # The centre comes back still announcing the session: it stays stopped.
    with CentralService(https=False, http_port=port) as back:
        back.route("POST", HEARTBEAT, heartbeat_reply(3, session="gone-1"))
        back.wait_for(HEARTBEAT, count=2)
        assert len(node.host_events("start")) == 1
        assert '"announcedRemoteSessionId":"gone-1","remoteSessionId":""' in node.status()


def test_pipe_descriptors_let_users_read_and_write_but_not_take_over(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    for pipe, users_need in ((CONTROL, GENERIC_READ | GENERIC_WRITE), (STATUS, GENERIC_READ)):
        acl = node.probe("pipe-dacl", pipe)
        assert acl.get("protected") == "1", acl
        masks = {sid: int(mask, 16) for sid, mask in (a.split() for a in acl["ace"])}
        assert masks["S-1-5-18"] == GENERIC_ALL and masks["S-1-5-32-544"] == GENERIC_ALL
        assert masks[USERS] & users_need == users_need
        assert masks[USERS] & (GENERIC_ALL | WRITE_DAC | WRITE_OWNER) == 0, hex(masks[USERS])
    # The status pipe writes the status object to whoever connects.
    data = node.probe("read-pipe", STATUS)["data"]
    assert data.startswith('{"service":"RUNNING","heartbeat":') and data.endswith("}")


def test_a_squatted_pipe_name_is_retried_until_it_is_free(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    with node.probe_holding("squat", CONTROL):
        mark = node.mark_log()
        node.process = node.prefix.start(node.agent, ["--console", "--config", node.win_config_path()])
        node.wait_log("control pipe create failed, win32=", mark)
        node.wait_heartbeats(1)
    assert '"heartbeat":"ONLINE"' in node.wait_status('"ONLINE"')


def test_two_trays_polling_at_once_are_both_answered(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    clients = [node.prefix.start(node.pipe_client, ["STATUS"]) for _ in range(2)]
    codes = [c.wait(30) for c in clients]
    # The single instance serves them one after the other; on a loaded machine
    # the second may outwait its 1500 ms, and then, like the tray, asks again.
    assert 0 in codes, [c.stderr for c in clients]
    for c, code in zip(clients, codes):
        if code == 0:
            assert c.stdout.startswith('{"service":"RUNNING"')
        else:
            assert "pipe transaction failed" in c.stderr
            assert '"service":"RUNNING"' in node.wait_status('"service":"RUNNING"')


@pytest.mark.parametrize("pipe", [CONTROL, STATUS])
def test_an_idle_client_is_cut_off_and_does_not_hold_the_pipe(node, pipe):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    with node.probe_holding("connect-idle", pipe) as idle:
        # The idle client still holds its end; the agent serves the next ones.
        assert '"service":"RUNNING"' in node.wait_status('"service":"RUNNING"', timeout=30)
        if pipe == STATUS:
            wait_until(lambda: node.probe("read-pipe", STATUS).get("data", "").startswith('{"service":"RUNNING"'),
                       timeout=30, what="status pipe served again")
        assert idle.running()


def test_stop_is_not_held_up_by_an_idle_client(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    with node.probe_holding("connect-idle", CONTROL):
        mark = node.mark_log()
        assert node.interrupt() == 0
        assert "service worker stopped" in node.log_since(mark)


def test_a_process_racing_for_the_control_pipe_name_never_gets_it(node):
    # Between two clients the agent only disconnects its instance: the name is never free.
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    with node.probe_holding("race-squat", CONTROL, ready="racing=1") as racer:
        for _ in range(25):
            assert node.status().startswith('{"service":"RUNNING"')
            assert "won=1" not in racer.stdout
    assert "won=0" in racer.stdout, racer.stdout


def test_stop_is_not_held_up_by_processes_holding_both_pipe_names(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    with node.probe_holding("squat", CONTROL), node.probe_holding("squat", STATUS):
        mark = node.mark_log()
        node.process = node.prefix.start(node.agent, ["--console", "--config", node.win_config_path()])
        node.wait_log("status pipe create failed, win32=", mark)
        node.wait_log("control pipe create failed, win32=", mark)
        node.wait_heartbeats(1)
        assert node.interrupt() == 0
        assert "service worker stopped" in node.log_since(mark)
