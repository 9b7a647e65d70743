"""Private Wine prefixes for black-box tests of the Windows programs.

Each WinePrefix is a copy of the template prefix (Windows 10, test CA
trusted) with its own persistent wineserver, so services survive and tests
of one architecture never share ProgramData, services or pipes.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Optional, Sequence

ROOT = Path(os.environ.get("CORVEL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
STATE = Path(os.environ.get("CORVEL_STATE_DIR") or ROOT / ".build")
TEMPLATE = Path(os.environ.get("CORVEL_WINE_TEMPLATE") or STATE / "wine-template")
ARCH = os.environ.get("CORVEL_ARCH", "win64")
BUILD = Path(os.environ.get("CORVEL_BUILD_DIR") or ROOT / "build" / ARCH)

BASE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "winedbg.exe=d;mscoree,mshtml=", "WINEARCH": "win64"}


def exe(name: str) -> Path:
    """Path of a built program of this architecture, found anywhere in the build tree."""
    hits = sorted(BUILD.rglob(name if name.endswith(".exe") else name + ".exe"))
    hits = [h for h in hits if "CMakeFiles" not in h.parts]
    if not hits:
        raise FileNotFoundError(f"{name} not built in {BUILD}")
    return hits[0]


class WineProcess:
    """A program started in the prefix; output goes to files (never a pipe:
    processes Wine starts can keep a pipe open for ever)."""

    def __init__(self, popen: subprocess.Popen, out: Path, err: Path):
        self.popen = popen
        self.out_path = out
        self.err_path = err

    def wait(self, timeout: float = 60) -> int:
        return self.popen.wait(timeout=timeout)

    @property
    def stdout(self) -> str:
        return self.out_path.read_text(encoding="utf-8", errors="replace")

    @property
    def stderr(self) -> str:
        return self.err_path.read_text(encoding="utf-8", errors="replace")

    def running(self) -> bool:
        return self.popen.poll() is None

    def kill(self) -> None:
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait(timeout=10)


class WinePrefix:
    def __init__(self, keep: bool = False, env: Optional[dict] = None):
        if not (TEMPLATE / ".done").exists():
            raise RuntimeError(f"no template prefix at {TEMPLATE}; run tools/setup-test-env.sh")
        (STATE / "run").mkdir(parents=True, exist_ok=True)
        self.path = Path(tempfile.mkdtemp(prefix="py.", dir=STATE / "run"))
        self.keep = keep
        self._env = dict(env or {})  # given to every program of the prefix (a display, for example)
        self._procs: list[WineProcess] = []
        self._n = 0

    def __enter__(self) -> "WinePrefix":
        subprocess.run([str(ROOT / "tools" / "clone-prefix.sh"), str(TEMPLATE), str(self.path)], check=True)
        subprocess.run(["wineserver", "-p"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def restart(self) -> None:
        """Ends every process of the prefix and its server (which saves the
        registry), then starts the server again: later programs start afresh."""
        subprocess.run(["wineserver", "-k"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-p"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def close(self) -> None:
        for p in self._procs:
            p.kill()
        subprocess.run(["wineserver", "-k"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.keep:
            shutil.rmtree(self.path, ignore_errors=True)

    # -- environment and paths ----------------------------------------------
    def env(self, extra: Optional[dict] = None) -> dict:
        env = dict(os.environ)
        env.update(BASE_ENV)
        env["WINEPREFIX"] = str(self.path)
        env.update(self._env)
        if extra:
            env.update(extra)
        return env

    @property
    def drive_c(self) -> Path:
        return self.path / "drive_c"

    @property
    def programdata(self) -> Path:
        return self.drive_c / "ProgramData"

    def unix_path(self, win: str) -> Path:
        """C:\\x\\y -> <prefix>/drive_c/x/y; Z:\\x -> /x."""
        drive, rest = win[0].lower(), win[2:].replace("\\", "/").lstrip("/")
        if drive == "c":
            return self.drive_c / rest
        if drive == "z":
            return Path("/") / rest
        raise ValueError(win)

    @staticmethod
    def win_path(unix: os.PathLike | str) -> str:
        """A Linux path as Wine sees it through drive Z:."""
        return "Z:" + str(Path(unix).resolve()).replace("/", "\\")

    # -- running programs -----------------------------------------------------
    def start(self, program: os.PathLike | str, args: Sequence[str] = (), env: Optional[dict] = None) -> WineProcess:
        self._n += 1
        out = self.path / f"out.{self._n}.txt"
        err = self.path / f"err.{self._n}.txt"
        with open(out, "wb") as o, open(err, "wb") as e:
            popen = subprocess.Popen(["wine", str(program), *args], env=self.env(env),
                                     stdin=subprocess.DEVNULL, stdout=o, stderr=e)
        proc = WineProcess(popen, out, err)
        self._procs.append(proc)
        return proc

    def run(self, program: os.PathLike | str, args: Sequence[str] = (), timeout: float = 60,
            env: Optional[dict] = None) -> WineProcess:
        """Runs to completion. The exit status is wine's: the low byte only."""
        p = self.start(program, args, env)
        p.wait(timeout)
        return p

    def wait_idle(self) -> None:
        """Waits until every non-service process of the prefix has ended."""
        subprocess.run(["wineserver", "-w"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def wait_until(predicate, timeout: float = 20.0, interval: float = 0.05, what: str = "condition"):
    """Polls a condition that has no event to wait on (a file appearing, a
    process ending inside Wine)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)
