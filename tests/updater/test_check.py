"""One update check against the stand-in central service: the plan request,
the credential header, and what ends or skips a check."""
import pytest

from fakes.central.server import Reply
from updater_node import PLAN


def test_plan_request_line_and_header(node):
    node.write_config({"server_url": node.central.https_url},
                      {"device_credential": "dev-cred", "client_session_token": "tok",
                       "platform": "WINDOWS_CLIENT", "current_version": "0.13.0-rc.1"})
    p = node.once()
    assert p.wait() == 0, p.stderr
    [request] = node.central.requests(path=PLAN)
    assert request.method == "GET"
    assert request.target == "/api/device/update-plan?platform=WINDOWS_CLIENT&currentVersion=0.13.0-rc.1"
    assert [(k, v) for k, v in request.headers if k.lower() == "authorization"] == [
        ("Authorization", "Device dev-cred")]
    assert request.body == b""


def test_client_session_token_is_used_without_a_credential(node):
    node.write_config({"server_url": node.central.https_url}, {"client_session_token": "tok-123"})
    assert node.once().wait() == 0
    [request] = node.central.requests(path=PLAN)
    assert request.header("Authorization") == "Client tok-123"
    assert request.target == "/api/device/update-plan?platform=WINDOWS_CLIENT&currentVersion=0.12.4"


def test_disabled_channel_sends_nothing(node):
    node.write_config({"server_url": node.central.https_url}, {"device_credential": "d", "enabled": "off"})
    p = node.once()
    assert p.wait() == 0, p.stderr
    assert node.central.requests() == []
    assert "[updater]" not in node.log()


def test_missing_credential_waits_for_provisioning(node):
    node.write_config({"server_url": node.central.https_url}, {})
    p = node.once()
    assert p.wait() == 0, p.stderr
    assert node.central.requests() == []
    assert "[updater] node credential is not available; update channel is waiting for provisioning" in node.log()


@pytest.mark.parametrize("status", [204, 304, 404, 500])
def test_plan_status_other_than_200_fails_the_check(node, status):
    node.standard_config()
    node.plan("", status=status)
    p = node.once()
    assert p.wait() == 1
    assert p.stderr.strip().endswith("Updater startup failed: update plan request failed")


def test_unreachable_central_service_fails_the_check_with_the_transport_text(node):
    node.write_config({"server_url": node.central.free_port_url()}, {"device_credential": "d"})
    p = node.once()
    assert p.wait() == 1
    assert "Updater startup failed: " in p.stderr
    assert "update plan request failed" not in p.stderr
