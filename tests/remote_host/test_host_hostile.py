"""The remote host against a misbehaving central service and viewer: replies
cut short, not JSON, of the wrong shape, huge, reset or stalled, odd statuses
and redirects; control messages and signals that are oversize, malformed, out
of order or late. The host ends only as its session rules say, logs why,
sends and injects nothing it was not asked to, and holds its handles and
memory flat over hundreds of polls."""
import json
import re

import pytest

from fakes.central import routes_remote_hostile as hostile
from fakes.central.server import Reply
from host_node import join_path, signals_path, state_path
from support.wine import exe, wait_until

F24 = 135  # a key nothing on the test desktop reacts to
CONNECTED = ["state 2", "await-frames 1"]


def msg(type_, sequence=None, **fields) -> str:
    m = {"type": type_}
    if sequence is not None:
        m["sequence"] = sequence
    m.update(fields)
    return json.dumps(m, ensure_ascii=False, separators=(",", ":"))


def key_down(host, vk=F24) -> bool:
    return "down=1" in host.prefix.run(exe("remote-key-state"), [str(vk)]).stdout


def stats(host) -> tuple[int, int]:
    out = host.prefix.run(exe("process-stats"), ["corvel-remote-host-scripted.exe"]).stdout
    m = re.search(r"handles=(\d+) private=(\d+)", out)
    assert m, out
    return int(m.group(1)), int(m.group(2))


def run_against(host, method, path_of, reply, exit_code):
    """One run whose endpoint path_of(session) answers with reply; returns
    the run and the log it wrote once it ended with exit_code."""
    session = host.unique()
    host.central.route(method, path_of(session), reply)
    mark = host.mark_log()
    run = host.start(session)
    assert run.wait(40) == exit_code
    return run, host.log_since(mark)


def startup_failure(log: str) -> str:
    m = re.search(r"\[remote-host\] startup failed: (.+)\n", log)
    assert m, log[-2000:]
    return m.group(1)


@pytest.mark.parametrize("name, reply, error", [
    *[(n, r, "signaling server did not return a session token") for n, r in hostile.JOIN_WITHOUT_TOKEN.items()],
    ("10 MiB", hostile.huge('{"sessionToken":"t","pad":"'), "remote signaling reply too large"),
    ("reset mid-body", hostile.reset_mid_body('{"sessionToken":"t","iceServers":[{"urls":['), None),
    ("cut short inside the token", hostile.cut_short('{"sessionToken":"t'), None),
    ("stalls past the time-out", hostile.stall('{"sessionToken":"t"}', 6), None),
    ("redirect to a missing page", hostile.redirect("/nowhere"), None),
    ("server error page", Reply(500, "<html>oops</html>", content_type="text/html"), "remote signaling HTTP 500"),
    ("informational status", Reply(199, '{"sessionToken":"t"}'), "remote signaling HTTP 199"),
])
def test_a_join_that_gives_no_session_exits_2_with_its_reason(host, name, reply, error):
    run, log = run_against(host, "POST", join_path, reply, 2)
    session = run.session
    text = startup_failure(log)
    if error is not None:
        assert text == error, name
    assert run.records_of("start") == [], name
    # Without a session token nothing else is asked of the service.
    assert [r.path for r in host.central.requests()] in ([join_path(session)], [join_path(session), "/nowhere"]), name


def test_odd_join_replies_that_still_hold_a_token_are_read_by_their_first_key(host):
    cases = [
        ('{"sessionToken":"first","sessionToken":"second","iceServers":[]}', "token=first ice=0"),
        ('{"data":{"sessionToken":"nested"},"iceServers":{"urls":["stun:x"]}}', "token=nested ice=0"),
        ('{"iceServers":[{"urls":["stun:a",12,null,"stun:c"],"username":7},{"urls":[]},"x",'
         '{"urls":["turn:\\u0074"]}],"sessionToken":"t\\u00e9"}', "token=té ice=2 [stun:a stun:c :] [turn:t :]"),
        # Cut short after the token: read as far as it came.
        (hostile.cut_short('{"sessionToken":"cut","iceServers":[{"urls":["stun:a"]}'), "token=cut ice=0"),
        (hostile.long_header('{"sessionToken":"long"}'), "token=long ice=0"),
    ]
    for reply, start in cases:
        session = host.unique()
        host.central.route("POST", join_path(session), reply if isinstance(reply, Reply) else Reply(200, reply))
        run = host.start(session)
        run.wait_record(lambda r: any(x.startswith("start ") for x in r), what="transport start")
        run.stop()
        assert run.wait() == 0, reply
        assert run.records_of("start") == ["sendScreen=1 control=0 " + start], reply


@pytest.mark.parametrize("name, reply, error", [
    ("10 MiB", hostile.huge('{"signals":[{"id":1,"kind":"ICE","payload":{"p":"'), "remote signaling reply too large"),
    ("reset mid-body", hostile.reset_mid_body('{"signals":[{"id":1,"kind":"ICE","payload":{'), None),
    ("redirect to a missing page", hostile.redirect("/nowhere"), "not found"),
    ("not modified", Reply(304, ""), "remote signaling HTTP 304"),
    ("gateway page", Reply(502, "<html>bad gateway</html>", content_type="text/html"), "remote signaling HTTP 502"),
])
def test_a_pull_that_fails_ends_the_session_with_a_failed_report(host, name, reply, error):
    run, log = run_against(host, "GET", signals_path, reply, 0)
    failed = [s for s in run.states() if s["state"] == "FAILED"]
    assert len(failed) == 1, name
    text = failed[0]["error"]
    assert text and (error is None or text == error), name
    assert f"[remote] {text}\n" in log, name
    assert not [r for r in run.records() if r.startswith("apply ")], name


