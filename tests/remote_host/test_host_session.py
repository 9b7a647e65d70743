"""The host's session against the stand-in central service: signals pulled
in order and applied byte for byte, outgoing signals, state reports, and
every way a session fails."""
import pytest

from fakes.central.hostile import STALL_SECONDS
from fakes.central.server import Reply
from host_node import body, join_path, signals_path, state_path
from test_host_loop import CONNECTED, key, key_down

OFFER = ('{"type":"offer","sdp":"v=0\\r\\na=group:BUNDLE 0\\r\\na=x:{\\"y\\":\\"}\\"}\\r\\n",'
         '"extra":{"nested":[{"a":"]"}],"q":"\\\\"}}')


def batch(*signals) -> Reply:
    items = [f'{{"id":{i},"kind":"{k}","payload":{p}}}' for i, k, p in signals]
    return Reply(200, '{"signals":[' + ",".join(items) + ']}')


def pulls(host, session):
    return [r.target for r in host.central.requests(signals_path(session), "GET")]


def test_signals_are_applied_in_order_byte_for_byte_and_pulled_after_the_last(host):
    session = host.unique()
    host.central.route("POST", join_path(session), Reply(200, (
        '{"sessionToken":"tok-1","iceServers":['
        '{"urls":["stun:a.test:3478","turn:b.test?transport=tcp"],"username":"u","credential":"p"},'
        '{"urls":"stun:dropped.test"},{"urls":["turns:c.test\\/x"]}]}')))
    # Every pull gets the same batch: repeated and lower ids are passed over.
    host.central.route("GET", signals_path(session),
                       batch((5, "OFFER", OFFER), (3, "ICE", '{"candidate":"three"}'),
                             (7, "ICE", '{"candidate":"seven"}')))
    run = host.start(session, ["await-apply ICE"])
    host.central.wait_for(signals_path(session), method="GET", count=3)
    run.stop()
    assert run.wait() == 0
    assert run.records_of("apply") == ["OFFER " + OFFER, 'ICE {"candidate":"seven"}']
    targets = pulls(host, session)
    assert targets[0] == signals_path(session) + "?after=0"
    assert set(targets[1:]) == {signals_path(session) + "?after=7"}
    [start] = run.records_of("start")
    assert start == ("sendScreen=1 control=0 token=tok-1 ice=2 "
                     "[stun:a.test:3478 turn:b.test?transport=tcp u:p] [turns:c.test/x :]")
    assert all(r.header("X-Remote-Token") == "tok-1" for r in host.central.requests() if r.path != join_path(session))


def test_outgoing_signals_are_posted_in_the_order_the_transport_made_them(host):
    session = host.unique()
    run = host.start(session, ['signal ANSWER {"type":"answer","sdp":"v=0\\r\\n"}',
                               'signal ICE {"candidate":"c1","sdpMid":"0"}',
                               "signal ICE_COMPLETE {}"])
    posts = host.central.wait_for(signals_path(session), method="POST", count=3)
    run.stop()
    assert run.wait() == 0
    assert [body(r) for r in posts] == [
        '{"kind":"ANSWER","payload":{"type":"answer","sdp":"v=0\\r\\n"}}',
        '{"kind":"ICE","payload":{"candidate":"c1","sdpMid":"0"}}',
        '{"kind":"ICE_COMPLETE","payload":{}}',
    ]


def test_the_state_is_reported_on_change_only(host):
    session = host.unique()
    run = host.start(session, ["sleep 800", "route 2 3", "state 2", "sleep 2500", "state 1"])
    run.wait_record(lambda r: "script-end" in r, what="script end")
    host.central.wait_for(signals_path(session), method="GET", count=len(pulls(host, session)) + 1)
    run.stop()
    assert run.wait() == 0
    assert run.states() == [
        {"state": "CONNECTING", "connectionType": "UNKNOWN", "transportProtocol": "UNKNOWN", "error": ""},
        {"state": "CONNECTED", "connectionType": "TURN", "transportProtocol": "TLS", "error": ""},
        {"state": "CONNECTING", "connectionType": "TURN", "transportProtocol": "TLS", "error": ""},
        {"state": "DISCONNECTED", "connectionType": "TURN", "transportProtocol": "TLS", "error": ""},
    ]


def test_a_refused_state_report_is_sent_again_with_its_error_and_the_session_goes_on(host):
    session = host.unique()
    host.central.route("POST", state_path(session), Reply(500, '{"error":"状态服务忙"}'), times=1)
    run = host.start(session)
    host.central.wait_for(state_path(session), method="POST", count=2)
    host.central.wait_for(signals_path(session), method="GET", count=3)
    run.stop()
    assert run.wait() == 0
    assert [(s["state"], s["error"]) for s in run.states()] == [
        ("CONNECTING", ""), ("CONNECTING", "状态服务忙"), ("DISCONNECTED", "")]


HUGE = Reply(200, '{"signals":[' + ",".join(['{"id":1,"kind":"ICE","payload":{"p":"' + "x" * 1000 + '"}}'] * 1100)
             + "]}")


