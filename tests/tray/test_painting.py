"""The status window's picture in each state and role: colours sampled at
the layout's places, and the whole picture compared with the suite's
reference (tests/tray/reference; Chinese text drawn as glyphs). Every
screenshot is kept under <build>/tests/tray/screenshots."""
import io

import pytest
from PIL import Image

from agent_node import HEARTBEAT, heartbeat_reply
from fakes.central.server import Reply
from tray_desk import compare_with_reference, sample

LOGO_PATH = "/api/branding/logo.png"
HEADER_FIRST, HEADER_LAST = "#2357E1", "#403FBE"      # columns 0 and 719 of the gradient

# Places every picture shares: background, header band, badge, card, its
# shadow and divider, refresh button.
COMMON = {(10, 510): "#F4F7FC", (0, 60): HEADER_FIRST, (719, 100): HEADER_LAST, (600, 35): "#4D70DA",
          (300, 140): "#FFFFFF", (300, 301): "#E4E9F3", (518, 200): "#ECEFF5", (40, 440): "#FFFFFF",
          (100, 434): "#DEE4EF"}
ORANGE, GREEN, RED, BLUE = "#E8881F", "#189E68", "#DA3D46", "#2357E1"
IDLE_REMOTE = {(300, 330): "#EBF2FF", (600, 350): "#E5F8F0", (560, 366): GREEN, (200, 440): "#E1E5ED"}
PENDING_REMOTE = {(300, 330): "#FFF6E2", (600, 350): "#FFF1D6", (560, 366): ORANGE}
NO_PORTAL = {(420, 440): "#F4F7FC"}
PORTAL = {(420, 440): "#FFFFFF", (500, 434): "#DEE4EF"}


def halo(colour):
    v = int(colour[1:], 16)
    return "#%02X%02X%02X" % tuple(((v >> s & 255) + 255) // 2 for s in (16, 8, 0))


def dot(colour):
    return {(60, 205): colour, (55, 205): halo(colour)}


def logo_png() -> bytes:
    """64 x 64: red, green, blue quarters and a transparent one."""
    image = Image.new("RGBA", (64, 64), (0, 0, 0, 0))
    for (x, y), colour in {(0, 0): (255, 0, 0, 255), (32, 0): (0, 160, 0, 255), (0, 32): (0, 0, 255, 255)}.items():
        image.paste(colour, (x, y, x + 32, y + 32))
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


def branding(product, version=2):
    return ('{"productName":"%s","logoPath":"%s","logoVersion":%d,"agentOrgId":7}' % (product, LOGO_PATH, version))


# name, instance, agent keys, heartbeat reply, tray arguments, expected samples, title
CASES = [
    ("client_unreachable", None, {}, None, [], {**dot(ORANGE), **IDLE_REMOTE, **NO_PORTAL}, "客户机安全中心"),
    ("server_unreachable", None, {}, None, ["--instance", "server"], {**dot(ORANGE), **IDLE_REMOTE, **NO_PORTAL},
     "网吧服务器维护中心"),
    ("cashier_unreachable", None, {}, None, ["--cashier"], {**dot(ORANGE), **PORTAL}, "收银机报修中心"),
    ("client_online", "CLIENT", {}, heartbeat_reply(3), [], {**dot(GREEN), **IDLE_REMOTE, **NO_PORTAL},
     "客户机安全中心"),
    ("client_offline", "CLIENT", {}, Reply(503, '{"error":"中心维护中"}'), [],
     {**dot(ORANGE), **IDLE_REMOTE, **NO_PORTAL}, "客户机安全中心"),
    ("cashier_online", "CLIENT", {"device_kind": "CASHIER"}, heartbeat_reply(3), [],
     {**dot(GREEN), **IDLE_REMOTE, **PORTAL}, "收银机报修中心"),
    ("server_pending", "SERVER", {"machine_no": "3"},
     heartbeat_reply(3, request={"id": "rq-p", "technicianName": "", "problemDescription": "x"}),
     ["--instance", "SERVER"], {**dot(GREEN), **PENDING_REMOTE, **NO_PORTAL}, "网吧服务器维护中心"),
    ("client_logo", "CLIENT", {}, heartbeat_reply(3, branding=branding("网咖卫士")), [],
     {**dot(GREEN), **IDLE_REMOTE, (60, 20): "#FFFFFF", (45, 35): "#FF0000", (75, 35): "#00A000",
      (45, 63): "#0000FF", (75, 63): "#FFFFFF"}, "网咖卫士 · 客户机安全中心"),
]


@pytest.mark.parametrize("name, instance, keys, reply, args, expected, title", CASES, ids=[c[0] for c in CASES])
def test_the_window_in_each_state_and_role(desk, name, instance, keys, reply, args, expected, title):
    desk.node.central.route("GET", LOGO_PATH, Reply(200, logo_png(), content_type="image/png"))
    if reply is not None:
        desk.node.central.route("POST", HEARTBEAT, reply)
    if instance:
        desk.install_agent(instance, **keys)
        desk.node.wait_heartbeats(1)
    desk.start_tray(*args)
    window = desk.window(title, visible=True)
    desk.wait_pixel(window, 60, 205, expected[(60, 205)])
    desk.refresh(window)                       # one more poll: the agent's state after its first heartbeat
    image = desk.capture(window, name)
    want = {**COMMON, **expected}
    assert sample(image, want) == want
    compare_with_reference(image, name)


def test_a_running_session_turns_the_stop_button_red_and_darker_under_the_mouse(desk):
    session = desk.node.unique("paint")
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3, session=session))
    desk.install_agent()
    desk.node.wait_host("start")
    desk.start_tray()
    window = desk.window("客户机安全中心", visible=True)
    desk.wait_pixel(window, 200, 440, RED)
    image = desk.capture(window, "client_session")
    want = {**COMMON, **dot(GREEN), (300, 330): "#EBF2FF", (600, 350): "#FFECEE", (560, 366): RED,
            (200, 440): RED}
    assert sample(image, want) == want
    compare_with_reference(image, "client_session")
    desk.display.move(window.x + 290, window.y + 470)
    hover = desk.wait_pixel(window, 200, 440, "#C32B36", refresh=False)
    desk.capture(window, "client_session_stop_hover")
    desk.display.move(window.x + 100, window.y + 470)
    refresh_hover = desk.wait_pixel(window, 40, 440, "#EFF4FF", refresh=False)
    assert sample(refresh_hover, {(100, 434): "#A5B9EF", (200, 440): RED}) == {(100, 434): "#A5B9EF", (200, 440): RED}
    assert hover.getpixel((40, 440)) == (255, 255, 255)


