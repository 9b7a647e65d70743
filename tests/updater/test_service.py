"""update-coordinator.exe as a service of its role: install, uninstall,
start, stop, and a start failure as the service manager sees them."""
import pytest

from fakes.central.server import Reply
from support.wine import WinePrefix
from updater_node import CONFIG_WIN, PLAN, patch_plan, state_path

RUNNING, STOPPED = "4", "1"
NAMES = {
    "CLIENT": ("CorvelClientUpdateService", "Corvel客户机更新协调服务"),
    "SERVER": ("CorvelServerUpdateService", "Corvel网吧服务器更新协调服务"),
}
DESCRIPTION = "负责Corvel签名版本和应急补丁的检查、校验、隔离执行与结果上报。"


@pytest.fixture
def clean(node):
    yield node
    for role in NAMES:
        node.run("--instance", role, "--uninstall").wait()


@pytest.mark.parametrize("role", ["CLIENT", "SERVER"])
def test_install_names_command_line_and_uninstall(clean, role):
    node = clean
    name, display = NAMES[role]
    p = node.run("--instance", role, "--install", "--config", CONFIG_WIN)
    assert p.wait() == 0 and p.stdout == "" and p.stderr == ""
    config = node.probe_values("config", name)
    assert config["display"] == display
    assert config["binary"] == (f'"{WinePrefix.win_path(node.coordinator)}" --service --instance {role} '
                                f'--config "{CONFIG_WIN}"')
    assert config["type"] == "16"            # own process
    assert config["start"] == "2"            # automatic
    assert config["error_control"] == "1"    # normal
    assert config["description"] == DESCRIPTION
    assert config["account"] == "LocalSystem"
    # Wine refuses the delayed automatic start setting with 124 and cannot
    # read it back either; on Windows the flag reads 1. Either way the install
    # goes on past it: the description above is set after that call.
    assert config.get("delayed") == "1" or config.get("delayed_error") == "124"

    other_name = NAMES["SERVER" if role == "CLIENT" else "CLIENT"][0]
    assert node.probe_values("config", other_name).get("open_error") == "1060"

    # A second install keeps the first command line.
    assert node.run("--instance", role, "--install", "--config", r"C:\elsewhere.ini").wait() == 0
    assert node.probe_values("config", name)["binary"] == config["binary"]

    assert node.run("--instance", role, "--uninstall").wait() == 0
    assert node.probe_values("config", name).get("open_error") == "1060"
    assert node.run("--instance", role, "--uninstall").wait() == 0, "nothing to remove is no error"


def test_install_wins_over_uninstall(clean):
    node = clean
    assert node.run("--install", "--uninstall", "--config", CONFIG_WIN).wait() == 0
    assert "display" in node.probe_values("config", NAMES["CLIENT"][0])


def test_service_runs_the_loop_and_stops_on_request(clean):
    node = clean
    node.standard_config()
    name = NAMES["CLIENT"][0]
    assert node.run("--install", "--config", CONFIG_WIN).wait() == 0
    assert node.probe_run("start", name).wait() == 0
    assert node.probe_values("wait", name, RUNNING, "20000")["state"] == RUNNING
    node.central.wait_for(path=PLAN, timeout=30)
    # Made at the start, though the plan names no package.
    for folder in ("staging", "completed"):
        assert (node.updates() / folder).is_dir(), folder
    assert node.probe_run("stop", name).wait() == 0
    status = node.probe_values("wait", name, STOPPED, "20000")
    assert (status["state"], status["exit"]) == (STOPPED, "0")
    log = node.log()
    assert "[updater] update coordinator started for CLIENT" in log
    assert "[updater] update coordinator stopped" in log


def test_start_failure_is_logged_and_reported_as_service_specific_error(clean):
    node = clean
    node.write_config({}, {"device_credential": "d"})
    name = NAMES["SERVER"][0]
    assert node.run("--instance", "SERVER", "--install", "--config", CONFIG_WIN).wait() == 0
    assert node.probe_run("start", name).wait() == 0
    status = node.probe_values("wait", name, STOPPED, "20000")
    assert (status["state"], status["exit"], status["specific"]) == (STOPPED, "1066", "0")
    assert "[updater] startup failed: server_url is missing" in node.server_log()
    assert node.central.requests() == []


@pytest.mark.parametrize("held", ["package download", "state report"])
def test_a_service_stop_ends_a_package_download_that_drips(clean, held):
    """Two assignments; the stop comes while the first one's download or its
    DOWNLOADING report is under way. The check ends at once, the first is
    not reported as failed and the second is not begun."""
    node = clean
    # One byte a second stays inside every time-out; the stop comes long
    # before the download's pace would end it.
    node.central.route("GET", "/pkg/slow.exe", Reply(200, b"x" * 4096, content_type="application/octet-stream",
                                                     drip=1.0))
    if held == "state report":
        node.central.route("POST", state_path("slow"), Reply(200, '{"ok":true}', delay=60))
    node.standard_config(trusted_publisher_sha1="0" * 40)
    node.plan(patch_plan(("slow", node.central.https_url + "/pkg/slow.exe", "0" * 64),
                         ("second", node.serve("/pkg/second.exe", b"MZ"), "0" * 64)))
    name = NAMES["CLIENT"][0]
    assert node.run("--install", "--config", CONFIG_WIN).wait() == 0
    assert node.probe_run("start", name).wait() == 0
    node.central.wait_for(path="/pkg/slow.exe" if held == "package download" else state_path("slow"), timeout=60)
    assert node.probe_run("stop", name).wait() == 0
    status = node.probe_values("wait", name, STOPPED, "20000")
    assert (status["state"], status["exit"]) == (STOPPED, "0")
    assert [s[0] for s in node.states("slow")] == ["DOWNLOADING"]
    assert node.states("second") == []
    assert node.central.requests(path="/pkg/second.exe") == []
    log = node.log()
    assert "[updater] update check ended by the service stop" in log
    assert "patch failed" not in log
    assert "[updater] update coordinator stopped" in log
