"""The remote host against a misbehaving central service and viewer: the
shared catalogue of misbehaving replies on the join, the signal pull and the
state report, and control messages and signals that are oversize,
malformed, out of order or late. The host ends only as its session rules
say, logs why, sends and injects nothing it was not asked to, and holds its
handles and memory flat over hundreds of polls."""
import re

import pytest

from fakes.central.hostile import MIB, HostileCycle, catalogue
from fakes.central.server import CentralService, Reply
from host_node import join_path, signals_path, state_path
from support.usage import assert_flat, samples_over
from support.wine import wait_until
from test_host_loop import CONNECTED, F24, key_down, msg

IMAGE = "corvel-remote-host-scripted.exe"

GOOD_JOIN = '{"sessionToken":"tok-good","iceServers":[{"urls":["stun:stun.example.test:3478"]}]}'
JOIN_KEYS = ["sessionToken", "iceServers", "urls", "username", "credential"]
GOOD_BATCH = '{"signals":[{"id":1,"kind":"ICE","payload":{"candidate":"c"}}]}'
BATCH_KEYS = ["signals", "id", "kind", "payload"]
GOOD_PAYLOAD = 'ICE {"candidate":"c"}'


def startup_failure(log: str) -> str:
    m = re.search(r"\[remote-host\] startup failed: (.+)\n", log)
    assert m, log[-2000:]
    return m.group(1)


def applied(run) -> list[str]:
    return run.records_of("apply")


@pytest.fixture(scope="module")
def elsewhere():
    """Another server that a redirect points at."""
    with CentralService(https=False) as other:
        yield other


def test_every_misbehaving_join_reply_ends_in_order_or_joins_with_what_it_said(host, elsewhere):
    elsewhere.clear_requests()
    for name, reply in catalogue(GOOD_JOIN, JOIN_KEYS, stalls=True, redirect_to=elsewhere.http_url + "/elsewhere"):
        session = host.unique()
        host.central.route("POST", join_path(session), reply)
        mark = host.mark_log()
        run = host.start(session)
        run.wait_record(lambda r: any(x.startswith(("start ", "stop")) for x in r) or not run.process.running(),
                        timeout=40, what=f"{name}: join outcome")
        [start] = run.records_of("start") or [None]
        if start is None:
            assert run.wait(20) == 2, name
            assert startup_failure(host.log_since(mark)), name
            assert [r.path for r in host.central.requests() if session in r.path] == [join_path(session)], name
        else:
            # A token the reply did not hold would be sent on.
            token = re.search(r"token=(\S*)", start).group(1)
            assert f'"{token}"' in reply.body_bytes().decode("utf-8", "replace"), (name, start)
            run.stop()
            assert run.wait(20) == 0, name
    assert elsewhere.requests() == []


@pytest.mark.parametrize("name, reply, error", [
    # A body that ends before its declared length is a read failure, not a reply.
    ("cut inside the token", Reply(200, '{"sessionToken":"abc', length=4096), "HTTP response read failed"),
    ("token a number", Reply(200, '{"sessionToken":42}'), "signaling server did not return a session token"),
    ("token null", Reply(200, '{"sessionToken":null,"iceServers":[]}'), "signaling server did not return a session token"),
    ("no body", Reply(204, ""), "signaling server did not return a session token"),
    ("10 MiB", Reply(200, '{"sessionToken":"t","pad":"' + "x" * (10 * MIB) + '"}'), "remote signaling reply too large"),
    ("server error page", Reply(500, "<html>oops</html>", content_type="text/html"), "remote signaling HTTP 500"),
    ("informational status", Reply(199, '{"sessionToken":"t"}'), "remote signaling HTTP 199"),
    ("redirect", Reply(307, "", headers=[("Location", "/elsewhere")]), "remote signaling HTTP 307"),
    # Whether the reset reaches the reader before the bytes (or even the head)
    # do depends on timing.
    ("reset mid-body", Reply(200, GOOD_JOIN + " " * 4096, reset_after=20),
     {"HTTP request failed", "HTTP response read failed", "signaling server did not return a session token"}),
])
def test_a_join_that_gives_no_session_exits_2_with_its_reason(host, name, reply, error):
    session = host.unique()
    host.central.route("POST", join_path(session), reply)
    mark = host.mark_log()
    run = host.start(session)
    assert run.wait(40) == 2, name
    assert startup_failure(host.log_since(mark)) in ({error} if isinstance(error, str) else error), name
    assert run.records_of("start") == [], name


def test_a_refusal_text_holding_line_breaks_stays_on_its_own_log_line(host):
    session = host.unique()
    forged = "[2026-1-1 0:0:0] [remote-host] remote host started for " + session
    host.central.route("POST", join_path(session), Reply(403, '{"error":"denied\\r\\n' + forged + '\\n"}'))
    run = host.start(session)
    assert run.wait(40) == 2
    raw = host.log_path().read_bytes()
    lines = raw.split(b"\r\n")
    assert lines[-1] == b"", "the log does not end with CR LF"
    [line] = [x for x in lines if b"startup failed" in x and session.encode() in x]
    assert line.endswith(b"] [remote-host] startup failed: denied\\x0D\\x0A" + forged.encode() + b"\\x0A")
    assert b"\r" not in raw.replace(b"\r\n", b"") and b"\n" not in raw.replace(b"\r\n", b"")


