"""corvel-remote-host from the agent's side: its command line and exit codes,
the [agent] values it needs, one host per session, the join it makes and the
orderly end when the stop event is set."""
import pytest

from host_node import CONFIG, body, join_path, state_path
from support.wine import exe

USAGE = "startup failed: use --agent --config <path> --session <id>"
INVALID = "startup failed: remote session id is invalid"


@pytest.mark.parametrize("args, line", [
    ([], USAGE),
    (["--agent", "--config", CONFIG], USAGE),
    (["--config", CONFIG, "--session", "s-1"], USAGE),
    (["--agent", "--session", "s-1"], USAGE),
    (["--agent", "--config", CONFIG, "--session", ""], INVALID),
    (["--agent", "--config", CONFIG, "--session", "a" * 97], INVALID),
    (["--agent", "--config", CONFIG, "--session", "a b"], INVALID),
    (["--agent", "--config", CONFIG, "--session", "sé"], INVALID),
    (["--agent", "--config", CONFIG, "--session", "a#b"], INVALID),
    (["--agent", "--config", CONFIG, "--session", "abc_123"], INVALID),
    # --config takes "true": the next argument is a switch.
    (["--agent", "--config", "--session", "abc"], "startup failed: agent.ini is missing remote host values"),
])
def test_bad_command_lines_exit_2_before_any_request(host, args, line):
    mark = host.mark_log()
    run = host.start("unused", args=args)
    assert run.wait() == 2
    assert f"[remote-host] {line}\n" in host.log_since(mark)
    assert host.central.requests() == []


@pytest.mark.parametrize("keys", [
    {"server_url": None},
    {"store_code": ""},
    {"machine_no": None},
    {"agent_key": None},
])
def test_missing_agent_values_exit_2(host, keys):
    host.write_config(**keys)
    mark = host.mark_log()
    run = host.start(host.unique())
    assert run.wait() == 2
    assert "startup failed: agent.ini is missing remote host values" in host.log_since(mark)
    assert host.central.requests() == []


@pytest.mark.parametrize("keys, header, value", [
    ({"device_credential": "dc-1", "client_session_token": "cs-1"}, "Authorization", "Device dc-1"),
    ({"client_session_token": "cs-1"}, "Authorization", "Client cs-1"),
    ({"agent_key": "Device"}, "X-Agent-Key", "Device"),
    ({"agent_key": "client cs"}, "X-Agent-Key", "client cs"),
])
def test_join_carries_the_credential_in_its_header(host, keys, header, value):
    host.write_config(**keys)
    session = host.unique()
    run = host.start(session)
    [join] = host.central.wait_for(join_path(session), method="POST")
    run.stop()
    assert run.wait() == 0
    assert join.header(header) == value
    other = "X-Agent-Key" if header == "Authorization" else "Authorization"
    assert join.header(other) is None
    # The session calls carry only the join's token.
    for r in host.central.requests():
        if r.path != join.path:
            assert r.header("X-Remote-Token") == "dev-remote-token"
            assert r.header("Authorization") is None and r.header("X-Agent-Key") is None


def test_device_id_falls_back_to_store_machine_and_computer_name(host):
    host.write_config(device_instance_id=None)
    name = host.prefix.run(host.probe, ["computer-name", "-"]).stdout.strip().partition("=")[2]
    session = host.unique()
    run = host.start(session)
    [join] = host.central.wait_for(join_path(session), method="POST")
    run.stop()
    assert run.wait() == 0
    assert body(join) == '{"deviceId":"S1-07-' + name + '"}'


def test_a_run_ends_in_order_when_the_stop_event_is_set(host):
    session = "A-" + "z" * 94  # the longest id served
    mark = host.mark_log()
    run = host.start(session, ["state 2", "route 1 1", "await-send DISPLAY_LAYOUT"])
    [join] = host.central.wait_for(join_path(session), method="POST")
    assert body(join) == '{"deviceId":"dev-S1-07"}'
    assert join.header("X-Agent-Key") == "agent-key-1"
    host.central.wait_for(state_path(session), method="POST", count=2)

    # A second host for the same session does not start; the first runs on.
    second = host.start(session)
    assert second.wait() == 2
    assert "startup failed: remote stop event could not be created" in host.log_since(mark)
    assert run.process.running()

    run.stop()
    assert run.wait() == 0
    states = run.states()
    assert [s["state"] for s in states] == ["CONNECTING", "CONNECTED", "DISCONNECTED"]
    assert states[-1] == {"state": "DISCONNECTED", "connectionType": "DIRECT", "transportProtocol": "UDP",
                          "error": ""}
    log = host.log_since(mark)
    for line in (f"remote host started for {session}", "build=20261009-R19 session=",
                 "input summary accepted=0 rejected=0", f"remote host stopped for {session}"):
        assert line in log
    assert log.index("input summary") < log.index("remote host stopped for")
    assert run.records()[-1] == "stop"


def test_server_role_logs_to_the_day_files_and_only_exactly_server(host):
    for role, server in (("SERVER", True), ("server", False)):
        host.write_config(node_role=role)
        session = host.unique()
        marks = (host.mark_log(), host.mark_log(server=True))
        run = host.start(session)
        host.central.wait_for(state_path(session), method="POST")
        run.stop()
        assert run.wait() == 0
        line = f"remote host stopped for {session}"
        assert (line in host.log_since(marks[1], server=True)) == server
        assert (line in host.log_since(marks[0])) == (not server)


def test_the_program_itself_shares_the_entry(host):
    # The program the agent normally runs, with whatever transport it links.
    mark = host.mark_log()
    run = host.prefix.run(exe("corvel-remote-host"), ["--agent", "--config", CONFIG, "--session", "a#b"])
    assert run.popen.returncode == 2
    assert f"[remote-host] {INVALID}\n" in host.log_since(mark)
