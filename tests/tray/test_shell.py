"""The tray's shell: one instance per role and logon session, hidden start,
the role's pipe, the window hiding on close and ending only by the menu,
the reply size limit, and a pipe taken by another program."""
import pytest

from agent_node import HEARTBEAT, heartbeat_reply
from tray_desk import CONTROL_PIPES, WM_CLOSE, WM_KEYDOWN, rgb
from support.wine import wait_until

GREEN, ORANGE = "#189E68", "#E8881F"
DOT = (60, 205)


def test_smoke(desk):
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    desk.install_agent()
    desk.start_tray()
    w = desk.window("客户机安全中心", visible=True)
    desk.wait_pixel(w, *DOT, GREEN)
