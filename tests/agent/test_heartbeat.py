"""Heartbeats as the stand-in central service receives them, and what the
agent makes of the replies (seen through STATUS and the Branding folder)."""
import os
import re
import shutil

import pytest

from agent_node import HEARTBEAT, heartbeat_reply
from fakes.central.server import Reply
from support.planted import OTHER_USER, plant


@pytest.fixture(scope="module")
def computer_name(shared_node):
    return shared_node.probe("computer-name", "-")["name"]


@pytest.mark.parametrize("keys, device_id, role, preauthorized, local_ip", [
    ({}, "dev-S01-12", "CLIENT", "false", ""),
    ({"device_instance_id": None, "node_role": "server", "preauthorized_remote": "TRUE",
      "local_ip": "192.168.5.20", "device_credential": "dc"}, None, "SERVER", "true", "192.168.5.20"),
    ({"node_role": "CLIENT", "preauthorized_remote": "true", "store_code": "店\"01"}, "dev-S01-12", "CLIENT",
     "false", ""),
])
def test_heartbeat_body_is_exact(node, computer_name, keys, device_id, role, preauthorized, local_ip):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config(**keys)
    node.start()
    hb = node.wait_heartbeats(1)[0]
    store = keys.get("store_code", "S01").replace('"', '\\"')
    device_id = device_id or f"S01-12-{computer_name}"
    expected = (
        f'{{"storeCode":"{store}","machineNo":"12","deviceId":"{device_id}","hostname":"{computer_name}",'
        f'"osVersion":"@OS@","clientVersion":"0.12.4","nodeRole":"{role}",'
        f'"preauthorizedRemote":{preauthorized},"localIp":"{local_ip}","currentUserPresent":true,'
        f'"diagnostics":{{"service":"RUNNING","network":"OK"}}}}')
    pattern = re.escape(expected).replace("@OS@", r"Windows [^\"]+")
    assert re.fullmatch(pattern, hb.body.decode("utf-8")), hb.body.decode("utf-8")
    assert hb.header("Content-Type") == "application/json; charset=utf-8"


@pytest.mark.parametrize("keys, name, value", [
    ({"device_credential": "dc-9", "client_session_token": "cs-9"}, "Authorization", "Device dc-9"),
    ({"client_session_token": "cs-9"}, "Authorization", "Client cs-9"),
    ({"agent_key": "ak-9"}, "X-Agent-Key", "ak-9"),
])
def test_exactly_one_credential_header_by_precedence(node, keys, name, value):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config(**{"agent_key": None, **keys})
    node.start()
    hb = node.wait_heartbeats(1)[0]
    credentials = [(k, v) for k, v in hb.headers if k.lower() in ("authorization", "x-agent-key")]
    assert credentials == [(name, value)]


# maximum_heartbeat_seconds, reply, period the agent waits
PERIODS = [
    ("10", heartbeat_reply(5), 5),
    ("4", heartbeat_reply(45), 4),
    ("60", heartbeat_reply(0), 3),
    ("6", Reply(200, '{"nextHeartbeatSeconds":"3"}'), 6),        # a string is no number: 30
    ("60", Reply(503, '{"error":"maintenance","nextHeartbeatSeconds":5}'), 5),
]


@pytest.mark.parametrize("maximum, reply, period", PERIODS)
def test_period_is_the_smaller_of_the_bound_and_the_reply(node, maximum, reply, period):
    node.central.route("POST", HEARTBEAT, reply)
    node.write_config(maximum_heartbeat_seconds=maximum)
    node.start()
    first, second = node.wait_heartbeats(2, timeout=period + 20)[:2]
    assert period - 0.3 <= second.time - first.time <= period + 2.5


def test_rejections_show_in_center_error_until_a_heartbeat_is_accepted(node):
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3), times=None)
    node.central.route("POST", HEARTBEAT, Reply(500, ""), times=2)
    node.central.route("POST", HEARTBEAT, Reply(503, '{"error":"maintenance","nextHeartbeatSeconds":3}'), times=2)
    node.write_config()
    node.start()
    assert '"heartbeat":"OFFLINE"' in node.wait_status('"centerError":"maintenance"')
    node.wait_status('"centerError":"heartbeat rejected (HTTP 500)"')
    assert '"heartbeat":"ONLINE"' in node.wait_status('"centerError":""', '"ONLINE"')
    log = node.log()
    assert "heartbeat rejected: maintenance" in log and "heartbeat rejected: heartbeat rejected (HTTP 500)" in log


