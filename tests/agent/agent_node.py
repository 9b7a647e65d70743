"""Shared fixture of the agent's black-box tests: one Wine prefix, the
stand-in central service, the agent's INI file, and readers for what crosses
the agent's boundaries (pipe replies, the log, the stand-in remote host's
record)."""
from __future__ import annotations

import configparser
import os
import signal
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from fakes.central.server import CentralService, Reply
from support.node_log import NodeLog
from support.wine import ARCH, WinePrefix, exe, wait_until

HEARTBEAT = "/api/machines/heartbeat"
BOOTSTRAP = "/api/client-bootstrap/session"
PORTAL = "/api/device/cashier-portal"
IS_64 = ARCH == "win64"


def fnv1a64(text: str) -> int:
    h = 0xCBF29CE484222325
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def fnv1a32(text: str) -> int:
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def refresh_jitter(device_id: str) -> int:
    """The refresh offset this build's agent must choose."""
    return (fnv1a64(device_id) if IS_64 else fnv1a32(device_id)) % 7201


@dataclass
class HostRecord:
    event: str       # start, stopped, exited, duplicate
    pid: int
    tick: int
    command_line: str


class Node(NodeLog):
    """One prefix with helpers; agents are started one at a time."""

    def __init__(self, prefix: WinePrefix, central: CentralService):
        self.prefix = prefix
        self.central = central
        self.agent = exe("agent-service")
        self.fake_host = exe("fake-remote-host")
        self.pipe_client = exe("agent-pipe-client")
        self.probe_exe = exe("agent-probe")
        self.process = None
        self.clock_file = prefix.path / "test-clock.txt"
        self.set_clock(0)

    # -- configuration ---------------------------------------------------------
    def config_path(self, instance: str = "CLIENT") -> Path:
        name = "server-agent.ini" if instance == "SERVER" else "agent.ini"
        return self.prefix.programdata / "Corvel" / name

    @staticmethod
    def win_config_path(instance: str = "CLIENT") -> str:
        name = "server-agent.ini" if instance == "SERVER" else "agent.ini"
        return "C:\\ProgramData\\Corvel\\" + name

    def write_config(self, instance: str = "CLIENT", remote_mode: str = "obey", **keys) -> Path:
        """[agent] with test defaults overridden by keys (None drops a key)."""
        values = {
            "server_url": self.central.http_url,
            "store_code": "S01",
            "machine_no": "12",
            "agent_key": "agent-key-1",
            "device_instance_id": "dev-S01-12",
            "remote_host_path": WinePrefix.win_path(self.fake_host),
            "maximum_heartbeat_seconds": "3",
        }
        values.update(keys)
        lines = ["[agent]"] + [f"{k}={v}" for k, v in values.items() if v is not None]
        lines += ["", "[update]", "", "[fake_remote_host]", f"mode={remote_mode}",
                  f"record={self.win_record_path}"]
        path = self.config_path(instance)
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.exists():
            os.chmod(path, 0o644)
        # UTF-16 with BOM: the private-profile functions then keep any text.
        path.write_bytes(b"\xff\xfe" + ("\r\n".join(lines) + "\r\n").encode("utf-16-le"))
        self.host_record_path.unlink(missing_ok=True)
        return path

    def read_config(self, instance: str = "CLIENT") -> configparser.ConfigParser:
        raw = self.config_path(instance).read_bytes()
        text = raw[2:].decode("utf-16-le") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8", "replace")
        cp = configparser.ConfigParser(interpolation=None)
        cp.read_string(text)
        return cp

    # -- running -------------------------------------------------------------
    def start(self, *args: str, instance: str = "CLIENT", clock: bool = True, env: Optional[dict] = None):
        """Runs agent-service --console and waits until its control pipe answers."""
        self.stop()
        argv = ["--console", "--config", self.win_config_path(instance)]
        if instance != "CLIENT":
            argv += ["--instance", instance]
        env = dict(env or {})
        if clock:
            env["CORVEL_AGENT_TEST_CLOCK_FILE"] = WinePrefix.win_path(self.clock_file)
        self.process = self.prefix.start(self.agent, [*argv, *args], env=env or None)
        wait_until(lambda: self.pipe_ok(instance) or not self.process.running(), timeout=30,
                   what="agent control pipe")
        assert self.process.running(), self.process.stderr
        return self.process

    def stop(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process = None

    def interrupt(self) -> int:
        """Ctrl+C for the console agent: Wine turns SIGINT to the program's own
        process into a console control event. Returns the exit code."""
        # Only this prefix's agent: other test modules run agents at the same time.
        marker = b"WINEPREFIX=" + str(self.prefix.path).encode() + b"\0"
        candidates = []
        for entry in Path("/proc").iterdir():
            try:
                stat = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                args = (entry / "cmdline").read_bytes()
                environ = (entry / "environ").read_bytes() + b"\0"
            except (OSError, IndexError):
                continue
            # Fields after the name: state first, start time twentieth.
            if (stat[0] != "Z" and b"agent-service.exe" in args and b"start.exe" not in args
                    and marker in environ):
                candidates.append((int(stat[19]), int(entry.name)))
        assert candidates, "agent process not found"
        os.kill(max(candidates)[1], signal.SIGINT)     # the newest: this test's agent
        code = self.process.wait(30)
        self.process = None
        return code

    def unique(self, prefix: str) -> str:
        """A session id no earlier test of the prefix used (their hosts may still run)."""
        self._serial = getattr(self, "_serial", 0) + 1
        return f"{prefix}-{self._serial}"

    def set_clock(self, seconds: int) -> None:
        """Shifts the agent's monotonic clock (test seam) by this many seconds."""
        self.clock_file.write_text(str(seconds))

    # -- pipes -----------------------------------------------------------------
    def pipe(self, *args: str, instance: str = "CLIENT") -> tuple[int, bytes]:
        argv = (["--instance", instance] if instance != "CLIENT" else []) + list(args)
        p = self.prefix.run(self.pipe_client, argv, timeout=60)
        return p.popen.returncode, p.out_path.read_bytes()

    def pipe_ok(self, instance: str = "CLIENT") -> bool:
        rc, _ = self.pipe("STATUS", instance=instance)
        return rc == 0

    def command(self, text: str, instance: str = "CLIENT") -> str:
        rc, out = self.pipe(text, instance=instance)
        assert rc == 0, "pipe transaction failed"
        return out.decode("utf-8")

    def status(self, instance: str = "CLIENT") -> str:
        return self.command("STATUS", instance)

    def wait_status(self, *texts: str, instance: str = "CLIENT", timeout: float = 30) -> str:
        """The first STATUS reply that contains every text (the worker
        publishes a heartbeat's outcome shortly after the request)."""
        def ready():
            rc, out = self.pipe("STATUS", instance=instance)
            reply = out.decode("utf-8")
            return reply if rc == 0 and all(t in reply for t in texts) else None
        return wait_until(ready, timeout=timeout, what=f"status with {texts}")

    @contextmanager
    def probe_holding(self, *args: str, ready: str = "held=1"):
        """Runs agent-probe ARGS with a fresh release event as its last argument;
        yields the process once it printed `ready`, and releases it at the end."""
        release = f"Local\\corvel-test-{self.unique('hold')}"
        p = self.prefix.start(self.probe_exe, [*args, release])
        try:
            wait_until(lambda: ready in p.stdout or not p.running(), what=f"agent-probe {args[0]}")
            assert ready in p.stdout, p.stdout
            yield p
        finally:
            self.probe("set-event", release)
            p.wait(30)

    def probe(self, *args: str, timeout: float = 60) -> dict:
        p = self.prefix.run(self.probe_exe, list(args), timeout=timeout)
        out: dict = {"ace": []}
        for line in p.stdout.splitlines():
            k, _, v = line.partition("=")
            if k == "ace":
                out["ace"].append(v)
            else:
                out[k] = v
        return out

    # -- the agent's log (the rest in NodeLog) ----------------------------------------
    def wait_log(self, text: str, mark: int = 0, server: bool = False, timeout: float = 30) -> str:
        return wait_until(lambda: text in self.log_since(mark, server) and self.log_since(mark, server),
                          timeout=timeout, what=f"log line {text!r}")

    # -- the stand-in remote host ----------------------------------------------------
    @property
    def host_record_path(self) -> Path:
        return self.prefix.path / "remote-host-record.txt"

    @property
    def win_record_path(self) -> str:
        return WinePrefix.win_path(self.host_record_path)

    def host_records(self) -> list[HostRecord]:
        if not self.host_record_path.exists():
            return []
        out = []
        for line in self.host_record_path.read_text(encoding="utf-8").splitlines():
            parts = line.split(" ", 3)
            out.append(HostRecord(parts[0], int(parts[1]), int(parts[2]), parts[3] if len(parts) > 3 else ""))
        return out

    def host_events(self, event: str) -> list[HostRecord]:
        return [r for r in self.host_records() if r.event == event]

    def wait_host(self, event: str, count: int = 1, timeout: float = 30) -> list[HostRecord]:
        return wait_until(lambda: len(self.host_events(event)) >= count and self.host_events(event),
                          timeout=timeout, what=f"{count} x remote host {event}")

    def expected_host_command_line(self, session: str, instance: str = "CLIENT") -> str:
        return (f'"{WinePrefix.win_path(self.fake_host)}" --agent --config "{self.win_config_path(instance)}" '
                f'--session "{session}"')

    # -- heartbeats --------------------------------------------------------------
    def heartbeats(self):
        return self.central.requests(HEARTBEAT, "POST")

    def wait_heartbeats(self, count: int, timeout: float = 30):
        return self.central.wait_for(HEARTBEAT, count=count, method="POST", timeout=timeout)

    def next_heartbeats(self, more: int = 1, timeout: float = 30):
        """Waits for `more` heartbeats after the ones seen so far."""
        return self.wait_heartbeats(len(self.heartbeats()) + more, timeout)


def heartbeat_reply(next_seconds: int = 3, request: Optional[dict] = None, session: Optional[str] = None,
                    branding: Optional[str] = None, status: int = 200) -> Reply:
    import json
    parts = [f'"nextHeartbeatSeconds":{next_seconds}']
    if request is not None:
        parts.append('"remoteRequest":' + json.dumps(request, ensure_ascii=False, separators=(",", ":")))
    if session is not None:
        parts.append('"remoteSession":{"id":' + json.dumps(session) + "}")
    if branding is not None:
        parts.append('"branding":' + branding)
    return Reply(status, "{" + ",".join(parts) + "}")
