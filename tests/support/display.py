"""A private virtual X display (Xvfb on a free display number) with the
tools that look at it and drive it like a user: screenshots (imagemagick)
and mouse input (xdotool)."""
from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path
from typing import Optional

from PIL import Image


class VirtualDisplay:
    def __init__(self, width: int = 1280, height: int = 1024):
        self.size = (width, height)
        self.name = ""
        self._proc: Optional[subprocess.Popen] = None

    def __enter__(self) -> "VirtualDisplay":
        read_fd, write_fd = os.pipe()
        self._log = tempfile.TemporaryFile()
        # -displayfd: Xvfb picks a free number and writes it to the pipe once it listens.
        self._proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            self._proc.kill()
            self._log.seek(0)
            raise RuntimeError("Xvfb did not start: " + self._log.read().decode(errors="replace"))
        self.name = ":" + number
        return self

    def __exit__(self, *exc) -> None:
        if self._proc and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
        self._log.close()

    def env(self) -> dict:
        return {"DISPLAY": self.name}

    def _run(self, *argv: str, timeout: float = 30) -> None:
        subprocess.run(list(argv), env={**os.environ, "DISPLAY": self.name}, check=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def screenshot(self, path: Optional[Path] = None) -> Image.Image:
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "screen.png"
            self._run("import", "-display", self.name, "-window", "root", str(out))
            image = Image.open(out).convert("RGB")
            image.load()
        if path is not None:
            path.parent.mkdir(parents=True, exist_ok=True)
            image.save(path)
        return image

    def click(self, x: int, y: int, button: int = 1) -> None:
        """Moves there, then presses and releases (separately, as a hand does)."""
        self._run("xdotool", "mousemove", str(x), str(y), "sleep", "0.2", "mousedown", str(button),
                  "sleep", "0.1", "mouseup", str(button))

    def move(self, x: int, y: int) -> None:
        self._run("xdotool", "mousemove", str(x), str(y))

    def wait_window(self, name: str, timeout: float = 30) -> None:
        """Waits until a visible window of that name is mapped."""
        self._run("xdotool", "search", "--sync", "--onlyvisible", "--name", name, timeout=timeout)

    def key(self, *keys: str) -> None:
        self._run("xdotool", "key", *keys)
