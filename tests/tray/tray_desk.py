"""Fixture of the tray's black-box tests: one Wine prefix on a private
virtual display, the agent installed and run as a real service against the
stand-in central service, tray.exe started like a user does, and readers
for what the user sees (the window's pixels, message boxes, the menu) and
what reaches the outside (decisions at the stand-in, addresses handed to
the stand-in browser)."""
from __future__ import annotations

import json
import os
import shutil
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from PIL import Image, ImageChops

from agent_node import Node
from support.display import VirtualDisplay
from support.wine import BUILD, ROOT, WinePrefix, WineProcess, exe, wait_until

SERVICES = {"CLIENT": "CorvelService", "SERVER": "CorvelServerService"}
CONTROL_PIPES = {"CLIENT": "\\\\.\\pipe\\Corvel.Control", "SERVER": "\\\\.\\pipe\\Corvel.Server.Control"}
REFERENCES = Path(__file__).resolve().parent / "reference"
ARTEFACTS = BUILD / "tests" / "tray" / "screenshots"
FIXED_UTC = "12:00:00"          # the tray's clock seam: the last-update line reads 20:00:00
WM_CLOSE, WM_COMMAND, WM_KEYDOWN = 0x0010, 0x0111, 0x0100
IDM_TRAY_EXIT = 1002
DECISIONS = "/api/agent/remote-requests/"
SESSION_END = "/api/agent/remote-sessions/"


def rgb(hex_text: str) -> tuple:
    v = int(hex_text.lstrip("#"), 16)
    return (v >> 16 & 255, v >> 8 & 255, v & 255)


@dataclass
class TrayWindow:
    hwnd: int
    pid: int
    visible: bool
    enabled: bool
    title: str
    x: int
    y: int
    w: int
    h: int


