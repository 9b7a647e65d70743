"""The discovery loop under Wine, driven by datagrams from this (Linux)
process to 127.0.0.1:18947, with offers landing at the stand-in central
service. Only loopback is ever used as a target."""
from __future__ import annotations

import re
import select
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from fakes.central.server import CentralService, Reply
from support.wine import WinePrefix, exe, wait_until

PORT = 18947
OFFER = "/api/device/client-discovery/offer"
PREFIX = b"CVL-DISCOVERY-1 "
CREDENTIAL = "dev-cred-7Qx"
STARTED = re.compile(r"^LOG 本店部署发现已启动：支持本机连接，当前有效直连网段=\d+；门店身份仍由中心核验。$")
STARTED_COUNT = re.compile(r"^LOG 本店部署发现已启动：支持本机连接，当前有效直连网段=(\d+)；")
# Scheduling slack of a loaded machine on top of the loop's own bound.
STOP_MARGIN_MS = 1500
PORT_BUSY = "LOG 自动部署发现暂不可用，正在等待网络恢复：本店部署发现端口被占用。"


def discovery_id(n: int) -> str:
    return f"{n:048x}"


def datagram(n: int) -> bytes:
    return PREFIX + discovery_id(n).encode()


class Driver:
    """enrollment_discovery_driver.exe running the loop; commands on stdin,
    log lines and markers in a file."""

    def __init__(self, prefix: WinePrefix, server_url: str, cidrs: str = "", name: str = "driver"):
        self.out_path = prefix.path / f"{name}.out"
        self.err_path = prefix.path / f"{name}.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(
                ["wine", str(exe("enrollment_discovery_driver")), server_url, CREDENTIAL, cidrs],
                env=prefix.env(), stdin=subprocess.PIPE, stdout=out, stderr=err)

    def lines(self) -> list[str]:
        return self.out_path.read_text(encoding="utf-8", errors="replace").splitlines()

    def wait_line(self, match, count: int = 1, timeout: float = 20.0) -> list[str]:
        """Waits for `count` output lines equal to the text (or matching the pattern)."""
        def hits():
            found = [l for l in self.lines()
                     if (match.match(l) if isinstance(match, re.Pattern) else l == match)]
            return found if len(found) >= count else None
        return wait_until(hits, timeout=timeout, what=f"{count} x {match}")

    def networks_lines(self) -> list[str]:
        return [l for l in self.lines() if l.startswith("NETWORKS ")]

    def log_lines(self) -> list[str]:
        return [l for l in self.lines() if l.startswith("LOG ")]

    def send(self, command: str) -> None:
        self.popen.stdin.write((command + "\n").encode())
        self.popen.stdin.flush()

    def advance(self, ms: int, total: int) -> None:
        """Moves the loop's clock and waits until a pass of the loop has read
        it (a jump of 5 s or more makes that pass refresh the adapter list).
        A junk datagram wakes the loop instead of waiting for its time-out."""
        self.send(f"advance {ms}")
        self.wait_line(f"ADVANCED {total}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"wake", ("127.0.0.1", PORT))
        wait_until(lambda: any(l.endswith(f" clock+{total}") for l in self.networks_lines()),
                   timeout=20, what=f"the loop to read clock+{total}")

    def stop(self, timeout: float = 30) -> str:
        if self.popen.poll() is None:
            try:
                self.send("stop")
                self.popen.stdin.close()
            except BrokenPipeError:
                pass
        self.popen.wait(timeout=timeout)
        return self.out_path.read_text(encoding="utf-8", errors="replace")

    def kill(self) -> None:
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait(timeout=10)


@pytest.fixture(scope="module")
def prefix():
    with WinePrefix() as p:
        yield p


@pytest.fixture()
def central():
    with CentralService(https=False) as c:
        c.route("POST", OFFER, Reply(200, "{}"))
        yield c


@pytest.fixture()
def sender():
    """The deploying machine's socket; bound so that anything sent back to it would be seen."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield s
    s.close()


def start_driver(prefix, url, cidrs="", name="driver") -> Driver:
    d = Driver(prefix, url, cidrs, name)
    try:
        d.wait_line(STARTED)
    except Exception:
        d.kill()
        raise
    return d


def nothing_came_back(s: socket.socket) -> bool:
    ready, _, _ = select.select([s], [], [], 0)
    return not ready


def offered_ids(central) -> list[str]:
    return [r.body.decode() for r in central.requests(path=OFFER)]


def body(n: int) -> str:
    return '{"discoveryId":"' + discovery_id(n) + '"}'


def test_valid_datagram_becomes_one_offer_and_malformed_ones_none(prefix, central, sender):
    driver = start_driver(prefix, central.http_url)
    try:
        upper = bytearray(datagram(1))
        upper[-1:] = b"A"
        malformed = [
            datagram(1)[:-1],              # 47 id characters
            datagram(1) + b"0",            # 49
            b"CVL-DISCOVERY-1" + discovery_id(1).encode() + b"0",  # no blank after the prefix
            b"CVL-DISCOVERY-2 " + discovery_id(1).encode(),
            bytes(upper),                  # upper-case hex
            datagram(1) + b" " * 100,      # larger than the receive buffer
            b"",
        ]
        for m in malformed:
            sender.sendto(m, ("127.0.0.1", PORT))
        sender.sendto(datagram(2), ("127.0.0.1", PORT))
        [offer] = central.wait_for(path=OFFER)
        assert offer.method == "POST"
        assert offer.body == body(2).encode()
        assert offer.header("Authorization") == "Device " + CREDENTIAL
        content_types = [v for k, v in offer.headers if k.lower() == "content-type"]
        assert content_types == ["application/json"]
        names = [k.lower() for k, _ in offer.headers]
        assert names.index("authorization") < names.index("content-type")
    finally:
        out = driver.stop()
    # Stopping waits for every running offer: whatever the loop started has arrived.
    assert offered_ids(central) == [body(2)]
    assert nothing_came_back(sender)
    [latency] = re.findall(r"^STOPPED (\d+)$", out, re.M)
    assert int(latency) <= 500 + STOP_MARGIN_MS, latency


def test_same_id_once_per_window_until_the_window_rolls_over(prefix, central, sender):
    driver = start_driver(prefix, central.http_url)
    try:
        sender.sendto(datagram(10), ("127.0.0.1", PORT))
        sender.sendto(datagram(10), ("127.0.0.1", PORT))
        sender.sendto(datagram(11), ("127.0.0.1", PORT))
        central.wait_for(path=OFFER, count=2)
        driver.advance(60000, total=60000)
        sender.sendto(datagram(10), ("127.0.0.1", PORT))
        central.wait_for(path=OFFER, count=3)
    finally:
        driver.stop()
    assert sorted(offered_ids(central)[:2]) == sorted([body(10), body(11)])
    assert offered_ids(central)[2:] == [body(10)]
    assert nothing_came_back(sender)


def test_ninth_offer_in_flight_is_dropped_and_taken_when_resent(prefix, central, sender):
    release = threading.Event()

    def slow(_request):
        release.wait(30)
        return Reply(200, "{}")

    central.route("POST", OFFER, slow)
    driver = start_driver(prefix, central.http_url)
    try:
        for n in range(20, 28):
            sender.sendto(datagram(n), ("127.0.0.1", PORT))
        central.wait_for(path=OFFER, count=8)
        sender.sendto(datagram(28), ("127.0.0.1", PORT))
        # Two passes after the send: the pass that took the datagram is over
        # (before the eight offers reach their 1.5 s time-out).
        driver.advance(5000, total=5000)
        driver.advance(5000, total=10000)
        assert len(central.requests(path=OFFER)) == 8
        central.route("POST", OFFER, Reply(200, "{}"))
        release.set()
        # The eight tasks end on the Wine side with no event to wait on:
        # resend until a slot is free and the id is taken.
        wait_until(lambda: sender.sendto(datagram(28), ("127.0.0.1", PORT)) and
                   len(central.requests(path=OFFER)) >= 9, timeout=20, interval=0.2,
                   what="the resent ninth id to be offered")
    finally:
        release.set()
        driver.stop()
    ids = offered_ids(central)
    # Once taken, the resends are duplicates of the window.
    assert ids.count(body(28)) == 1
    assert len(ids) == 9
    assert nothing_came_back(sender)


@pytest.mark.parametrize("reply, line", [
    (Reply(403, '{"error":"unknown server"}'), "LOG 本地发现请求被中心拒绝，HTTP=403"),
    (Reply(201, "{}"), "LOG 本地发现请求被中心拒绝，HTTP=201"),
    (None, "LOG 本地发现确认连接失败；未向局域网发送任何凭证。"),
    # Answered after the offer's 1500 ms time-out: a failed connection too.
    (Reply(200, "{}", delay=3.0), "LOG 本地发现确认连接失败；未向局域网发送任何凭证。"),
])
def test_offer_outcomes_are_logged(prefix, central, sender, reply, line):
    url = central.http_url
    if reply is None:
        url = central.free_port_url()
    else:
        central.route("POST", OFFER, reply)
    driver = start_driver(prefix, url)
    try:
        sender.sendto(datagram(40), ("127.0.0.1", PORT))
        driver.wait_line(line)
        sender.sendto(datagram(40), ("127.0.0.1", PORT))  # still recorded for the window
        sender.sendto(datagram(41), ("127.0.0.1", PORT))
        driver.wait_line(line, count=2)
    finally:
        out = driver.stop()
    assert out.count(line) == 2
    assert nothing_came_back(sender)


def test_accepted_200_reply_logs_nothing(prefix, central, sender):
    driver = start_driver(prefix, central.http_url)
    try:
        sender.sendto(datagram(50), ("127.0.0.1", PORT))
        central.wait_for(path=OFFER)
    finally:
        driver.stop()
    assert [l for l in driver.log_lines() if not STARTED.match(l)] == []


def test_port_held_by_another_process(prefix, central):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", PORT))
    driver = Driver(prefix, central.http_url, name="held")
    try:
        driver.wait_line(PORT_BUSY)
        # Each run reads the adapters first: two more runs, 5 s apart, log nothing.
        wait_until(lambda: len(driver.networks_lines()) >= 3, timeout=30, what="two retries")
        assert driver.log_lines().count(PORT_BUSY) == 1
        # A minute later (clock seam) the next failing run logs again.
        driver.send("advance 60000")
        driver.wait_line("ADVANCED 60000")
        driver.wait_line(PORT_BUSY, count=2, timeout=30)
        holder.close()
        driver.wait_line(STARTED, timeout=30)
    finally:
        holder.close()
        driver.stop()
    assert driver.log_lines().count(PORT_BUSY) == 2


def test_unreadable_adapters_at_a_refresh_end_the_run_until_they_recover(prefix, central, sender):
    driver = start_driver(prefix, central.http_url)
    try:
        driver.send("adapters fail")
        driver.send("advance 5000")
        driver.wait_line("LOG 自动部署发现暂不可用，正在等待网络恢复：无法读取本店网络适配器，请检查网卡状态或指定服务器地址。")
        driver.send("adapters ok")
        driver.wait_line(STARTED, count=2, timeout=30)
        sender.sendto(datagram(80), ("127.0.0.1", PORT))
        central.wait_for(path=OFFER)
    finally:
        driver.stop()
    assert offered_ids(central) == [body(80)]


def test_refresh_logs_only_a_changed_network_count(prefix, central):
    driver = start_driver(prefix, central.http_url)
    try:
        real = int(STARTED_COUNT.match(driver.wait_line(STARTED)[0]).group(1))
        driver.send("adapters extra")
        driver.advance(5000, total=5000)
        driver.advance(5000, total=10000)  # same list again
        driver.send("adapters ok")
        driver.advance(5000, total=15000)
    finally:
        driver.stop()
    refreshed = [l for l in driver.log_lines() if "本店部署网段已刷新" in l]
    assert refreshed == [f"LOG 本店部署网段已刷新，当前有效直连网段={real + 1}",
                         f"LOG 本店部署网段已刷新，当前有效直连网段={real}"]


def test_invalid_cidrs_keep_discovery_off(prefix, central):
    driver = Driver(prefix, central.http_url, cidrs="10.0.0.0/8,", name="invalid")
    try:
        driver.wait_line("RETURNED")
    finally:
        driver.stop()
    assert driver.log_lines() == ["LOG 本店部署网段配置无效，未开启发现服务。"]
    assert driver.networks_lines() == []
    # The port was never taken.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", PORT))


def test_valid_extra_cidrs_start_discovery(prefix, central, sender):
    driver = start_driver(prefix, central.http_url, cidrs="192.168.2.0/24,10.0.0.0/8")
    try:
        sender.sendto(datagram(60), ("127.0.0.1", PORT))
        central.wait_for(path=OFFER)
    finally:
        driver.stop()


def test_stop_waits_for_running_offers(prefix, central, sender):
    central.route("POST", OFFER, Reply(200, "{}", delay=1.0))
    driver = start_driver(prefix, central.http_url)
    sender.sendto(datagram(70), ("127.0.0.1", PORT))
    sender.sendto(datagram(71), ("127.0.0.1", PORT))
    central.wait_for(path=OFFER, count=2)
    out = driver.stop()
    # The loop sees the stop within its 500 ms receive time-out; then waits
    # for the offers, which had up to 1 s of their reply delay left.
    [latency] = re.findall(r"^STOPPED (\d+)$", out, re.M)
    assert int(latency) <= 500 + 1000 + STOP_MARGIN_MS, latency
    # Both offers got their replies before the loop ended: none failed.
    assert "本地发现确认连接失败" not in out
    # The port is free again once the loop has ended.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", PORT))
