"""The main loop with a scripted viewer: which control messages are taken,
the display protocol, the input watchdog and the queue limit, and frames."""
import json
import re

import pytest

from fakes.central.server import Reply
from host_node import signals_path
from support.wine import exe, wait_until

F24 = 135  # a key nothing on the test desktop reacts to
SUFFIX = "（Windows 0）；如为管理员窗口，请更新网吧端并重连"


def msg(type_, sequence=None, **fields) -> str:
    m = {"type": type_}
    if sequence is not None:
        m["sequence"] = sequence
    m.update(fields)
    return "message " + json.dumps(m, ensure_ascii=False, separators=(",", ":"))


def key(sequence, pressed, vk=F24, **more):
    return msg("KEY", sequence, virtualKey=vk, pressed=pressed, **more)


def summary(log: str) -> tuple[int, int]:
    m = re.search(r"input summary accepted=(\d+) rejected=(\d+)", log)
    assert m, log[-2000:]
    return int(m.group(1)), int(m.group(2))


def finish(host, run, mark):
    run.wait_record(lambda r: "script-end" in r, what="script end")
    run.stop()
    assert run.wait() == 0
    return summary(host.log_since(mark))


# The loop takes capture health into account: input waits for the first frame.
CONNECTED = ["state 2", "await-frames 1"]


def test_sequences_are_taken_rising_and_releases_always(host):
    mark = host.mark_log()
    run = host.start(host.unique(), CONNECTED + [
        key(5, True),
        key(3, True),                       # stale: ignored
        key(6, False),
        msg("INPUT_HEARTBEAT"),             # no sequence: ignored
        key(7, True, vk=0),                 # refused by the handler
        key(2, False),                      # a stale release still passes
        msg("RELEASE_ALL", 1),
        key(8, True),
        key(9, False),
        "await-send INPUT_STATUS",
        "sleep 300",
    ])
    assert finish(host, run, mark) == (6, 1)
    assert [m["error"] for m in run.sent("INPUT_STATUS")] == ["键盘参数无效" + SUFFIX, ""]


def test_a_new_connection_starts_the_sequence_count_again(host):
    mark = host.mark_log()
    run = host.start(host.unique(), CONNECTED + [
        key(100, True), key(101, False),
        "state 1", "sleep 200", "state 2", "sleep 200",
        key(1, True), key(2, False), "sleep 300",
    ])
    assert finish(host, run, mark) == (4, 0)


def test_display_protocol_2_layout_selection_and_the_revision_gate(host):
    mark = host.mark_log()
    display = "\\\\.\\DISPLAY1"
    run = host.start(host.unique(), CONNECTED + [
        msg("SELECT_DISPLAY", 1, revision=1, displayId=display),   # basic protocol: the handler refuses it
        msg("DISPLAY_HELLO", 2, protocol=1),                        # changes nothing
        "sleep 300",
        msg("DISPLAY_HELLO", 3, protocol=2),
        "await-send DISPLAY_LAYOUT",
        msg("SELECT_DISPLAY", 4, revision=1, displayId="ALL"),
        msg("SELECT_DISPLAY", 5, revision=1, displayId=display),    # stale revision
        msg("SELECT_DISPLAY", 6, revision=2, displayId="X"),        # no such display
        msg("POINTER_MOVE", 7, revision=1, x=5, y=5, desktopWidth=100, desktopHeight=100),  # dropped
        msg("POINTER_MOVE", 8, x=5, y=5, desktopWidth=100, desktopHeight=100),              # dropped
        msg("POINTER_MOVE", 9, revision=2, x=5, y=5, desktopWidth=100, desktopHeight=100),
        key(10, False),                                              # releases need no revision
        "sleep 500",
    ])
    accepted, rejected = finish(host, run, mark)
    assert (accepted, rejected) == (2, 1)
    statuses = [m["error"] for m in run.sent("INPUT_STATUS")]
    assert statuses[0] == "不支持的控制消息类型" + SUFFIX
    # In order: layout after the hello, after each selection, and at the refreshes.
    texts = run.records_of("send")
    first_layout = next(i for i, t in enumerate(texts) if '"DISPLAY_LAYOUT"' in t)
    assert all('"DISPLAY_LAYOUT"' not in t and '"DISPLAY_ERROR"' not in t for t in texts[:first_layout])
    layouts = [json.loads(t) for t in texts if '"DISPLAY_LAYOUT"' in t]
    assert layouts[0]["revision"] == 1
    errors = [json.loads(t)["error"] for t in texts if '"DISPLAY_ERROR"' in t]
    assert errors == ["屏幕布局已变化，请重新选择", "显示器已断开，请刷新列表"]
    assert {layout["revision"] for layout in layouts[1:]} == {2}
    # Each refused selection is followed by a fresh layout.
    display_texts = [t for t in texts if '"DISPLAY_' in t]
    for i, t in enumerate(display_texts):
        if '"DISPLAY_ERROR"' in t:
            assert '"DISPLAY_LAYOUT"' in display_texts[i + 1]


def key_down(host, vk=F24) -> bool:
    return "down=1" in host.prefix.run(exe("remote-desktop-probe"), ["key-state", str(vk)]).stdout


def wait_mark(run, name):
    run.wait_record(lambda r: f"mark {name}" in r, what=f"mark {name}")