def test_a_redirected_pull_is_followed_on_the_same_service(host):
    session = host.unique()
    host.central.route("GET", signals_path(session), hostile.redirect("/moved/signals"))
    host.central.route("GET", "/moved/signals", Reply(200, '{"signals":[{"id":4,"kind":"ICE","payload":{"c":1}}]}'))
    run = host.start(session, ["await-apply ICE"])
    run.wait_record(lambda r: "script-end" in r, what="script end")
    run.stop()
    assert run.wait() == 0
    assert run.records_of("apply") == ['ICE {"c":1}']
    moved = host.central.requests("/moved/signals")
    assert moved and all(r.header("X-Remote-Token") == "dev-remote-token" for r in moved)


@pytest.mark.parametrize("name, reply", [
    ("reset mid-body", hostile.reset_mid_body('{"ok":')),
    ("stalls past the time-out", hostile.stall('{"ok":true}', 5)),
    ("10 MiB", hostile.huge('{"ok":true,"pad":"')),
    ("server error page", Reply(500, "<html>oops</html>", content_type="text/html")),
])
def test_a_failing_state_report_leaves_the_session_running(host, name, reply):
    session = host.unique()
    host.central.route("POST", state_path(session), reply, times=1)
    run = host.start(session)
    host.central.wait_for(state_path(session), method="POST", count=2, timeout=30)
    pulled = len(host.central.requests(signals_path(session), "GET"))
    host.central.wait_for(signals_path(session), method="GET", count=pulled + 2)
    run.stop()
    assert run.wait() == 0, name
    states = run.states()
    assert [s["state"] for s in states] == ["CONNECTING", "CONNECTING", "DISCONNECTED"], name
    assert states[1]["error"], name


# What a viewer may throw at the control channel; none of it is valid input.
JUNK_MESSAGES = [
    "x" * 5000,                                                          # oversize
    msg("KEY", 10**6, virtualKey=65536 + F24, pressed=True),             # narrows to F24
    msg("KEY", 10**6 + 1, virtualKey=-F24, pressed=True),
    msg("KEY", "10000002", virtualKey=F24, pressed=True),                # quoted sequence
    '{"type":"KEY","sequence":1000003,"virtualKey":' + str(F24) + ',"pressed":"true"}',
    '{"type":"KEY","sequence":1000004,"virtualKey":' + str(F24) + ',"pressed":tru',
    msg("MOUSE_WHEEL", 10**6 + 5, delta=5000),
    msg("POINTER_MOVE", 10**6 + 6, x=-1, y=0, desktopWidth=100, desktopHeight=100),
    msg("MOUSE_BUTTON", 10**6 + 7, button="X1", pressed=True),
    msg("SELECT_DISPLAY", 10**6 + 8, displayId="\\\\.\\DISPLAY99", revision=-1),
    msg("DISPLAY_HELLO", 10**6 + 9, protocol="2"),
    '{"type":"KEY","sequence":9223372036854775808,"virtualKey":' + str(F24) + ',"pressed":true}',
    "{" * 4000,
    "\u0000\u0001not json",
    msg("KEY", 5, virtualKey=F24, pressed=True),                         # stale
]


def test_junk_from_the_viewer_injects_nothing_and_the_channel_still_works(host):
    session = host.unique()
    mark = host.mark_log()
    run = host.start(session, CONNECTED + [
        "message " + msg("KEY", 10**6 - 1, virtualKey=F24, pressed=False),
        *["message " + m for m in JUNK_MESSAGES],
        "signal ICE " + '{"candidate":"' + "c" * 70000 + '"}',
        "mark junk-done",
        "message " + msg("KEY", 2 * 10**6, virtualKey=F24, pressed=True),
        "mark pressed",
        "sleep 500",
        "message " + msg("KEY", 2 * 10**6 + 1, virtualKey=F24, pressed=False),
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
        flood += ["message " + msg("KEY", r * 10 + i, virtualKey=F24, pressed=i % 2 == 0) for i in range(1, 10)]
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


def test_hundreds_of_hostile_polls_leave_handles_and_memory_flat(host):
    session = host.unique()
    rotation = hostile.Rotation(hostile.EMPTY_BATCHES)
    host.central.route("GET", signals_path(session), rotation)
    burst = ["burst 40 " + m.replace("#", "") for m in JUNK_MESSAGES[:3]]
    script = ["state 1"] + [line for _ in range(120) for line in burst + ["sleep 400"]]
    run = host.start(session, script)
    wait_until(lambda: rotation.count >= 20, timeout=60, what="20 pulls")
    samples = [stats(host)]
    for target in (120, 220, 320):
        wait_until(lambda: rotation.count >= target, timeout=120, what=f"{target} pulls")
        samples.append(stats(host))
    print(f"remote host over {rotation.count} hostile polls: start handles={samples[0][0]} "
          f"private={samples[0][1]}, end handles={samples[-1][0]} private={samples[-1][1]}")
    assert run.process.running()
    run.stop()
    assert run.wait() == 0
    handles = [h for h, _ in samples]
    private = [p for _, p in samples]
    # Steady growth: up in every stretch and by more than noise overall.
    assert not (all(b > a for a, b in zip(handles, handles[1:])) and handles[-1] - handles[0] > 30), samples
    assert not (all(b > a for a, b in zip(private, private[1:])) and private[-1] - private[0] > 4 * hostile.MIB), \
        samples
    assert not [r for r in run.records() if r.startswith("apply ")]