def test_odd_join_replies_that_still_hold_a_token_are_read_by_their_first_key(host):
    cases = [
        ('{"sessionToken":"first","sessionToken":"second","iceServers":[]}', "token=first ice=0"),
        ('{"data":{"sessionToken":"nested"},"iceServers":{"urls":["stun:x"]}}', "token=nested ice=0"),
        ('{"iceServers":[{"urls":["stun:a",12,null,"stun:c"],"username":7},{"urls":[]},"x",'
         '{"urls":["turn:\\u0074"]}],"sessionToken":"t\\u00e9"}', "token=té ice=2 [stun:a stun:c :] [turn:t :]"),
    ]
    for reply, start in cases:
        session = host.unique()
        host.central.route("POST", join_path(session), Reply(200, reply))
        run = host.start(session)
        run.wait_record(lambda r: any(x.startswith("start ") for x in r), what="transport start")
        run.stop()
        assert run.wait() == 0, reply
        assert run.records_of("start") == ["sendScreen=1 control=0 " + start], reply


def test_every_misbehaving_pull_reply_fails_the_session_in_order_or_is_passed_over(host, elsewhere):
    elsewhere.clear_requests()
    outcomes = {}
    for name, reply in catalogue(GOOD_BATCH, BATCH_KEYS, stalls=True, redirect_to=elsewhere.http_url + "/elsewhere"):
        session = host.unique()
        host.central.route("GET", signals_path(session), reply, times=1)
        mark = host.mark_log()
        run = host.start(session)
        host.central.wait_for(signals_path(session), method="GET", timeout=30)
        # Either the session fails at once, or the next (empty) pull comes.
        wait_until(lambda: not run.process.running() or len(host.central.requests(signals_path(session), "GET")) > 1,
                   timeout=30, what=f"{name}: pull outcome")
        if run.process.running():
            run.stop()
        assert run.wait(20) == 0, name
        states = [s["state"] for s in run.states()]
        failed = [s["error"] for s in run.states() if s["state"] == "FAILED"]
        if failed:
            assert len(failed) == 1 and failed[0], (name, failed)
            assert f"[remote] {failed[0]}\n" in host.log_since(mark), name
            outcomes[name] = failed[0]
        else:
            assert states[-1] == "DISCONNECTED", (name, states)
            outcomes[name] = "passed over"
        # Only what the reply held is applied.
        assert set(applied(run)) <= {GOOD_PAYLOAD}, (name, applied(run))
    print("pull outcomes: " + "; ".join(f"{k}: {v}" for k, v in outcomes.items()))
    assert elsewhere.requests() == []
    assert outcomes["10 MiB body"] == "remote signaling reply too large"
    assert outcomes["redirect to another server"] == "remote signaling HTTP 307"
    assert outcomes["status 500 with error"] == "internal failure"


def test_the_session_goes_on_through_every_misbehaving_state_reply(host):
    session = host.unique()
    cycle = HostileCycle(catalogue('{"ok":true}', ["ok", "error"], stalls=True), Reply(200, '{"ok":true}'))
    host.central.route("POST", state_path(session), cycle)
    # Every change of state is reported, every refused report sent again.
    run = host.start(session, ["route 2 3"] + ["state 2", "sleep 300", "state 1", "sleep 300"] * 200)
    host.central.wait_for(state_path(session), method="POST", count=cycle.total, timeout=240)
    assert run.process.running(), "the session ended during the misbehaving reports"
    cycle.behave()
    reports = len(host.central.requests(state_path(session), "POST"))
    host.central.wait_for(state_path(session), method="POST", count=reports + 2, timeout=30)
    run.stop()
    assert run.wait(20) == 0
    states = run.states()
    assert states[-1]["state"] == "DISCONNECTED"
    assert "FAILED" not in [s["state"] for s in states]
    assert applied(run) == []


# Script lines of what a viewer may throw at the control channel.
JUNK = [
    "message " + "x" * 5000,                                             # oversize
    msg("KEY", 10**6, virtualKey=65536 + F24, pressed=True),             # narrows to F24
    msg("KEY", 10**6 + 1, virtualKey=-F24, pressed=True),
    msg("KEY", "10000002", virtualKey=F24, pressed=True),                # quoted sequence
    'message {"type":"KEY","sequence":1000003,"virtualKey":' + str(F24) + ',"pressed":"true"}',
    'message {"type":"KEY","sequence":1000004,"virtualKey":' + str(F24) + ',"pressed":tru',
    msg("MOUSE_WHEEL", 10**6 + 5, delta=5000),
    msg("POINTER_MOVE", 10**6 + 6, x=-1, y=0, desktopWidth=100, desktopHeight=100),
    msg("MOUSE_BUTTON", 10**6 + 7, button="X1", pressed=True),
    msg("SELECT_DISPLAY", 10**6 + 8, displayId="\\\\.\\DISPLAY99", revision=-1),
    msg("DISPLAY_HELLO", 10**6 + 9, protocol="2"),
    'message {"type":"KEY","sequence":9223372036854775808,"virtualKey":' + str(F24) + ',"pressed":true}',
    "message " + "{" * 4000,
    "message " + "\u0000\u0001not json",
    msg("KEY", 5, virtualKey=F24, pressed=True),                         # stale
]


