"""The SERVER agent with LAN enrollment enabled: one datagram from this
(Linux) process to 127.0.0.1:18947 becomes one offer at the stand-in central
service, authenticated with the server's device credential."""
from __future__ import annotations

import select
import socket

import pytest

from fakes.central.server import CentralService, Reply
from support.wine import WinePrefix, exe, wait_until

PORT = 18947
OFFER = "/api/device/client-discovery/offer"
CREDENTIAL = "srv-device-cred-41"
DISCOVERY_ID = "5e" * 24
STARTED = "[enrollment] 本店部署发现已启动：支持本机连接，当前有效直连网段="


def write_config(prefix: WinePrefix, central: CentralService) -> str:
    values = {
        "server_url": central.http_url,
        "node_role": "SERVER",
        "store_code": "S01",
        "machine_no": "1",
        "device_instance_id": "dev-S01-server",
        "device_credential": CREDENTIAL,
        "lan_enrollment_enabled": "true",
        "lan_enrollment_cidrs": "10.8.0.0/16",
        "maximum_heartbeat_seconds": "60",
    }
    text = "\r\n".join(["[agent]"] + [f"{k}={v}" for k, v in values.items()]) + "\r\n"
    path = prefix.programdata / "Corvel" / "server-agent.ini"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
    return "C:\\ProgramData\\Corvel\\server-agent.ini"


def server_log(prefix: WinePrefix) -> str:
    files = sorted((prefix.programdata / "Corvel" / "logs" / "server").glob("server-*.log"))
    return "".join(f.read_text(encoding="utf-8", errors="replace") for f in files)


def test_server_agent_forwards_one_datagram_as_one_offer():
    with CentralService(https=False) as central, WinePrefix() as prefix:
        central.route("POST", OFFER, Reply(200, "{}"))
        config = write_config(prefix, central)
        agent = prefix.start(exe("agent-service"), ["--console", "--instance", "SERVER", "--config", config])
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind(("127.0.0.1", 0))
        try:
            wait_until(lambda: STARTED in server_log(prefix) or not agent.running(), timeout=60,
                       what="discovery to start in the agent")
            assert agent.running(), agent.stderr
            sender.sendto(b"CVL-DISCOVERY-1 " + DISCOVERY_ID.encode(), ("127.0.0.1", PORT))
            [offer] = central.wait_for(path=OFFER)
            assert offer.body == ('{"discoveryId":"' + DISCOVERY_ID + '"}').encode()
            assert offer.header("Authorization") == "Device " + CREDENTIAL
            assert offer.header("Content-Type") == "application/json"
        finally:
            agent.kill()
            ready, _, _ = select.select([sender], [], [], 0)
            sender.close()
        assert not ready, "the agent sent something back onto the network"
        assert len(central.requests(path=OFFER)) == 1
