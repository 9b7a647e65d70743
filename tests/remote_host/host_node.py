"""Shared fixture of the remote host's black-box tests: one Wine prefix on a
private X display, the stand-in central service with the remote endpoints,
the [agent] file, and runs of the test variant of corvel-remote-host whose
viewer side is a script (tests/fakes/viewer/scripted_transport.cpp)."""
from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Optional, Sequence

from fakes.central import routes_remote
from fakes.central.server import CentralService, Request
from support.node_log import NodeLog
from support.wine import WinePrefix, exe, wait_until

CONFIG = "C:\\ProgramData\\Corvel\\agent.ini"


def join_path(session: str) -> str:
    return f"/api/agent/remote-sessions/{session}/join"


def signals_path(session: str) -> str:
    return f"/api/remote-sessions/{session}/signals"


def state_path(session: str) -> str:
    return f"/api/remote-sessions/{session}/connection-state"


def reported_states(central: CentralService, session: str) -> list[dict]:
    """The connection states the host posted for the session, in order."""
    return [json.loads(r.body) for r in central.requests(state_path(session), "POST")]


class HostRun:
    """One run of the host with its script and what its viewer recorded."""

    def __init__(self, node: "HostNode", session: str, process, record: Path):
        self.node = node
        self.session = session
        self.process = process
        self.record_path = record

    def records(self) -> list[str]:
        if not self.record_path.exists():
            return []
        return self.record_path.read_text(encoding="utf-8", errors="replace").splitlines()

    def records_of(self, word: str) -> list[str]:
        return [r[len(word) + 1:] for r in self.records() if r.startswith(word + " ")]

    def sent(self, type_: Optional[str] = None) -> list[dict]:
        out = [json.loads(t) for t in self.records_of("send")]
        return [m for m in out if type_ is None or m.get("type") == type_]

    def wait_record(self, predicate, timeout: float = 30, what: str = "record"):
        return wait_until(lambda: predicate(self.records()), timeout=timeout, what=what)

    def wait_sent(self, type_: str, count: int = 1, timeout: float = 30) -> list[dict]:
        return wait_until(lambda: len(self.sent(type_)) >= count and self.sent(type_), timeout=timeout,
                          what=f"{count} x {type_} sent")

    def stop(self) -> None:
        """Sets the stop event as the agent does."""
        self.node.prefix.run(self.node.probe, ["set-event", "Global\\Corvel.Remote.Stop." + self.session])

    def wait(self, timeout: float = 60) -> int:
        return self.process.wait(timeout)

    def states(self) -> list[dict]:
        return reported_states(self.node.central, self.session)


class HostNode(NodeLog):
    def __init__(self, prefix: WinePrefix, central: CentralService):
        self.prefix = prefix
        self.central = central
        self.host = exe("corvel-remote-host-scripted")
        self.probe = exe("agent-probe")
        self._serial = 0
        self.runs: list[HostRun] = []

    def end_runs(self) -> None:
        """Stops hosts a failed test left running."""
        for run in self.runs:
            if run.process.running():
                run.stop()
                try:
                    run.wait(20)
                except Exception:
                    run.process.kill()
        self.runs.clear()

    def reset(self) -> None:
        self.central.clear_routes()
        self.central.clear_requests()
        routes_remote.install_defaults(self.central)

    def unique(self, prefix: str = "s") -> str:
        self._serial += 1
        return f"{prefix}-{os.getpid()}-{self._serial}"

    def config_path(self) -> Path:
        return self.prefix.programdata / "Corvel" / "agent.ini"

    def write_config(self, **keys) -> None:
        """[agent] with test defaults overridden by keys (None drops a key)."""
        values = {
            "server_url": self.central.http_url,
            "store_code": "S1",
            "machine_no": "07",
            "agent_key": "agent-key-1",
            "device_instance_id": "dev-S1-07",
        }
        values.update(keys)
        lines = ["[agent]"] + [f"{k}={v}" for k, v in values.items() if v is not None]
        path = self.config_path()
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"\xff\xfe" + ("\r\n".join(lines) + "\r\n").encode("utf-16-le"))

    def start(self, session: str, script: Sequence[str] = (), args: Optional[Sequence[str]] = None,
              env: Optional[dict] = None) -> HostRun:
        self._serial += 1
        script_path = self.prefix.path / f"viewer-{self._serial}.txt"
        script_path.write_text("".join(line + "\n" for line in script), encoding="utf-8")
        record = Path(str(script_path) + ".record")
        argv = list(args) if args is not None else ["--agent", "--config", CONFIG, "--session", session]
        env = {"CORVEL_SCRIPTED_TRANSPORT": WinePrefix.win_path(script_path), **(env or {})}
        run = HostRun(self, session, self.prefix.start(self.host, argv, env=env), record)
        self.runs.append(run)
        return run


def body(r: Request) -> str:
    return r.body.decode("utf-8")
