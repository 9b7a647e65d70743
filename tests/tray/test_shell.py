"""The tray's shell: one instance per role and logon session, the hidden
start, the role's pipe, the window hiding on close and ending only by the
menu, the reply size limit, and a pipe name taken by another program."""
import json
import time

import pytest

from agent_node import HEARTBEAT, heartbeat_reply
from support.wine import wait_until
from tray_desk import CONTROL_PIPES, WM_CLOSE, WM_KEYDOWN, compare_with_reference

GREEN = "#189E68"
DOT = (60, 205)
VK_ESCAPE = 0x1B


def test_one_tray_per_role_and_session_and_a_second_start_surfaces_the_first(desk):
    first = desk.start_tray()
    client = desk.window("客户机安全中心", visible=True)
    desk.post(client.hwnd, WM_CLOSE)
    desk.window("客户机安全中心", visible=False)
    assert first.running()

    assert desk.run_tray("--startup") == 0           # ends quietly, the window stays hidden
    assert desk.window("客户机安全中心").visible is False
    assert desk.run_tray() == 0                      # brings the running one forward
    assert desk.window("客户机安全中心", visible=True).hwnd == client.hwnd

    server = desk.start_tray("--instance", "Server")
    desk.window("网吧服务器维护中心", visible=True)
    assert desk.run_tray("--instance", "SERVER", "--startup") == 0
    assert desk.run_tray("--instance", "cashier") == 0   # any other role is CLIENT
    assert first.running() and server.running()
    assert len(desk.windows()) == 2


def test_a_startup_tray_starts_hidden_and_the_window_only_hides_on_close_and_escape(desk):
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    desk.install_agent()
    tray = desk.start_tray("--startup")
    hidden = desk.window("客户机安全中心", visible=False)
    desk.run_tray()
    w = desk.window("客户机安全中心", visible=True)
    assert w.hwnd == hidden.hwnd
    desk.wait_pixel(w, *DOT, GREEN)
    for message, wparam in ((WM_CLOSE, 0), (WM_KEYDOWN, VK_ESCAPE)):
        desk.post(w.hwnd, message, wparam)
        desk.window("客户机安全中心", visible=False)
        assert tray.running()
        desk.run_tray()
        desk.window("客户机安全中心", visible=True)


def tray_icon_menu(desk, slot=0):
    """Right-clicks the tray's icon in Wine's notification window and waits
    for the pop-up menu."""
    # The icon reaches Wine's notification window some time after the tray
    # adds it, and a click before that is lost: click again until the menu shows.
    def click_and_look():
        desk.display.click(14 + 24 * slot, 33, button=3)
        return wait_until(lambda: next(iter(desk.probe("menus")), None), timeout=3, what="icon menu")

    def menu():
        try:
            return click_and_look()
        except TimeoutError:
            return None

    return wait_until(menu, timeout=40, what="icon menu")


def test_the_menu_opens_the_window_and_its_exit_command_ends_the_program(desk):
    tray = desk.start_tray()
    w = desk.window("客户机安全中心", visible=True)
    desk.post(w.hwnd, WM_CLOSE)
    desk.window("客户机安全中心", visible=False)
    # The menu: "打开Corvel", a separator, "退出客户端界面"; its picture is compared below.
    tray_icon_menu(desk)
    compare_with_reference(desk.display.screenshot().crop((0, 0, 200, 80)), "menu_client")
    desk.display.click(60, 10)                       # the first item
    desk.window("客户机安全中心", visible=True)
    assert tray.running()
    tray_icon_menu(desk)
    desk.display.click(60, 37)                       # the last item
    assert tray.wait(30) == 0
    assert desk.windows() == []


def test_a_server_tray_talks_to_the_server_agent_only(desk):
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    desk.install_agent("SERVER")
    desk.start_tray("--instance", "server")
    server = desk.window("网吧服务器维护中心", visible=True)
    desk.wait_pixel(server, *DOT, GREEN)
    desk.post(server.hwnd, WM_CLOSE)
    desk.start_tray()
    client = desk.window("客户机安全中心", visible=True)
    assert desk.capture(client).getpixel(DOT) == (0xE8, 0x88, 0x1F)   # no CLIENT agent: not connected


