"""The command line of update-coordinator.exe: roles, modes, exit codes and
the texts on the standard streams."""
import pytest

from updater_node import CONFIG_WIN, PLAN


@pytest.mark.parametrize("args", [["--instance"], ["--instance", "admin"], ["--instance", "CLIENTS"]])
def test_unknown_role_is_refused(node, args):
    node.standard_config()
    p = node.run(*args, "--once", "--config", CONFIG_WIN)
    assert p.wait() == 1
    assert p.stderr == "Updater startup failed: instance must be CLIENT or SERVER\n"
    assert node.central.requests() == []


def test_role_word_in_any_case_with_spaces_selects_server(node):
    node.write_config({"server_url": node.central.https_url}, {})
    p = node.run("--instance", " Server ", "--once", "--config", CONFIG_WIN)
    assert p.wait() == 0, p.stderr
    assert "[updater] node credential is not available" in node.server_log()
    assert node.log() == ""


@pytest.mark.parametrize("role, file_name", [("CLIENT", "agent.ini"), ("SERVER", "server-agent.ini")])
def test_default_configuration_file_of_the_role(node, role, file_name):
    default = node.prefix.programdata / "Corvel" / file_name
    node.write_config({"server_url": node.central.https_url}, {"client_session_token": role}, path=default)
    try:
        p = node.run("--instance", role, "--once")
        assert p.wait() == 0, p.stderr
        assert node.central.requests(path=PLAN)[0].header("Authorization") == f"Client {role}"
    finally:
        default.unlink()


def test_missing_server_url(node):
    node.write_config({}, {"device_credential": "d"})
    p = node.once()
    assert p.wait() == 1
    assert p.stderr == "Updater startup failed: server_url is missing\n"
    assert p.stdout == ""


def test_once_wins_over_console(node):
    node.standard_config()
    p = node.run("--console", "--once", "--config", CONFIG_WIN)
    assert p.wait() == 0, p.stderr
    assert p.stdout == ""
    assert len(node.central.requests(path=PLAN)) == 1


def test_console_prints_its_banner_and_checks_at_once(node):
    node.standard_config()
    p = node.prefix.start(node.coordinator, ["--console", "--config", CONFIG_WIN])
    try:
        node.central.wait_for(path=PLAN, timeout=30)
        assert p.running()
        assert p.stdout == "Corvel update coordinator started. Press Ctrl+C to stop.\n"
    finally:
        p.kill()
    assert "[updater] update coordinator started for CLIENT" in node.log()


def test_console_without_server_url_fails_before_the_banner(node):
    node.write_config({}, {})
    p = node.run("--console", "--config", CONFIG_WIN)
    assert p.wait() == 1
    assert p.stdout == ""
    assert p.stderr == "Updater startup failed: server_url is missing\n"


def test_without_a_mode_the_dispatcher_fails_silently(node):
    node.standard_config()
    p = node.run("--config", CONFIG_WIN)
    assert p.wait() == 1
    assert p.stdout == "" and p.stderr == ""
    assert node.central.requests() == []