@pytest.mark.parametrize("name, routes, script, error, reports", [
    ("pull refused", {("GET", "signals"): Reply(503, '{"error":"队列不可用"}')}, [], "队列不可用", 1),
    ("pull refused without text", {("GET", "signals"): Reply(503, "")}, [], "remote signaling HTTP 503", 1),
    ("pull too large", {("GET", "signals"): HUGE}, [], "remote signaling reply too large", 1),
    ("pull hangs", {("GET", "signals"): Reply(200, '{"signals":[]}', delay=STALL_SECONDS)}, [], None, 1),
    ("signal not applied",
     {("GET", "signals"): batch((4, "OFFER", "{}"), (6, "ICE", '{"candidate":"c"}'))},
     ["apply-fails OFFER"], "应用远程信令失败：OFFER", 1),
    # Reported by the change report and then by the failure.
    ("connection failed", {}, ["state 3"], "WebRTC 连接失败", 2),
    ("signal post refused", {("POST", "signals"): Reply(500, '{"error":"信令被拒绝"}')},
     ['signal ANSWER {"type":"answer"}'], "信令被拒绝", 1),
])
def test_a_failing_session_reports_failed_and_ends_with_exit_code_0(host, name, routes, script, error, reports):
    session = host.unique()
    paths = {"signals": signals_path(session), "state": state_path(session)}
    for (method, which), reply in routes.items():
        host.central.route(method, paths[which], reply)
    mark = host.mark_log()
    run = host.start(session, script)
    assert run.wait(30) == 0, name
    failed = [s for s in run.states() if s["state"] == "FAILED"]
    assert len(failed) == reports, name
    text = failed[-1]["error"]
    assert text == error if error is not None else text, name
    assert f"[remote] {text}\n" in host.log_since(mark), name
    assert "DISCONNECTED" not in [s["state"] for s in run.states()], name
    assert "apply ICE" not in "\n".join(run.records()), name


@pytest.mark.parametrize("name, join, script, error, reported", [
    ("join refused", Reply(403, ""), [], "remote signaling HTTP 403", False),
    ("join refused with text", Reply(409, '{"error":"会话已结束"}'), [], "会话已结束", False),
    ("no token", Reply(200, '{"iceServers":[]}'), [], "signaling server did not return a session token", False),
    ("empty token", Reply(200, '{"sessionToken":""}'), [], "signaling server did not return a session token",
     False),
    ("token with a line break", Reply(200, '{"sessionToken":"t\\r\\nX-Injected: 1"}'), [],
     "signaling server returned an unusable session token", False),
    ("transport cannot start", None, ["start-fails"], "WebRTC 传输初始化失败", True),
])
def test_a_session_that_cannot_start_exits_2(host, name, join, script, error, reported):
    session = host.unique()
    if join is not None:
        host.central.route("POST", join_path(session), join)
    mark = host.mark_log()
    run = host.start(session, script)
    assert run.wait(30) == 2, name
    log = host.log_since(mark)
    assert f"[remote] {error}\n" in log, name
    assert f"[remote-host] startup failed: {error}\n" in log, name
    states = run.states()
    assert states == ([{"state": "FAILED", "connectionType": "UNKNOWN", "transportProtocol": "UNKNOWN",
                        "error": error}] if reported else []), name
    assert host.central.requests(signals_path(session)) == [], name


def test_a_pull_answered_after_3_seconds_keeps_the_session(host):
    session = host.unique()
    host.central.route("GET", signals_path(session), Reply(200, '{"signals":[]}', delay=3), times=1)
    run = host.start(session, ["state 2"])
    host.central.wait_for(signals_path(session), method="GET", count=3)
    assert run.process.running()
    run.stop()
    assert run.wait() == 0
    assert [s["state"] for s in run.states()] == ["CONNECTING", "CONNECTED", "DISCONNECTED"]


def hanging_final_report(req):
    if b'"DISCONNECTED"' in req.body:
        return Reply(200, '{"ok":true}', delay=60)
    return Reply(200, '{"ok":true}')


SLOW_POSTS = ['signal ICE {"candidate":"c%d"}' % i for i in range(200)]


@pytest.mark.parametrize("name, method, which, reply, script", [
    ("hanging pull", "GET", "signals", Reply(200, '{"signals":[]}', delay=60), []),
    ("hanging signal post", "POST", "signals", Reply(200, "{}", delay=60), ['signal ANSWER {"type":"answer"}']),
    # Each post well inside the time-outs, all of them far past the grace.
    ("slow posts back to back", "POST", "signals", Reply(200, "{}", delay=1), SLOW_POSTS),
    ("hanging final report", "POST", "state", hanging_final_report, []),
])
def test_a_stop_ends_the_host_within_the_agents_grace_whatever_the_service_does(
        host, name, method, which, reply, script):
    session = host.unique()
    path = {"signals": signals_path(session), "state": state_path(session)}[which]
    # Posts and the final report come only after the key press; pulls from the start.
    if method == "POST":
        host.central.route(method, path, reply)
    run = host.start(session, CONNECTED + [key(1, True), "sleep 100", "mark pressed"] + script)
    run.wait_record(lambda r: "mark pressed" in r, what="key pressed")
    assert key_down(host), name
    if method == "GET":
        seen = len(host.central.requests(path, method))
        host.central.route(method, path, reply)
        host.central.wait_for(path, method=method, count=seen + 1)
    elif script:
        host.central.wait_for(path, method=method)
    run.stop()
    # The agent terminates a host that is not gone 5 s after the stop.
    assert run.wait(5) == 0, name
    assert not key_down(host), name
    states = [s["state"] for s in run.states()]
    assert states[-1] == "DISCONNECTED" and "FAILED" not in states, (name, states)
    assert len(host.central.requests(signals_path(session), "POST")) < len(SLOW_POSTS), name
