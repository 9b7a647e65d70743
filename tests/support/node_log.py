"""The node's log files in a prefix, for the classes that drive its programs."""
from __future__ import annotations

from pathlib import Path
from typing import Optional


class NodeLog:
    """Mixed into a test node that has `self.prefix` (a WinePrefix)."""

    def log_path(self, server: bool = False) -> Optional[Path]:
        if not server:
            return self.prefix.programdata / "Corvel" / "logs" / "native.log"
        files = sorted((self.prefix.programdata / "Corvel" / "logs" / "server").glob("server-*.log"))
        return files[-1] if files else None

    def log(self, server: bool = False) -> str:
        path = self.log_path(server)
        return path.read_text(encoding="utf-8", errors="replace") if path and path.exists() else ""

    def mark_log(self, server: bool = False) -> int:
        return len(self.log(server))

    def log_since(self, mark: int, server: bool = False) -> str:
        return self.log(server)[mark:]
