"""agent-service as a real service under Wine's service control manager, and
its command line: install, uninstall, start-up failures."""
import pytest

from agent_node import HEARTBEAT, heartbeat_reply
from support.wine import WinePrefix

NAMES = {"CLIENT": ("CorvelService", "Corvel客户机服务", "网吧客户机连接、基础诊断和受授权远程会话服务。"),
         "SERVER": ("CorvelServerService", "Corvel网吧服务器服务", "网吧服务器状态上报和安装协议预授权远程维护服务。")}


def run_agent(node, *args, timeout=60):
    p = node.prefix.run(node.agent, list(args), timeout=timeout)
    return p.popen.returncode, p.stdout, p.stderr


def instance_args(instance):
    return [] if instance == "CLIENT" else ["--instance", instance]


@pytest.fixture
def installed(node):
    """Uninstalls whatever a test installed."""
    done = []
    yield done
    for instance in done:
        run_agent(node, "--uninstall", *instance_args(instance))


@pytest.mark.parametrize("instance, config", [
    ("CLIENT", "Z:\\tmp\\elsewhere\\agent.ini"),
    ("SERVER", None),
])
def test_install_registers_the_service_of_the_instance(node, installed, instance, config):
    name, display, description = NAMES[instance]
    extra = ["--config", config] if config else []
    rc, out, _ = run_agent(node, "--install", *instance_args(instance), *extra)
    installed.append(instance)
    assert (rc, out) == (0, "Service installed.\n")
    expected_config = config or node.win_config_path(instance)
    cfg = node.probe("service-config", name)
    assert cfg["binary"] == (f'"{WinePrefix.win_path(node.agent)}" --service --instance {instance} '
                             f'--config "{expected_config}"')
    assert (cfg["display"], cfg["description"], cfg["start"], cfg["type"]) == (display, description, "2", "16")
    # A second install leaves the service as it was.
    assert run_agent(node, "--install", *instance_args(instance), "--config", "C:\\other.ini")[:2] == \
        (0, "Service installed.\n")
    assert node.probe("service-config", name)["binary"] == cfg["binary"]
    assert run_agent(node, "--uninstall", "--console", *instance_args(instance))[:2] == \
        (0, "Service uninstalled.\n")
    assert "binary" not in node.probe("service-config", name)
    assert run_agent(node, "--uninstall", *instance_args(instance))[:2] == (0, "Service uninstalled.\n")


def test_install_wins_over_uninstall(node, installed):
    rc, out, _ = run_agent(node, "--uninstall", "--install")
    installed.append("CLIENT")
    assert (rc, out) == (0, "Service installed.\n")
    assert "binary" in node.probe("service-config", "CorvelService")


@pytest.mark.parametrize("instance, host_mode", [("CLIENT", "obey"), ("SERVER", "ignore")])
def test_service_heartbeats_serves_its_pipe_runs_the_host_and_stops_cleanly(node, installed, instance, host_mode):
    name = NAMES[instance][0]
    server = instance == "SERVER"
    session = f"svc-{instance.lower()}"
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3, session=session))
    keys = {"node_role": "SERVER", "device_credential": "dc-svc"} if server else {}
    node.write_config(instance=instance, remote_mode=host_mode, **keys)
    mark = node.mark_log(server)
    assert run_agent(node, "--install", *instance_args(instance))[0] == 0
    installed.append(instance)
    started = node.probe("service-start", name)
    assert (started["state"], started["accepted"]) == ("4", "5"), started      # RUNNING, stop + shutdown
    node.wait_heartbeats(1)
    [host] = node.wait_host("start")
    assert host.command_line == node.expected_host_command_line(session.replace("_", ""), instance)
    assert f'"nodeRole":"{instance}"' in node.wait_status('"ONLINE"', instance=instance)
    log = node.wait_log("remote host selected interactive session ", mark, server=server)
    assert "remote host token elevated=" in log

    waiter = node.prefix.start(node.probe_exe, ["wait-exit", str(host.pid), "60000"])
    stopped = node.probe("service-stop", name)
    assert (stopped["state"], stopped["exit"], stopped["process"]) == ("1", "0", "ended"), stopped
    assert waiter.wait(60) == 0
    if host_mode == "obey":
        assert [r.pid for r in node.host_events("stopped")] == [host.pid]
        assert "exit=0" in waiter.stdout
    else:
        assert node.host_events("stopped") == [] and "exit=3" in waiter.stdout
    assert "service worker stopped" in node.log_since(mark, server)
    assert node.pipe("STATUS", instance=instance)[0] == 1


def test_a_service_with_an_incomplete_configuration_stops_with_a_service_error(node, installed):
    node.write_config(store_code=None)
    mark = node.mark_log()
    assert run_agent(node, "--install")[0] == 0
    installed.append("CLIENT")
    started = node.probe("service-start", "CorvelService")
    assert (started["state"], started["exit"]) == ("1", "1066"), started
    assert "[service] startup failed: agent.ini is missing required values" in node.log_since(mark)


@pytest.mark.parametrize("args, rc, stderr", [
    (["--console", "--instance", "cashier"], 1, "Startup failed: instance must be CLIENT or SERVER\n"),
    (["--console", "--instance", " server"], 1, "Startup failed: instance must be CLIENT or SERVER\n"),
    (["--instance", "--console"], 1, "Startup failed: instance must be CLIENT or SERVER\n"),
    (["--console", "--config", "C:\\nowhere\\agent.ini"], 1, "Startup failed: agent.ini is missing required values\n"),
    ([], 1, "Start with --console for development or --install as administrator.\n"),
])
def test_start_up_failures_are_reported_on_standard_error(node, args, rc, stderr):
    assert run_agent(node, *args)[0::2] == (rc, stderr)


@pytest.mark.parametrize("keys, discovery", [
    ({"device_credential": "dc-l", "lan_enrollment_enabled": "true"}, True),
    ({"device_credential": "dc-l", "lan_enrollment_enabled": "True"}, False),
    ({"agent_key": "ak-l", "lan_enrollment_enabled": "true"}, False),
])
def test_console_ctrl_c_stops_the_worker_and_everything_it_started(node, keys, discovery):
    session = node.unique("ctrl-c")
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3, session=session))
    node.write_config(instance="SERVER", **{"node_role": "SERVER", "agent_key": None, **keys})
    mark = node.mark_log(server=True)
    node.start(instance="SERVER")
    [host] = node.wait_host("start")
    if discovery:
        node.wait_log("[enrollment] 本店部署发现已启动", mark, server=True)
    assert node.interrupt() == 0
    log = node.log_since(mark, server=True)
    assert "service worker stopped" in log
    assert ("[enrollment] 本店部署发现已启动" in log) == discovery
    assert [r.pid for r in node.host_events("stopped")] == [host.pid]


def test_a_service_stop_is_not_held_up_by_processes_holding_both_pipe_names(node, installed):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    with node.probe_holding("squat", r"\\.\pipe\Corvel.Control"), \
            node.probe_holding("squat", r"\\.\pipe\Corvel.Status"):
        mark = node.mark_log()
        assert run_agent(node, "--install")[0] == 0
        installed.append("CLIENT")
        assert node.probe("service-start", "CorvelService")["state"] == "4"
        node.wait_log("status pipe create failed, win32=", mark)
        node.wait_heartbeats(1)
        stopped = node.probe("service-stop", "CorvelService")
        assert (stopped["state"], stopped["exit"], stopped["process"]) == ("1", "0", "ended"), stopped
        assert "service worker stopped" in node.log_since(mark)