def test_junk_from_the_viewer_injects_nothing_and_the_channel_still_works(host):
    session = host.unique()
    mark = host.mark_log()
    run = host.start(session, CONNECTED + [
        msg("KEY", 10**6 - 1, virtualKey=F24, pressed=False),
        *JUNK,
        "signal ICE " + '{"candidate":"' + "c" * 70000 + '"}',
        "mark junk-done",
        msg("KEY", 2 * 10**6, virtualKey=F24, pressed=True),
        "mark pressed",
        "sleep 500",
        msg("KEY", 2 * 10**6 + 1, virtualKey=F24, pressed=False),
        "mark released",
        "sleep 500",
    ])
    run.wait_record(lambda r: "script-end" in r, what="script end")
    run.stop()
    assert run.wait() == 0
    assert not key_down(host)
    # Every refusal was told to the viewer as an INPUT_STATUS, nothing else went out.
    assert {m["type"] for m in run.sent()} <= {"INPUT_STATUS", "DISPLAY_LAYOUT", "CAPTURE_STATUS"}
    assert run.sent("INPUT_STATUS")[-1]["error"] == ""
    [post] = [r for r in host.central.requests(signals_path(session), "POST")]
    assert len(post.body) > 70000
    # Only the three valid messages were carried out.
    assert re.search(r"input summary accepted=3 rejected=[1-9]", host.log_since(mark)), host.log_since(mark)[-1500:]


def test_a_viewer_flooding_keys_and_signals_through_the_stop_leaves_nothing_pressed(host):
    session = host.unique()
    flood = []
    for r in range(200):
        flood += [msg("KEY", r * 10 + i, virtualKey=F24, pressed=i % 2 == 0) for i in range(1, 10)]
        flood += ['signal ICE {"candidate":"c%d"}' % r, "sleep 20"]
    run = host.start(session, CONNECTED + ["mark ready"] + flood)
    run.wait_record(lambda r: "mark ready" in r, what="connected")
    host.central.wait_for(signals_path(session), method="POST", count=3)
    run.stop()
    # The agent terminates a host that is not gone 5 s after the stop.
    assert run.wait(5) == 0
    assert not key_down(host)
    assert run.states()[-1]["state"] == "DISCONNECTED"
    posted = len(host.central.requests(signals_path(session), "POST"))
    assert posted <= 200


# Pull replies that read as an empty batch or as signals to drop: the
# session goes on, so one run can take hundreds of them.
EMPTY_BATCHES = [(name, reply) for name, reply in [
    ("unterminated", Reply(200, '{"signals":[{"id":1,"kind":"ICE","payload":{"candidate":"c"}')),
    ("not JSON", Reply(200, "<html>maintenance</html>", content_type="text/html")),
    ("empty", Reply(200, "")),
    ("signals a string", Reply(200, '{"signals":"[{\\"id\\":1}]"}')),
    ("signals an object", Reply(200, '{"signals":{"id":1,"kind":"ICE","payload":{}}}')),
    ("fields of the wrong type", Reply(200, '{"signals":[{"id":"1","kind":"ICE","payload":{}},'
                                            '{"id":2,"kind":7,"payload":{}},{"id":3,"kind":"ICE","payload":"{}"},'
                                            '{"id":-4,"kind":"ICE","payload":{}},'
                                            '{"id":99999999999999999999,"kind":"ICE","payload":{}}]}')),
    ("deep arrays", Reply(200, "[" * 5000 + "]" * 4999)),
    ("deep objects", Reply(200, '{"signals":[' + "{" * 5000 + "}" * 4999 + "]}")),
    ("many without id", Reply(200, '{"signals":[' + ",".join(['{"kind":"ICE","payload":{}}'] * 2000) + "]}")),
    ("status 204", Reply(204, "")),
    ("very long header line", Reply(200, '{"signals":[]}', headers=[("X-Filler", "h" * (256 * 1024))])),
]]


def test_hundreds_of_hostile_polls_leave_handles_and_memory_flat(host):
    session = host.unique()
    rounds = 27
    cycle = HostileCycle(EMPTY_BATCHES, Reply(200, '{"signals":[]}'), rounds)
    host.central.route("GET", signals_path(session), cycle)
    burst = ["burst 40 " + line[len("message "):] for line in JUNK[:3]]
    run = host.start(session, ["state 1"] + [line for _ in range(120) for line in burst + ["sleep 400"]])
    samples = samples_over(host.prefix, IMAGE, host.central, signals_path(session), "GET", cycle, rounds)
    assert run.process.running()
    run.stop()
    assert run.wait() == 0
    assert applied(run) == []
    assert_flat(f"remote host over {cycle.total} hostile polls", samples)
