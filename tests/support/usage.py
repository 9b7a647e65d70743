"""Handle count and private bytes of a program under Wine, read by the
process-usage helper from outside the program, and the rule for steady
growth over many cycles."""
from __future__ import annotations

import re
from dataclasses import dataclass

from support.wine import WinePrefix, exe

# What one program may gain between the warmed-up sample and the last one
# without counting as growth (caches, a heap's high-water mark).
HANDLE_SLACK = 12
PRIVATE_SLACK = 12 * 1024 * 1024


@dataclass
class Usage:
    handles: int
    private: int

    def __str__(self) -> str:
        return f"handles={self.handles} private={self.private / 1048576:.1f} MiB"


def usage(prefix: WinePrefix, image: str) -> Usage:
    p = prefix.run(exe("process-usage"), [image], timeout=60)
    m = re.search(r"handles=(\d+) private=(\d+)", p.stdout)
    assert p.popen.returncode == 0 and m, f"no usage for {image}: {p.stdout} {p.stderr}"
    return Usage(int(m.group(1)), int(m.group(2)))


def assert_flat(label: str, samples: list[Usage]) -> None:
    """samples[0] at the start, samples[1] once warmed up, the rest later;
    prints them all and fails when the end is well above the warmed-up one."""
    print(f"{label}: start {samples[0]}, warmed up {samples[1]}, end {samples[-1]}")
    print(f"{label}: all samples " + "; ".join(str(s) for s in samples))
    warm, end = samples[1], samples[-1]
    assert end.handles - warm.handles <= HANDLE_SLACK, f"{label}: handles grew from {warm.handles} to {end.handles}"
    assert end.private - warm.private <= PRIVATE_SLACK, f"{label}: private bytes grew from {warm} to {end}"


def samples_over(prefix: WinePrefix, image: str, central, path: str, method: str, cycle, rounds: int) -> list[Usage]:
    """Usage once the program has made its first request, after its first
    round of a HostileCycle's replies (warmed up), every three rounds after
    that, and once the cycle is spent."""
    central.wait_for(path, count=1, method=method, timeout=60)
    samples = [usage(prefix, image)]
    per_round = cycle.total // rounds
    for served in range(per_round, cycle.total + 1, per_round * 3):
        central.wait_for(path, count=served, method=method, timeout=300)
        samples.append(usage(prefix, image))
    central.wait_for(path, count=cycle.total + 1, method=method, timeout=300)
    samples.append(usage(prefix, image))
    return samples