def _serve_in_turn(bodies):
    """Each body answers two heartbeats in a row; the last one answers the rest."""
    calls = []

    def responder(request):
        calls.append(request)
        return Reply(200, bodies[min((len(calls) - 1) // 2, len(bodies) - 1)])
    return responder


def test_reply_parts_are_taken_only_from_their_exact_markers(node):
    announced = ('{"nextHeartbeatSeconds":3,"remoteRequest":{"id":"r-1","technicianName":"李工",'
                 '"problemDescription":"蓝屏","expiresAt":"2026-12-22T00:00:00Z"},'
                 '"remoteSession":{"id":"hb-s-1"},"branding":{"productName":"极速网咖","logoVersion":3}}')
    spaced = ('{"nextHeartbeatSeconds":3,"remoteRequest": {"id":"r-2","technicianName":"x"},'
              '"remoteSession": {"id":"hb-s-2"},"branding": {"productName":"y"}}')
    nulls = '{"nextHeartbeatSeconds":3,"remoteRequest":null,"remoteSession":null,"branding":null}'
    node.central.route("POST", HEARTBEAT, _serve_in_turn([announced, spaced, nulls]))
    node.write_config()
    node.start()
    node.wait_heartbeats(2)
    status = node.status()
    for part in ('"remoteAuthorized":true', '"announcedRemoteSessionId":"hb-s-1"', '"remoteSessionId":"hb-s-1"',
                 '"pendingRemoteRequestId":"r-1"', '"pendingTechnicianName":"李工"',
                 '"pendingProblemDescription":"蓝屏"', '"pendingExpiresAt":"2026-12-22T00:00:00Z"',
                 '"brandingProductName":"极速网咖"', '"brandingLogoVersion":3'):
        assert part in status
    for count in (4, 6):
        node.wait_heartbeats(count)
        status = node.status()
        assert ('"remoteAuthorized":false,"announcedRemoteSessionId":"","remoteSessionId":""' in status)
        assert '"pendingRemoteRequestId":"","pendingTechnicianName":""' in status
        assert '"brandingProductName":"Corvel","brandingLogoPath":"","brandingLogoVersion":0' in status
    assert [r.command_line.endswith('--session "hb-s-1"') for r in node.host_events("start")] == [True]


def _branding(org, version, path="/brand/logo.png"):
    return heartbeat_reply(3, branding=f'{{"productName":"P","logoPath":"{path}","logoVersion":{version},'
                                       f'"agentOrgId":{org}}}')


def test_logo_is_downloaded_once_per_version_into_the_branding_folder(node):
    branding = node.prefix.programdata / "Corvel" / "Branding"
    node.central.route("GET", "/brand/logo.png", Reply(200, b"\x89PNG-v1", content_type="image/png"))
    node.central.route("POST", HEARTBEAT, _branding(71, 1))
    node.write_config()
    node.start()
    node.wait_heartbeats(3)
    gets = node.central.requests("/brand/logo.png", "GET")
    assert len(gets) == 1
    assert not any(k.lower() in ("authorization", "x-agent-key") for k, _ in gets[0].headers)
    assert (branding / "brand-71-v1.image").read_bytes() == b"\x89PNG-v1"
    assert ('"brandingLogoPath":"C:\\\\ProgramData\\\\Corvel\\\\Branding\\\\brand-71-v1.image",'
            '"brandingLogoVersion":1') in node.status()

    node.central.route("GET", "/brand/logo.png", Reply(200, b"\x89PNG-v-2", content_type="image/png"))
    node.central.route("POST", HEARTBEAT, _branding(71, -2))
    node.next_heartbeats(2)
    assert len(node.central.requests("/brand/logo.png", "GET")) == 2
    assert (branding / "brand-71-v-2.image").read_bytes() == b"\x89PNG-v-2"
    assert (branding / "brand-71-v1.image").exists()
    assert '"brandingLogoPath":"C:\\\\ProgramData\\\\Corvel\\\\Branding\\\\brand-71-v-2.image"' in node.status()


def test_a_logo_someone_else_left_is_replaced_and_no_link_is_written_through(node):
    branding = node.prefix.programdata / "Corvel" / "Branding"
    branding.mkdir(parents=True, exist_ok=True)
    planted = branding / "brand-74-v1.image"
    planted.write_bytes(b"planted")
    os.chown(planted, OTHER_USER, -1)
    # A link left under the download's name must not be written through.
    victim = node.prefix.drive_c / "victim.txt"
    victim.write_bytes(b"keep")
    os.link(victim, branding / "brand-74-v1.image.downloading")
    node.central.route("GET", "/brand/logo.png", Reply(200, b"\x89PNG-own", content_type="image/png"))
    node.central.route("POST", HEARTBEAT, _branding(74, 1))
    node.write_config()
    node.start()
    node.wait_heartbeats(3)
    assert len(node.central.requests("/brand/logo.png", "GET")) == 1, "fetched once, then trusted"
    assert planted.read_bytes() == b"\x89PNG-own"
    assert planted.stat().st_uid == os.getuid()
    assert victim.read_bytes() == b"keep"
    assert '"brandingLogoPath":"C:\\\\ProgramData\\\\Corvel\\\\Branding\\\\brand-74-v1.image"' in node.status()
    node.wait_log(r"[service] brand logo not written by the service is not trusted: "
                  r"C:\ProgramData\Corvel\Branding\brand-74-v1.image")


def _branding_folders(node):
    return sorted(p.name for p in (node.prefix.programdata / "Corvel").glob("Branding*"))


def _clear_branding(node):
    for path in (node.prefix.programdata / "Corvel").glob("Branding*"):
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()


def test_a_branding_folder_someone_else_made_is_moved_aside_at_start(node):
    _clear_branding(node)
    branding = node.prefix.programdata / "Corvel" / "Branding"
    branding.mkdir(parents=True)
    planted = branding / "brand-78-v1.image"
    planted.write_bytes(b"planted")
    for path in (branding, planted):
        os.chown(path, OTHER_USER, -1)
    os.chmod(branding, 0o777)
    # No logo in the replies: the folder is made at the start all the same.
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    node.wait_heartbeats(1)
    assert branding.is_dir() and list(branding.iterdir()) == []
    assert not branding.stat().st_mode & 0o002, "the Branding folder is still open to every user"
    [aside] = [name for name in _branding_folders(node) if name != "Branding"]
    assert (branding.parent / aside / "brand-78-v1.image").read_bytes() == b"planted"
    node.wait_log(r"[service] moved aside branding folder C:\ProgramData\Corvel\Branding from owner S-1-5-7")
    node.wait_log(rf"[service] moved C:\ProgramData\Corvel\Branding aside to C:\ProgramData\Corvel\{aside}")


def test_a_file_where_the_branding_folder_belongs_is_removed_at_start_and_the_folder_made(node):
    _clear_branding(node)
    branding = node.prefix.programdata / "Corvel" / "Branding"
    branding.write_bytes(b"planted")
    os.chown(branding, OTHER_USER, -1)
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    node.wait_heartbeats(1)
    assert branding.is_dir()
    assert _branding_folders(node) == ["Branding"]
    node.wait_log(r"[service] removed the file at branding folder C:\ProgramData\Corvel\Branding")


@pytest.mark.parametrize("kind", ["folder", "read_only_file"])
def test_a_logo_name_taken_by_something_else_is_cleared_and_the_logo_fetched_once(node, kind):
    org = {"folder": 75, "read_only_file": 76}[kind]
    branding = node.prefix.programdata / "Corvel" / "Branding"
    branding.mkdir(parents=True, exist_ok=True)
    logo = branding / f"brand-{org}-v1.image"
    plant(logo, kind)
    node.central.route("GET", "/brand/logo.png", Reply(200, b"\x89PNG-own", content_type="image/png"))
    node.central.route("POST", HEARTBEAT, _branding(org, 1))
    node.write_config()
    node.start()
    node.wait_heartbeats(3)
    assert len(node.central.requests("/brand/logo.png", "GET")) == 1
    assert logo.read_bytes() == b"\x89PNG-own"
    assert f'"brandingLogoPath":"C:\\\\ProgramData\\\\Corvel\\\\Branding\\\\brand-{org}-v1.image"' in node.status()
    aside = list(branding.glob(f"brand-{org}-v1.image.aside-*"))
    if kind == "folder":
        assert [(a / "planted.txt").read_bytes() for a in aside] == [b"planted"]
    else:
        assert aside == []


def test_a_logo_name_that_cannot_be_cleared_is_skipped_until_the_version_changes(node):
    branding = node.prefix.programdata / "Corvel" / "Branding"
    branding.mkdir(parents=True, exist_ok=True)
    logo = branding / "brand-77-v1.image"
    logo.write_bytes(b"planted")
    os.chown(logo, OTHER_USER, -1)
    node.central.route("GET", "/brand/logo.png", Reply(200, b"\x89PNG-own", content_type="image/png"))
    node.central.route("POST", HEARTBEAT, _branding(77, 1))
    node.write_config()
    # Held open without delete sharing: the name cannot be freed.
    with node.probe_holding("hold-file", r"C:\ProgramData\Corvel\Branding\brand-77-v1.image"):
        node.start()
        node.wait_heartbeats(3)
        assert node.central.requests("/brand/logo.png", "GET") == []
        assert '"heartbeat":"ONLINE"' in node.status() and '"brandingLogoPath":"",' in node.status()
    node.next_heartbeats(2)
    assert node.central.requests("/brand/logo.png", "GET") == [], "skipped until its version changes"
    assert node.log().count(r"unable to clear brand logo name C:\ProgramData\Corvel\Branding\brand-77-v1.image") == 1
    assert logo.read_bytes() == b"planted"

    node.central.route("POST", HEARTBEAT, _branding(77, 2))
    node.next_heartbeats(2)
    assert len(node.central.requests("/brand/logo.png", "GET")) == 1
    assert (branding / "brand-77-v2.image").read_bytes() == b"\x89PNG-own"


@pytest.mark.parametrize("reply", [
    _branding(0, 1),
    _branding(-4, 1),
    _branding(72, 1, path=""),
])
def test_no_download_without_an_organisation_or_a_path(node, reply):
    node.central.route("GET", "/brand/logo.png", Reply(200, b"img"))
    node.central.route("POST", HEARTBEAT, reply)
    node.write_config()
    node.start()
    node.wait_heartbeats(2)
    assert node.central.requests("/brand/logo.png", "GET") == []
    assert '"brandingProductName":"P","brandingLogoPath":"","brandingLogoVersion":1' in node.status()


@pytest.mark.parametrize("logo", [
    Reply(404, '{"error":"not found"}'),
    Reply(200, b""),
    # Larger than the tray shows.
    Reply(200, b"\x89PNG" + b"x" * (4 << 20), content_type="image/png"),
], ids=["404", "empty", "over 4 MiB"])
def test_a_logo_that_cannot_be_fetched_leaves_no_file_and_keeps_the_heartbeat(node, logo):
    node.central.route("GET", "/brand/none.png", logo)
    node.central.route("POST", HEARTBEAT, _branding(73, 1, path="/brand/none.png"))
    node.write_config()
    node.start()
    node.wait_heartbeats(2)
    assert not (node.prefix.programdata / "Corvel" / "Branding" / "brand-73-v1.image").exists()
    assert '"heartbeat":"ONLINE"' in node.status()
    assert '"brandingLogoPath":"",' in node.status()


def test_heartbeats_go_over_https_to_a_trusted_centre(node):
    node.central.route("POST", "/base" + HEARTBEAT, heartbeat_reply(3))
    node.write_config(server_url=node.central.https_url + "/base/")
    node.start()
    hb = node.central.wait_for("/base" + HEARTBEAT, method="POST")[0]
    assert hb.scheme == "https"
    node.wait_status('"ONLINE"')


@pytest.mark.parametrize("failure", [
    Reply(401, '{"error":"device unknown","nextHeartbeatSeconds":3}'),
    Reply(200, "", delay=11),   # longer than the default receive time-out: a transport failure
], ids=["rejected", "failed"])
def test_a_rejected_or_failed_heartbeat_keeps_the_host_the_request_and_the_branding(node, failure):
    session = node.unique("keep")
    node.central.route("POST", HEARTBEAT, Reply(200, '{"nextHeartbeatSeconds":3,'
                                                     '"remoteRequest":{"id":"r-keep","technicianName":"王工"},'
                                                     f'"remoteSession":{{"id":"{session}"}},'
                                                     '"branding":{"productName":"极速网咖"}}'))
    node.write_config()
    node.start()
    [host] = node.wait_host("start")
    kept = ('"pendingRemoteRequestId":"r-keep","pendingTechnicianName":"王工"', '"brandingProductName":"极速网咖"',
            f'"remoteSessionId":"{session}"')
    node.wait_status(*kept)
    node.central.route("POST", HEARTBEAT, failure)
    seen = len(node.heartbeats())
    node.wait_status('"heartbeat":"OFFLINE"', timeout=40)
    node.wait_heartbeats(seen + 2, timeout=60)
    status = node.status()
    for part in kept + ('"remoteActive":true',):
        assert part in status, status
    assert node.host_events("stopped") == [] and len(node.host_events("start")) == 1
    assert node.probe("wait-exit", str(host.pid), "0")["result"] == "timeout", "the host still runs"


def test_a_reader_holding_the_log_lock_does_not_stop_the_agent(node):
    # Users may open the log for reading, and with that take the byte its writers lock.
    node.central.route("POST", HEARTBEAT, heartbeat_reply(3))
    node.write_config()
    node.start()
    node.wait_heartbeats(1)
    with node.probe_holding("hold-log-lock", r"C:\ProgramData\Corvel\logs\native.log"):
        mark = node.mark_log()
        seen = len(node.heartbeats())
        node.wait_heartbeats(seen + 3)
        assert '"heartbeat":"ONLINE"' in node.status()
        assert "heartbeat accepted" in node.wait_log("heartbeat accepted", mark)
