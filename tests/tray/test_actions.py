"""The tray's actions against the real agent service: the stop button ends
the running session, the cashier portal opens its address in the browser
(a stand-in registered for https in the prefix) only for a valid code, and
messages posted by other programs of the desktop change nothing."""
import pytest

from agent_node import HEARTBEAT, PORTAL, heartbeat_reply
from fakes.central.server import Reply
from support.wine import wait_until
from tray_desk import SESSION_END, WM_COMMAND

IDOK = 1
RED, GREY = "#DA3D46", "#E1E5ED"
STOP = (290, 440)
PORTAL_BUTTON = (551, 457)
BASE = "https://portal.test/assist"


def start_session(desk, session, **keys):
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3, session=session))
    desk.install_agent(**keys)
    desk.node.wait_host("start")
    desk.start_tray()
    window = desk.window("客户机安全中心", visible=True)
    desk.wait_pixel(window, *STOP, RED)
    return window


@pytest.mark.parametrize("end_reply", [Reply(200, '{"ok":true}'), Reply(503, '{"error":"busy"}')])
def test_the_stop_button_ends_the_session_through_the_agent(desk, end_reply):
    session = desk.node.unique("stop")
    desk.node.central.route("POST", SESSION_END + f"{session}/end", end_reply)
    window = start_session(desk, session)
    [host] = desk.node.host_events("start")
    desk.click_in(window, *STOP)
    # Stopped locally even when the centre was not told: the session is over either way.
    desk.answer("远程协助已经终止。", IDOK)
    assert [r.path for r in desk.node.central.requests(method="POST") if r.path.startswith(SESSION_END)] == \
        [SESSION_END + f"{session}/end"]
    assert [r.pid for r in desk.node.wait_host("stopped")] == [host.pid]
    desk.wait_pixel(window, *STOP, GREY)


def test_a_stop_without_an_answer_says_so_and_a_grey_button_does_nothing(desk):
    window = start_session(desk, desk.node.unique("gone"))
    desk.stop_agent()
    desk.click_in(window, *STOP)
    desk.answer("无法联系客户机后台服务，请稍后再试。", IDOK)
    desk.wait_pixel(window, *STOP, GREY)
    desk.click_in(window, *STOP)
    desk.node.central.clear_requests()
    desk.refresh(window)
    assert desk.boxes() == []


def cashier(desk, reply=None, consent="true"):
    if reply is not None:
        desk.node.central.route("POST", PORTAL, reply)
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    desk.set_portal_base(BASE)
    desk.install_agent(device_kind="CASHIER", cashier_install_consent=consent)
    desk.start_tray()
    window = desk.window("收银机报修中心", visible=True)
    desk.wait_pixel(window, 420, 440, "#FFFFFF")          # the portal button is drawn
    return window


@pytest.mark.parametrize("code", ["A" * 32, "Az09_-" * 5 + "xyzw" * 8, "k" * 128])
def test_the_portal_opens_the_address_built_from_a_valid_code(desk, code):
    window = cashier(desk, Reply(200, '{"code":"%s"}' % code))
    desk.click_in(window, *PORTAL_BUTTON)
    wait_until(desk.browser_urls, what="the stand-in browser")
    assert desk.browser_urls() == [f"{BASE}/?cashier=1#cashier={code}"]
    [request] = desk.node.central.requests(PORTAL)
    assert request.body == b"{}"
    assert desk.boxes() == []


@pytest.mark.parametrize("reply, consent, text", [
    (Reply(200, '{"code":"%s"}' % ("a" * 31)), "true", "暂时无法认证，请确认本机和网吧服务端已连通中心后重试。"),
    (Reply(200, '{"code":"%s"}' % ("a" * 129)), "true", "暂时无法认证，请确认本机和网吧服务端已连通中心后重试。"),
    (Reply(200, '{"code":"%s+","error":"坏码"}' % ("a" * 40)), "true", "坏码"),
    (Reply(200, '{"code":"%s="}' % ("a" * 40)), "true", "暂时无法认证，请确认本机和网吧服务端已连通中心后重试。"),
    (Reply(403, '{"error":"x"}'), "true", "x"),
    (None, "false", "本机未授权收银机入口"),
])
def test_without_a_valid_code_nothing_opens_and_the_box_says_why(desk, reply, consent, text):
    window = cashier(desk, reply, consent)
    desk.click_in(window, *PORTAL_BUTTON)
    box = desk.wait_box(text)
    assert (box["title"], box["text"]) == ("收银机报修", text)
    desk.press(box, IDOK)
    assert desk.browser_urls() == []


def test_a_busy_portal_button_sends_one_request_and_a_missing_browser_is_reported(desk):
    window = cashier(desk, Reply(200, '{"code":"%s"}' % ("b" * 40), delay=2.0))
    desk.set_browser("C:\\nowhere\\browser.exe")
    desk.click_in(window, *PORTAL_BUTTON)
    busy = desk.capture(window, "portal_busy")
    desk.click_in(window, *PORTAL_BUTTON)
    box = desk.wait_box("无法打开默认浏览器，请安装支持现代网页的浏览器后重试。")
    assert len(desk.node.central.requests(PORTAL)) == 1
    idle = desk.capture(window)
    region = (410, 434, 692, 480)
    assert busy.crop(region).tobytes() != idle.crop(region).tobytes()    # "正在认证，请稍候…" while in flight
    desk.press(box, IDOK)


def test_messages_posted_by_other_programs_are_ignored(desk):
    window = cashier(desk, Reply(200, '{"code":"%s"}' % ("c" * 40)))
    tray = desk.trays[-1]
    for message, wparam, lparam in ((0x801E, 0, 0x12345678), (0x801E, 2, 1), (0x801E, 7, 1), (0x3EB, 0, 0x12345678)):
        desk.post(window.hwnd, message, wparam, lparam)
    desk.post(window.hwnd, WM_COMMAND, 1001)
    desk.refresh(window)
    assert tray.running()
    assert desk.boxes() == [] and desk.browser_urls() == []
    assert desk.node.central.requests(PORTAL) == []