def test_a_quiet_viewer_has_its_input_released_by_the_watchdog(host):
    heartbeats = []
    for s in range(2, 10):
        heartbeats += ["sleep 500", msg("INPUT_HEARTBEAT", s)]
    run = host.start(host.unique(), CONNECTED + [key(1, True), "sleep 100", "mark pressed"] + heartbeats +
                     ["mark quiet", "sleep 6000"])
    wait_mark(run, "pressed")
    assert key_down(host)
    wait_mark(run, "quiet")
    assert key_down(host)       # four seconds of heartbeats kept it
    wait_until(lambda: not key_down(host), timeout=10, what="watchdog release")
    run.stop()
    assert run.wait() == 0


def test_a_flooded_queue_releases_all_input(host):
    session = host.unique()
    run = host.start(session, CONNECTED + [
        key(1, True), "sleep 100", "mark pressed",
        "await-apply GO",
        # Sequences 11, 12, ..., 19, 110, ...: rising, all above the press.
        'burst 2000 {"type":"INPUT_HEARTBEAT","sequence":1#}',
        "mark flooded",
    ] + [line for s in range(3, 13) for line in ("sleep 400", msg("INPUT_HEARTBEAT", 20000 + s))] + ["mark end"])
    wait_mark(run, "pressed")
    assert key_down(host)
    # The test's go-ahead travels as a signal of the viewer.
    host.central.route("GET", signals_path(session), Reply(200, '{"signals":[{"id":1,"kind":"GO","payload":{}}]}'))
    wait_mark(run, "flooded")
    # Heartbeats keep coming, so the watchdog never fires: only the overflow
    # lets go of the key.
    wait_until(lambda: not key_down(host), timeout=3.5, what="release after the overflow")
    wait_mark(run, "end")
    run.stop()
    assert run.wait() == 0


@pytest.mark.parametrize("probe", [
    "reset-display",
    # Any process on the desktop can send the hidden window a creation
    # message that points at an address of its choosing: the host crashed
    # when it wrote through it.
    "forge-display-window",
])
def test_a_display_change_releases_input(host, probe):
    run = host.start(host.unique(), CONNECTED + [key(1, True), "sleep 100", "mark pressed"] +
                     [line for s in range(2, 22) for line in ("sleep 300", msg("INPUT_HEARTBEAT", s))] +
                     ["mark end"])
    wait_mark(run, "pressed")
    assert key_down(host)
    changed = host.prefix.run(exe("remote-desktop-probe"), [probe])
    assert changed.popen.returncode == 0, changed.stdout
    # Heartbeats keep the watchdog quiet and capture stays healthy.
    wait_until(lambda: not key_down(host), timeout=4, what="release after the display change")
    assert "mark end" not in run.records()
    assert run.process.running()
    run.stop()
    assert run.wait() == 0


def test_frames_of_one_display_and_of_the_whole_desktop(host):
    run = host.start(host.unique(), CONNECTED + [
        msg("DISPLAY_HELLO", 1, protocol=2),
        "await-send DISPLAY_LAYOUT",
        msg("SELECT_DISPLAY", 2, revision=1, displayId="ALL"),
        "await-send \"revision\":2",
        "sleep 500",
    ])
    run.wait_record(lambda r: "script-end" in r, what="script end")
    run.stop()
    assert run.wait() == 0
    frames = run.records_of("frame")
    assert frames and all(f == "1920x1080 stride=7680 bytes=8294400" for f in frames)
    geometry = run.sent("FRAME_GEOMETRY")
    assert geometry and {g["revision"] for g in geometry} <= {1, 2}


def test_without_a_picture_input_pauses_and_the_viewer_hears_why_every_10_seconds(host):
    # No X display for this run: every capture tick fails.
    mark = host.mark_log()
    run = host.start(host.unique(), ["state 2", "await-send CAPTURE_STATUS",
                                     key(1, True), key(2, False), "await-send INPUT_STATUS",
                                     "sleep 10500"], env={"DISPLAY": ""})
    run.wait_record(lambda r: "script-end" in r, timeout=40, what="script end")
    run.stop()
    assert run.wait() == 0
    statuses = run.sent("CAPTURE_STATUS")
    assert len(statuses) == 2 and statuses[0] == statuses[1] and statuses[0]["error"]
    # The press is refused, the release goes through and tells nothing.
    assert [m["error"] for m in run.sent("INPUT_STATUS")] == ["远端完整画面暂不可用，已暂停操作"]
    assert summary(host.log_since(mark)) == (1, 1)
    assert host.log_since(mark).count(statuses[0]["error"]) == 2


def test_a_fault_inside_the_run_still_releases_input_and_ends_the_session(host):
    session = host.unique()
    mark = host.mark_log()
    run = host.start(session, CONNECTED + ["send-throws DISPLAY_LAYOUT", key(1, True), "sleep 100", "mark pressed",
                                           "await-apply GO", msg("DISPLAY_HELLO", 2, protocol=2)])
    wait_mark(run, "pressed")
    assert key_down(host)
    host.central.route("GET", signals_path(session), Reply(200, '{"signals":[{"id":1,"kind":"GO","payload":{}}]}'))
    assert run.wait() == 2
    assert not key_down(host)
    assert "[remote-host] startup failed: scripted send failure\n" in host.log_since(mark)
    assert [s["state"] for s in run.states()][-1] == "DISCONNECTED"
    assert run.records()[-1] == "stop"