def test_a_long_pending_request_is_cut_by_the_agent_and_still_reaches_the_tray(desk):
    """The tray takes no reply over 4095 bytes; the agent cuts a long centre
    text so that its reply always fits (before, such a request made the
    agent read as unreachable)."""
    desk.install_agent(device_kind="CASHIER")                # a cashier prompt waits for its answer
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3, request={
        "id": "rq-big", "technicianName": "赵工", "problemDescription": "p" * 5000}))
    reply = desk.node.wait_status('"pendingProblemDescription":"' + "p" * 512 + '"')
    assert len(reply.encode()) <= 4095
    desk.start_tray("--cashier")
    w = desk.window("收银机报修中心", visible=True)
    desk.wait_pixel(w, *DOT, GREEN)
    box = desk.wait_box("申请远程操作此收银机")
    assert ("p" * 80 + "……") in box["text"]


def serve_squatter(desk, reply: str):
    reply_file = desk.prefix.path / "squat-reply.json"
    reply_file.write_text(reply, encoding="utf-8")
    record = desk.prefix.path / "squat-record.txt"
    record.unlink(missing_ok=True)
    squatter = desk.prefix.start(desk.probe_exe, ["serve-pipe", CONTROL_PIPES["CLIENT"],
                                                  desk.prefix.win_path(reply_file), desk.prefix.win_path(record)])
    wait_until(lambda: '"ready":true' in squatter.stdout, what="squatter")
    return squatter, record


@pytest.mark.parametrize("with_service", [True, False])
def test_a_program_that_took_the_pipe_name_gets_no_command_and_the_agent_reads_as_unreachable(desk, with_service):
    forged = json.dumps({"service": "RUNNING", "heartbeat": "ONLINE", "nodeRole": "CLIENT", "deviceKind": "CLIENT",
                         "pendingRemoteRequestId": "rq-forged", "pendingTechnicianName": "冒充"},
                        ensure_ascii=False, separators=(",", ":"))
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    squatter, record = serve_squatter(desk, forged)
    if with_service:
        desk.install_agent()         # the service runs, but cannot create its pipe while the name is taken
    record.unlink(missing_ok=True)
    desk.start_tray()
    w = desk.window("客户机安全中心", visible=True)
    for _ in range(3):
        desk.refresh(w)
    wait_until(lambda: record.exists() and record.read_text().count("connect") >= 3, what="tray connections")
    image = desk.capture(w, f"squatter_{'service' if with_service else 'alone'}")
    assert image.getpixel(DOT) == (0xE8, 0x88, 0x1F)
    assert "command" not in record.read_text()         # not even STATUS: nothing is sent to it
    assert desk.boxes() == []
    if with_service:
        squatter.kill()              # the agent takes its pipe back within a second
        desk.wait_pixel(w, *DOT, GREEN)


def balloon_shown(desk):
    """Wine draws the balloon under its notification window at the top left."""
    return desk.display.screenshot().getpixel((40, 70)) == (255, 255, 255)


def test_the_first_close_shows_the_balloon_and_later_ones_do_not(desk):
    desk.start_tray()
    w = desk.window("客户机安全中心", visible=True)
    assert not balloon_shown(desk)
    desk.display.wait_window("Wine System Tray")     # a balloon before the icon is on screen is dropped
    desk.post(w.hwnd, WM_CLOSE)
    wait_until(lambda: balloon_shown(desk), timeout=15, interval=0.2, what="balloon")
    compare_with_reference(desk.display.screenshot().crop((0, 32, 255, 102)), "balloon_client")
    desk.display.click(40, 70)                       # a click dismisses it
    wait_until(lambda: not balloon_shown(desk), timeout=15, interval=0.2, what="balloon gone")
    desk.run_tray()
    desk.window("客户机安全中心", visible=True)
    desk.post(w.hwnd, WM_CLOSE)
    desk.window("客户机安全中心", visible=False)
    deadline = time.monotonic() + 4                  # balloons come 1.5 to 2 s late
    while time.monotonic() < deadline:
        assert not balloon_shown(desk)
        time.sleep(0.2)
