"""Benchmark of the shipped x64 remote host under Wine: a desktop that changes
in every frame (1920x1080 on Xvfb), headless Chromium as the viewer over
loopback. Prints the host's CPU per frame and share of one core, delivered
fps and capture-to-receive latency p50/p95. A command, not a test:
tools/bench-wine-remote-host.sh [seconds]."""
from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

from fakes.central.server import CentralService
from host_node import HostNode
from support.wine import WinePrefix, exe, wait_until
from wine_session import connect, open_viewer, pattern_desktop, wait_frames

TICKS = os.sysconf("SC_CLK_TCK")
NTP_EPOCH_MS = 2208988800000   # the host stamps frames with NTP milliseconds


def linux_pid_of(prefix: WinePrefix, name: str) -> int:
    """The Linux process Wine runs a program in (wineserver: wineserver64), found
    by its name and its prefix."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
            environ = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        program = cmdline[0].decode(errors="replace").replace("\\", "/").rsplit("/", 1)[-1]
        if program.startswith(name) and f"WINEPREFIX={prefix.path}".encode() in environ:
            return int(entry.name)
    raise LookupError(name)


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def capture_ms(rtp: int, near_ms: float) -> float:
    """The capture time an RTP timestamp (90 x capture ms, mod 2^32) stands
    for, taken as the latest one not after near_ms."""
    back = (int(near_ms * 90) - rtp) % (1 << 32)
    return near_ms - back / 90


def main(seconds: float) -> None:
    with tempfile.TemporaryDirectory() as tmp, CentralService(https=False) as central, WinePrefix() as prefix:
        node = HostNode(prefix, central)
        node.host = exe("corvel-remote-host")
        with pattern_desktop(prefix, Path(tmp), moving=True):
            sid = node.unique("bench")
            viewer = open_viewer(node, sid)
            node.write_config()
            run = node.start(sid)
            try:
                connect(node, viewer, sid)
                wait_frames(viewer, 15)
                host_pid = linux_pid_of(prefix, "corvel-remote-host.exe")
                server_pid = linux_pid_of(prefix, "wineserver")
                before = viewer.ask("inbound", "inbound")
                seen = len(viewer.ask("record", "record")["frames"])
                cpu0, server0, t0 = cpu_seconds(host_pid), cpu_seconds(server_pid), time.monotonic()
                wait_until(lambda: time.monotonic() - t0 >= seconds, timeout=seconds + 5, interval=0.5,
                           what="the measured run")
                cpu1, server1, t1 = cpu_seconds(host_pid), cpu_seconds(server_pid), time.monotonic()
                after = viewer.ask("inbound", "inbound")
                record = viewer.ask("record", "record")
                origin = viewer.ask("timeOrigin", "timeOrigin")
            finally:
                viewer.close()
                run.stop()
                run.wait(60)
    elapsed = t1 - t0
    frames = after["framesDecoded"] - before["framesDecoded"]
    host_cpu = cpu1 - cpu0
    latencies = []
    for f in record["frames"][seen:]:
        if f.get("rtp") is None or f.get("receiveTime") is None:
            continue
        received = origin + f["receiveTime"] + NTP_EPOCH_MS
        latencies.append(received - capture_ms(f["rtp"], received))
    print(f"desktop {after.get('frameWidth')}x{after.get('frameHeight')}, {elapsed:.1f} s measured")
    print(f"delivered fps          {frames / elapsed:.1f}")
    print(f"host CPU               {100 * host_cpu / elapsed:.1f} % of one core, "
          f"{1000 * host_cpu / max(frames, 1):.1f} ms per frame (capture, conversion, encoding, sending)")
    print(f"wineserver CPU         {100 * (server1 - server0) / elapsed:.1f} % of one core")
    if latencies:
        print(f"capture to receive     p50 {percentile(latencies, 50):.1f} ms, p95 {percentile(latencies, 95):.1f} ms "
              f"({len(latencies)} frames)")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 20.0)
