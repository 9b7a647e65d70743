"""Remote host lifetime as the stand-in remote host records it: launch for an
announced session, keep, stop through the stop event, terminate, relaunch."""
import re
import time

import pytest

from agent_node import HEARTBEAT, heartbeat_reply
from fakes.central import routes_remote
from fakes.central.server import Reply
from support.wine import WinePrefix, exe, wait_until

ENDS = "/api/agent/remote-sessions/"


def join_path(session):
    return f"/api/agent/remote-sessions/{session}/join"


def state_path(session):
    return f"/api/remote-sessions/{session}/connection-state"


def announce(node, session, next_seconds=3):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(next_seconds, session=session))


def use_real_host(node):
    """The real remote host (its test variant, whose viewer side stays
    silent) in place of the stand-in, with the remote endpoints answered."""
    routes_remote.install_defaults(node.central)
    node.write_config(remote_host_path=WinePrefix.win_path(exe("corvel-remote-host-scripted")))


def disconnected(node, session):
    return [r for r in node.central.requests(state_path(session), "POST") if b'"DISCONNECTED"' in r.body]


def test_the_real_host_is_launched_once_for_an_announced_session_and_stopped_when_it_is_gone(node):
    announce(node, "launch-1")
    use_real_host(node)
    mark = node.mark_log()
    node.start()
    [join] = node.central.wait_for(join_path("launch-1"), method="POST", timeout=40)
    assert join.body == b'{"deviceId":"dev-S01-12"}' and join.header("X-Agent-Key") == "agent-key-1"
    node.next_heartbeats(3)
    assert len(node.central.requests(join_path("launch-1"))) == 1
    assert disconnected(node, "launch-1") == []
    assert '"remoteActive":true,"remoteAuthorized":true,"announcedRemoteSessionId":"launch-1",' \
           '"remoteSessionId":"launch-1"' in node.status()
    announce(node, None)
    node.wait_log("remote host stopped for launch-1", mark)
    assert '"remoteActive":false,"remoteAuthorized":false,"announcedRemoteSessionId":"","remoteSessionId":""' \
           in node.wait_status('"remoteActive":false')
    assert len(disconnected(node, "launch-1")) == 1
    log = node.log_since(mark)
    assert "remote host launched for launch-1" in log
    assert "remote host started for launch-1" in log
    assert "terminated" not in log


def test_another_session_replaces_the_running_one(node):
    announce(node, "swap-a")
    use_real_host(node)
    mark = node.mark_log()
    node.start()
    node.central.wait_for(join_path("swap-a"), method="POST", timeout=40)
    node.next_heartbeats(1)
    announce(node, "swap-b")
    node.central.wait_for(join_path("swap-b"), method="POST", timeout=40)
    assert len(disconnected(node, "swap-a")) == 1
    log = node.wait_log("remote host started for swap-b", mark)
    assert log.index("remote host stopped for swap-a") < log.index("remote host started for swap-b")
    assert '"remoteSessionId":"swap-b"' in node.wait_status('"remoteSessionId":"swap-b"')


@pytest.mark.parametrize("session", ["abc_123-x", "a" * 97])
def test_an_id_the_host_would_not_serve_is_never_launched(node, session):
    # The host would join the reduced id; ids cut to 96 would share a stop event.
    announce(node, session)
    node.write_config()
    mark = node.mark_log()
    node.start()
    node.next_heartbeats(3)
    assert node.host_records() == []
    assert node.log_since(mark).count("remote session id was rejected") == 1
    assert f'"remoteActive":false,"remoteAuthorized":true,"announcedRemoteSessionId":"{session}"' in node.status()


def test_a_host_that_ignores_the_stop_event_is_terminated_with_exit_code_3(node):
    announce(node, "ignore-1")
    node.write_config(remote_mode="ignore")
    mark = node.mark_log()
    node.start()
    [start] = node.wait_host("start")
    waiter = node.prefix.start(node.probe_exe, ["wait-exit", str(start.pid), "60000"])
    announce(node, None)
    stop_sent = node.next_heartbeats(1)[-1].time
    assert waiter.wait(90) == 0
    ended = time.monotonic()
    assert "result=exited\nexit=3" in waiter.stdout
    assert ended - stop_sent >= 4.5
    node.wait_log("remote host did not stop in time and was terminated", mark)
    assert node.host_events("stopped") == []


def test_a_host_that_exits_by_itself_is_relaunched_at_most_every_5_seconds(node):
    announce(node, "exits-1")
    node.write_config(remote_mode="exit")
    node.start()
    starts = node.wait_host("start", count=3, timeout=40)
    gaps = [b.tick - a.tick for a, b in zip(starts, starts[1:])]
    assert all(gap >= 4950 for gap in gaps), gaps
    assert all(s.command_line == node.expected_host_command_line("exits-1") for s in starts)


