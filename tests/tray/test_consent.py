"""Consent prompts against the real agent service: one prompt per request
id, the client PC's countdown, the cashier PC's explicit Yes, no prompt on
the server, each decision reaching the stand-in central service."""
import time

import pytest

from agent_node import HEARTBEAT, heartbeat_reply
from fakes.central.server import Reply
from support.wine import wait_until
from tray_desk import DECISIONS, WM_CLOSE

IDYES, IDNO, IDOK = 6, 7, 1
WM_TRAY_CONSENT = 0x8001                 # WM_APP + 1: any program on the desktop can post it
CLIENT_TITLE = "远程协助授权"
CASHIER_TITLE = "收银机远程 · 需要您明确同意"


def announce(desk, request_id, technician="赵工", problem="网络慢", next_seconds=3):
    desk.node.central.route("POST", HEARTBEAT, heartbeat_reply(next_seconds, request={
        "id": request_id, "technicianName": technician, "problemDescription": problem,
        "expiresAt": "2026-12-21T23:00:00Z"}))


def decisions(desk):
    return [r.path for r in desk.node.central.requests(method="POST") if r.path.startswith(DECISIONS)]


def result_boxes(desk, text):
    return [b for b in desk.boxes() if b["title"] == "Corvel" and text in b["text"]]


def prompts(desk):
    return [b for b in desk.boxes() if CLIENT_TITLE in b["title"] or CASHIER_TITLE in b["title"]]


def test_a_client_prompt_counts_down_and_approves_by_itself(desk):
    announce(desk, "rq-auto", technician="", problem="")
    desk.install_agent()
    desk.start_tray("--startup")                    # hidden: the prompt brings the window forward
    box = desk.wait_box("请求远程操作本机")
    seen = time.monotonic()
    window = desk.window("客户机安全中心", visible=True)
    assert box["owner"] == window.hwnd
    assert box["text"] == ("平台技术员请求远程操作本机。\n\n工单问题：处理当前工单\n\n允许后，技术员可以查看桌面并操作鼠标键盘，"
                           "远程期间可随时终止。\n\n操作说明：\n点击“是”立即同意\n点击“否”立即拒绝\n5秒内无操作将自动同意")
    assert [(b["id"], b["default"]) for b in box["buttons"]] == [(IDYES, False), (IDNO, True)]
    titles = set()
    while not decisions(desk):
        titles.update(b["title"] for b in prompts(desk))
        assert time.monotonic() - seen < 15, titles
        time.sleep(0.2)
    waited = time.monotonic() - seen
    assert decisions(desk) == [DECISIONS + "rq-auto/approve"]
    assert 3.5 <= waited, waited
    assert {f"{CLIENT_TITLE} · {n}秒后自动同意" for n in (4, 3, 2)} <= titles, titles
    desk.answer("已允许本次远程协助，正在建立安全连接。\n你可以随时在客户端点击“立即终止远程”。", IDOK)


def test_no_rejects_and_the_same_id_is_never_prompted_twice(desk):
    announce(desk, "rq-no")
    desk.install_agent()
    desk.start_tray()
    box = desk.wait_box("赵工请求远程操作本机")
    desk.press(box, IDNO)
    desk.answer("已拒绝本次远程协助，技术员无法控制这台电脑。", IDOK)
    assert decisions(desk) == [DECISIONS + "rq-no/reject"]
    # The centre goes on announcing the id: the agent lists it again, the tray stays quiet.
    window = desk.window("客户机安全中心")
    desk.node.next_heartbeats(2)
    desk.node.wait_status('"pendingRemoteRequestId":"rq-no"')
    desk.refresh(window)
    desk.node.next_heartbeats(1)
    assert prompts(desk) == []
    assert decisions(desk) == [DECISIONS + "rq-no/reject"]


@pytest.mark.parametrize("answer, endpoint", [("yes", "approve"), ("close", "reject")])
def test_a_cashier_prompt_waits_for_an_explicit_yes(desk, answer, endpoint):
    announce(desk, "rq-cash")
    desk.install_agent(device_kind="CASHIER")
    desk.start_tray()
    box = desk.wait_box("申请远程操作此收银机", CASHIER_TITLE)
    assert box["title"] == CASHIER_TITLE
    assert box["text"].startswith("赵工申请远程操作此收银机。\r\n\r\n工单：网络慢\r\n\r\n")
    if answer == "yes":
        desk.press(box, IDYES)
    else:
        time.sleep(6.5)              # longer than a client PC's countdown
        assert decisions(desk) == []
        assert [b["title"] for b in prompts(desk)] == [CASHIER_TITLE]
        desk.post(box["hwnd"], WM_CLOSE)
    desk.node.central.wait_for(DECISIONS + f"rq-cash/{endpoint}")
    assert decisions(desk) == [DECISIONS + f"rq-cash/{endpoint}"]
    [sent] = [r for r in desk.node.central.requests(method="POST") if r.path.startswith(DECISIONS)]
    assert sent.body.decode() == '{"deviceId":"dev-S01-12","approvalMode":"EXPLICIT_USER"}'