def test_a_centre_text_shaped_like_a_key_cannot_choose_the_logo_file(desk):
    (desk.prefix.programdata / "planted.png").write_bytes(logo_png())
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3, request={
        "id": "rq-k", "technicianName": "brandingLogoPath", "problemDescription": "C:\\ProgramData\\planted.png"}))
    desk.install_agent("SERVER")
    desk.node.wait_status('"pendingTechnicianName":"brandingLogoPath"', instance="SERVER")
    desk.start_tray("--instance", "SERVER")
    window = desk.window("网吧服务器维护中心", visible=True)
    image = desk.wait_pixel(window, 300, 330, "#FFF6E2")
    desk.refresh(window)
    image = desk.capture(window, "server_no_planted_logo")
    # No logo plate: the header's gradient shows where the plate would be.
    assert image.getpixel((60, 20))[2] > 200 and image.getpixel((60, 20)) != (255, 255, 255)


def test_at_144_dpi_the_window_and_its_layout_scale_by_one_and_a_half(desk):
    set_dpi = ["add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/f", "/d"]
    desk.prefix.run("reg", set_dpi + ["144"])
    try:
        desk.start_tray()
        window = desk.window("客户机安全中心", visible=True)
        assert (window.w, window.h) == (1080, 780)
        image = desk.capture(window, "client_unreachable_144dpi")
        # Refresh button 42, 651, 264, 720: its outline (a pen of two pixels centred on the edge), its fill.
        want = {(0, 60): HEADER_FIRST, (1079, 100): HEADER_LAST, (150, 650): "#DEE4EF", (150, 651): "#DEE4EF",
                (150, 653): "#FFFFFF", (42, 690): "#DEE4EF", (44, 690): "#FFFFFF", (150, 721): "#F4F7FC", (90, 308): ORANGE,
                (435, 700): "#E1E5ED", (450, 495): "#EBF2FF"}
        assert sample(image, want) == want
        compare_with_reference(image, "client_unreachable_144dpi")
        desk.display.move(window.x + 250, window.y + 700)     # inside the scaled button only
        desk.wait_pixel(window, 150, 660, "#EFF4FF", refresh=False)
    finally:
        desk.end_trays()
        desk.prefix.run("reg", set_dpi + ["96"])