def test_a_session_the_user_stopped_is_never_relaunched(node):
    node.central.route("POST", ENDS + "user-a/end", Reply(200, '{"ok":true}'))
    announce(node, "user-a")
    node.write_config()
    node.start()
    [a] = node.wait_host("start")
    assert node.command("STOP_REMOTE") == '{"ok":true,"remoteActive":false}'
    assert node.host_events("stopped")[0].pid == a.pid
    [end] = node.central.requests(ENDS + "user-a/end")
    assert end.body == b'{"deviceId":"dev-S01-12"}' and end.header("X-Agent-Key") == "agent-key-1"
    node.next_heartbeats(3)
    assert len(node.host_events("start")) == 1
    assert '"remoteActive":false,"remoteAuthorized":true,"announcedRemoteSessionId":"user-a",' \
           '"remoteSessionId":""' in node.status()
    # Another session lifts the local stop; the stopped one may then come back.
    announce(node, "user-b")
    assert node.wait_host("start", count=2)[1].command_line.endswith('--session "user-b"')
    announce(node, "user-a")
    assert node.wait_host("start", count=3)[2].command_line.endswith('--session "user-a"')
    # A heartbeat without any session forgets a local stop too.
    node.command("STOP_REMOTE")
    announce(node, None)
    node.wait_status('"announcedRemoteSessionId":""')
    announce(node, "user-a")
    assert node.wait_host("start", count=4)[3].command_line.endswith('--session "user-a"')


@pytest.mark.parametrize("end_reply, reply", [
    (Reply(200, "{}"), '{"ok":true,"remoteActive":false}'),
    (Reply(503, ""), '{"ok":false,"localStopped":true,"error":"server rejected remote end"}'),
    (Reply(409, '{"error":"会话已结束"}'), '{"ok":false,"localStopped":true,"error":"会话已结束"}'),
    # Past what the tray reads: cut to 255 bytes, 85 characters.
    (Reply(409, '{"error":"' + "会" * 3000 + '"}'), '{"ok":false,"localStopped":true,"error":"' + "会" * 85 + '"}'),
])
def test_stop_without_a_running_host_still_marks_and_reports_the_announced_session(node, end_reply, reply):
    node.central.route("POST", ENDS + "nohost-1/end", end_reply)
    announce(node, "nohost-1")
    node.write_config(remote_host_path="C:\\missing\\corvel-remote-host.exe")
    mark = node.mark_log()
    node.start()
    node.wait_log("remote host executable not found: C:\\missing\\corvel-remote-host.exe", mark)
    assert node.command("STOP_REMOTE") == reply
    assert len(node.central.requests(ENDS + "nohost-1/end")) == 1
    log = node.log_since(mark)
    assert "remote session stopped by local user" in log
    assert ("remote session ended by local user and synchronized to center" in log) == (end_reply.status == 200)


def test_an_id_without_a_usable_character_is_rejected(node):
    announce(node, "__.__")
    node.write_config()
    mark = node.mark_log()
    node.start()
    node.next_heartbeats(2)
    assert node.log_since(mark).count("remote session id was rejected") >= 2
    assert node.host_records() == []
    assert '"remoteActive":false,"remoteAuthorized":true,"announcedRemoteSessionId":"__.__"' in node.status()


def test_a_host_that_ignores_the_stop_event_is_terminated_by_a_local_stop(node):
    session = node.unique("local-ignore")
    node.central.route("POST", ENDS + f"{session}/end", Reply(200, '{"ok":true}'))
    announce(node, session)
    node.write_config(remote_mode="ignore")
    mark = node.mark_log()
    node.start()
    [start] = node.wait_host("start")
    waiter = node.prefix.start(node.probe_exe, ["wait-exit", str(start.pid), "60000"])
    sent = time.monotonic()
    assert node.command("STOP_REMOTE") == '{"ok":true,"remoteActive":false}'
    assert time.monotonic() - sent >= 4.5, "terminated before the stop wait ran out"
    assert waiter.wait(60) == 0 and "result=exited\nexit=3" in waiter.stdout
    assert len(node.central.requests(ENDS + f"{session}/end")) == 1
    # STATUS waits while the stop holds the state, and is answered right after.
    assert '"remoteActive":false' in node.status()
    node.wait_log("remote host did not stop in time and was terminated", mark)
    assert node.host_events("stopped") == []


def test_a_host_path_that_is_not_a_program_fails_to_launch_and_is_retried_after_5_seconds(node):
    not_a_program = node.prefix.programdata / "Corvel" / "not-a-program.exe"
    not_a_program.parent.mkdir(parents=True, exist_ok=True)
    not_a_program.write_text("just text\r\n")
    announce(node, node.unique("bad-exe"))
    node.write_config(remote_host_path=r"C:\ProgramData\Corvel\not-a-program.exe")
    mark = node.mark_log()
    node.start()
    failure = re.compile(r"failed to launch remote host, Windows error ([1-9][0-9]*)\n")

    def failures():
        return len(failure.findall(node.log_since(mark)))
    wait_until(lambda: failures() >= 1, timeout=30, what="a launch failure")
    first = time.monotonic()
    wait_until(lambda: failures() >= 2, timeout=30, what="a second launch failure")
    assert time.monotonic() - first >= 4.5
    assert len(node.heartbeats()) >= 3, "heartbeats go on between two launch attempts"
    assert node.host_records() == []
    assert '"remoteActive":false' in node.status()