class Desk:
    """What a user of the prefix sees and does."""

    def __init__(self, display: VirtualDisplay, prefix: WinePrefix, node: Node):
        self.display = display
        self.prefix = prefix
        self.node = node
        self.tray_exe = exe("tray")
        self.probe_exe = exe("tray-probe")
        self.browser_exe = exe("fake-browser")
        self.browser_record = prefix.path / "browser-record.txt"
        self.trays: list[WineProcess] = []
        self.installed: list[str] = []

    # -- prefix set-up ---------------------------------------------------------
    def prepare(self) -> None:
        """Fonts with Chinese glyphs, no window manager, the stand-in browser
        for https addresses."""
        fonts = self.prefix.drive_c / "windows" / "Fonts"
        shutil.copy("/usr/share/wine/fonts/marlett.ttf", fonts / "marlett.ttf")
        self.regedit(ROOT / "tools" / "wine-display.reg")
        self.set_browser(WinePrefix.win_path(self.browser_exe))
        # The desktop process (notification area, balloons) reads the fonts once.
        self.prefix.restart()

    def regedit(self, path: Path) -> None:
        p = self.prefix.run("reg", ["import", WinePrefix.win_path(path)], timeout=60)
        assert p.popen.returncode == 0, p.stderr

    def reg_text(self, text: str) -> None:
        path = self.prefix.path / f"set.{time.monotonic_ns()}.reg"
        path.write_text("REGEDIT4\r\n\r\n" + text.replace("\n", "\r\n") + "\r\n", encoding="utf-8")
        self.regedit(path)

    def set_browser(self, program: str) -> None:
        command = f'"{program}" "{WinePrefix.win_path(self.browser_record)}" "%1"'
        self.reg_text("[HKEY_LOCAL_MACHINE\\Software\\Classes\\https\\shell\\open\\command]\n"
                      f"@={json.dumps(command)}\n")

    def set_portal_base(self, url: str) -> None:
        # The 64-bit view (regedit.exe is a 32-bit program here and would write the other one).
        p = self.prefix.run("C:\\windows\\system32\\reg.exe",
                            ["add", "HKLM\\Software\\Corvel\\Tray", "/v", "CashierPortalUrl", "/t", "REG_SZ",
                             "/d", url, "/f", "/reg:64"])
        assert p.popen.returncode == 0, p.stderr

    def browser_urls(self) -> list[str]:
        if not self.browser_record.exists():
            return []
        return self.browser_record.read_text(encoding="utf-8").splitlines()

    # -- the agent as a service --------------------------------------------------
    def install_agent(self, instance: str = "CLIENT", **keys) -> int:
        """Writes the configuration, installs and starts the service; its process id."""
        if instance == "SERVER":
            keys = {"node_role": "SERVER", "device_credential": "dc-tray", "agent_key": None, **keys}
        self.node.write_config(instance=instance, **keys)
        args = ["--install"] + (["--instance", instance] if instance != "CLIENT" else [])
        assert self.prefix.run(self.node.agent, args).popen.returncode == 0
        self.installed.append(instance)
        started = self.node.probe("service-start", SERVICES[instance])
        assert started.get("state") == "4", started
        self.node.wait_status('"service":"RUNNING"', instance=instance)
        return int(started["pid"])

    def stop_agent(self, instance: str = "CLIENT") -> None:
        self.node.probe("service-stop", SERVICES[instance])

    def remove_agents(self) -> None:
        for instance in self.installed:
            self.stop_agent(instance)
            self.prefix.run(self.node.agent, ["--uninstall"] + (["--instance", instance] if instance != "CLIENT" else []))
        self.installed.clear()

    # -- the tray ----------------------------------------------------------------
    def start_tray(self, *args: str, fixed_clock: bool = True, env: Optional[dict] = None) -> WineProcess:
        extra = {"CORVEL_TRAY_TEST_UTC": FIXED_UTC} if fixed_clock else {}
        extra.update(env or {})
        p = self.prefix.start(self.tray_exe, list(args), env=extra)
        self.trays.append(p)
        return p

    def run_tray(self, *args: str, timeout: float = 30) -> int:
        p = self.start_tray(*args)
        return p.wait(timeout)

    def window(self, title_part: str = "", visible: Optional[bool] = None, timeout: float = 30) -> TrayWindow:
        def find():
            for w in self.windows():
                if title_part in w.title and (visible is None or w.visible == visible):
                    return w
            return None
        return wait_until(find, timeout=timeout, what=f"tray window {title_part!r} visible={visible}")

    def windows(self) -> list[TrayWindow]:
        return [TrayWindow(**{k: d[k] for k in TrayWindow.__dataclass_fields__}) for d in self.probe("windows")]

    def probe(self, *args: str) -> list[dict]:
        p = self.prefix.run(self.probe_exe, list(args), timeout=60)
        return [json.loads(line) for line in p.stdout.splitlines() if line.strip()]

    def post(self, hwnd: int, message: int, wparam: int = 0, lparam: int = 0) -> None:
        assert self.probe("post", str(hwnd), str(message), str(wparam), str(lparam)) == [{"posted": True}]

    def exit_tray(self, window: TrayWindow) -> None:
        self.post(window.hwnd, WM_COMMAND, IDM_TRAY_EXIT)

    def end_trays(self) -> None:
        for w in self.windows():
            self.exit_tray(w)
        for p in self.trays:
            try:
                p.wait(15)
            except Exception:
                p.kill()
        self.trays.clear()

    # -- message boxes -------------------------------------------------------------
    def boxes(self, visible_only: bool = True) -> list[dict]:
        return [b for b in self.probe("boxes") if b["visible"] or not visible_only]

    def wait_box(self, text_part: str = "", title_part: str = "", timeout: float = 30) -> dict:
        def find():
            for b in self.boxes():
                if text_part in b["text"] and title_part in b["title"]:
                    return b
            return None
        return wait_until(find, timeout=timeout, interval=0.2, what=f"box {title_part!r} {text_part!r}")

    def press(self, box: dict, button_id: int) -> None:
        """Clicks the button with the mouse."""
        [b] = [b for b in box["buttons"] if b["id"] == button_id]
        self.display.click(b["x"] + b["w"] // 2, b["y"] + b["h"] // 2)

    def answer(self, text_part: str, button_id: int = 1) -> dict:
        box = self.wait_box(text_part)
        self.press(box, button_id)
        wait_until(lambda: all(b["hwnd"] != box["hwnd"] for b in self.boxes()), what="box closed")
        return box

    # -- the window's picture --------------------------------------------------------
    def capture(self, window: TrayWindow, name: Optional[str] = None) -> Image.Image:
        """The client area; kept under the build tree's screenshots folder when named."""
        screen = self.display.screenshot()
        image = screen.crop((window.x, window.y, window.x + window.w, window.y + window.h))
        if name:
            ARTEFACTS.mkdir(parents=True, exist_ok=True)
            image.save(ARTEFACTS / f"{name}.png")
        return image

    def click_in(self, window: TrayWindow, x: int, y: int) -> None:
        self.display.click(window.x + x, window.y + y)

    def refresh(self, window: TrayWindow) -> None:
        """Clicks the refresh button (a poll at once)."""
        self.click_in(window, 100, 457)
        self.display.move(window.x + 700, window.y + 300)
        # The button has left its hover look (pictures must not catch it).
        wait_until(lambda: self.capture(window).getpixel((40, 440)) == (255, 255, 255), timeout=10,
                   interval=0.1, what="refresh button without hover")

    def wait_pixel(self, window: TrayWindow, x: int, y: int, colour: str, timeout: float = 30,
                   refresh: bool = True) -> Image.Image:
        """Waits until the window shows `colour` at (x, y), polling at once by
        the refresh button each time."""
        want = rgb(colour)

        def shown():
            image = self.capture(window)
            if image.getpixel((x, y)) == want:
                return image
            if refresh:
                self.refresh(window)
            return None
        return wait_until(shown, timeout=timeout, interval=0.5, what=f"{colour} at {x},{y}")


def compare_with_reference(image: Image.Image, name: str) -> None:
    """The picture matches the suite's reference within a small tolerance:
    almost every pixel within 48 levels per channel. CORVEL_TRAY_WRITE_REFERENCES=1
    writes the references instead."""
    path = REFERENCES / f"{name}.png"
    if os.environ.get("CORVEL_TRAY_WRITE_REFERENCES") == "1":
        REFERENCES.mkdir(parents=True, exist_ok=True)
        image.save(path)
        return
    reference = Image.open(path).convert("RGB")
    assert reference.size == image.size, (reference.size, image.size)
    diff = ImageChops.difference(reference, image).convert("L").point(lambda v: 255 if v > 48 else 0)
    differing = sum(1 for v in diff.getdata() if v)
    assert differing <= image.size[0] * image.size[1] // 500, f"{name}: {differing} pixels differ from the reference"


def sample(image: Image.Image, points: dict) -> dict:
    """{(x, y): "#RRGGBB"} -> what the picture has there, for one assert."""
    return {p: "#%02X%02X%02X" % image.getpixel(p) for p in points}