def test_a_server_tray_never_prompts(desk):
    announce(desk, "rq-srv")
    desk.install_agent("SERVER")
    desk.start_tray("--instance", "SERVER")
    window = desk.window("网吧服务器维护中心", visible=True)
    desk.wait_pixel(window, 300, 330, "#FFF6E2")      # the window knows of the pending request
    desk.refresh(window)
    desk.node.next_heartbeats(2)
    assert prompts(desk) == [] and decisions(desk) == []


def test_a_rejection_the_agent_did_not_take_is_asked_again_without_the_countdown(desk):
    desk.node.central.route("POST", DECISIONS + "rq-busy/reject", Reply(503, '{"error":"中心忙"}'))
    announce(desk, "rq-busy")
    desk.install_agent()
    desk.start_tray()
    first = desk.wait_box("赵工请求远程操作本机")
    desk.press(first, IDNO)
    # Asked again at the next poll; the box with the agent's "中心忙" closes for it.
    [again] = wait_until(lambda: [b for b in prompts(desk) if b["hwnd"] != first["hwnd"]], what="prompt again")
    assert "自动同意" not in again["text"]
    wait_until(lambda: not result_boxes(desk, "中心忙"), what="the earlier result box closed")
    time.sleep(6.5)
    assert [b["title"] for b in prompts(desk)] == [CLIENT_TITLE]
    assert decisions(desk) == [DECISIONS + "rq-busy/reject"]
    desk.node.central.route("POST", DECISIONS + "rq-busy/reject", Reply(200, '{"ok":true}'))
    desk.press(again, IDNO)
    desk.answer("已拒绝本次远程协助", IDOK)
    assert decisions(desk) == [DECISIONS + "rq-busy/reject"] * 2


def test_the_answer_belongs_to_the_request_the_prompt_showed_and_prompts_come_one_at_a_time(desk):
    announce(desk, "rq-first", technician="甲")
    desk.install_agent(device_kind="CASHIER")
    desk.start_tray()
    first = desk.wait_box("甲申请远程操作此收银机")
    announce(desk, "rq-second", technician="乙")
    desk.node.wait_status('"pendingRemoteRequestId":"rq-second"')
    desk.node.next_heartbeats(1)
    assert [b["text"][:1] for b in prompts(desk)] == ["甲"]
    desk.press(first, IDYES)
    # The agent answers "remote request is no longer pending"; that result
    # box does not hold the next prompt back and closes as it opens.
    second = desk.wait_box("乙申请远程操作此收银机")
    wait_until(lambda: not result_boxes(desk, "remote request is no longer pending"), what="result box closed")
    desk.press(second, IDYES)
    desk.answer("已允许本次远程协助", IDOK)
    assert decisions(desk) == [DECISIONS + "rq-second/approve"]


def test_a_result_box_left_open_does_not_hold_back_the_next_prompt(desk):
    """An unattended client PC: nobody closes the result box, and the next
    request is still prompted and approved by itself. The earlier result box
    closes as the next prompt opens, so boxes do not pile up."""
    announce(desk, "rq-one", technician="甲")
    desk.install_agent()
    desk.start_tray()
    desk.wait_box("甲请求远程操作本机")
    desk.node.central.wait_for(DECISIONS + "rq-one/approve", timeout=20)
    desk.wait_box("已允许本次远程协助")
    announce(desk, "rq-two", technician="乙")
    desk.wait_box("乙请求远程操作本机")
    desk.node.central.wait_for(DECISIONS + "rq-two/approve", timeout=20)
    assert decisions(desk) == [DECISIONS + "rq-one/approve", DECISIONS + "rq-two/approve"]
    desk.wait_box("已允许本次远程协助")
    assert len(result_boxes(desk, "已允许本次远程协助")) == 1
    desk.answer("已允许本次远程协助", IDOK)


@pytest.mark.parametrize("instance", ["CLIENT", "SERVER"])
def test_a_prompt_asked_for_by_another_program_never_opens(desk, instance):
    announce(desk, "rq-forged")
    if instance == "SERVER":
        desk.install_agent("SERVER")
        desk.start_tray("--instance", "SERVER")
        window = desk.window("网吧服务器维护中心", visible=True)
        desk.wait_pixel(window, 300, 330, "#FFF6E2")      # the window knows of the pending request
    else:
        desk.install_agent()
        desk.start_tray()
        desk.press(desk.wait_box("赵工请求远程操作本机"), IDNO)
        desk.answer("已拒绝本次远程协助", IDOK)
        window = desk.window("客户机安全中心", visible=True)
        desk.node.wait_status('"pendingRemoteRequestId":"rq-forged"')
        desk.refresh(window)
    for _ in range(3):
        desk.post(window.hwnd, WM_TRAY_CONSENT)
    # Handled in order: once the window has hidden itself, the prompt
    # messages were handled before (a box would be open by then).
    desk.post(window.hwnd, WM_CLOSE)
    desk.window(window.title, visible=False)
    assert prompts(desk) == []
    assert decisions(desk) == ([] if instance == "SERVER" else [DECISIONS + "rq-forged/reject"])
