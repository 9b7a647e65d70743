"""The update coordinator against a misbehaving central service: the update
plan and the package download answered with truncated, non-JSON, nested,
repeated and wrongly typed texts, 10 MiB bodies, very long header lines,
resets, stalls past the time-outs, odd status codes and redirects. The
coordinator keeps checking, logs each failure, runs nothing, leaves no
staged package or marker behind and recovers once the service behaves;
over some hundred checks its handles and private bytes stay flat."""
import re

from fakes.central.hostile import MIB, HostileCycle, catalogue, dripping
from fakes.central.server import Reply
from support.usage import assert_flat, samples_over
from support.wine import exe, wait_until
from updater_node import CONFIG_WIN, PLAN, sha256, state_path

PACKAGE = "/pkg/p1.exe"
PLAN_KEYS = ["assignment", "package", "id", "packageUrl", "sha256", "release", "version", "downloadUrl"]
LINE = re.compile(r"update check failed: .+|patch failed: p1 / .+|regular update available: 2\.0 \(automatic apply "
                  r"enabled\)|regular update failed: .+|update coordinator started for CLIENT")
# Checks back to back: the seam only shortens the pause between checks.
FAST = {"CORVEL_UPDATER_TEST_CHECK_WAIT_MS": "20"}


def good_plan(url: str, digest: str) -> str:
    return ('{"assignments":[{"assignment":{"id":"p1"},"package":{"packageUrl":"' + url + '","sha256":"' + digest +
            '"}}],"release":{"version":"2.0","downloadUrl":"' + url + '","sha256":"' + digest + '"}}')


def hostile_routes(node, stalls: bool, rounds: int):
    # An unsigned package with the right digest: it is downloaded, fails the
    # signature check and is deleted, so every check fetches it again.
    body = exe("update-test-package").read_bytes()
    url = node.central.https_url + PACKAGE
    plan = good_plan(url, sha256(body))
    plans = HostileCycle(catalogue(plan, PLAN_KEYS, stalls=stalls), Reply(200, plan), rounds)
    package_items = [(name, reply) for name, reply in catalogue(body.decode("latin-1"), ["x"], stalls=stalls)]
    for _, reply in package_items:
        reply.content_type = "application/octet-stream"
        if isinstance(reply.body, str):
            reply.body = reply.body.encode("latin-1")
    downloads = HostileCycle(package_items, Reply(200, body, content_type="application/octet-stream"), rounds)
    node.central.route("GET", PLAN, plans)
    node.central.route("GET", PACKAGE, downloads)
    return plans, downloads


def start(node):
    node.standard_config(trusted_publisher_sha1="00:11:22", check_seconds="60", auto_apply_regular="true")
    process = node.prefix.start(node.coordinator, ["--console", "--config", CONFIG_WIN],
                                env=node.package_env(0, **FAST))
    return process


def quiesce(node):
    """An empty plan from now on; two more checks mean that the check under
    way (and any package it handled) has ended."""
    node.central.route("GET", PLAN, Reply(200, "{}"))
    seen = len(node.central.requests(PLAN, "GET"))
    node.central.wait_for(PLAN, count=seen + 2, method="GET", timeout=120)


def assert_nothing_left(node):
    for folder in ("staging", "completed"):
        path = node.updates() / folder
        assert not path.exists() or list(path.iterdir()) == [], (folder, list(path.iterdir()))
    assert node.package_runs() == []


def test_every_misbehaviour_is_logged_and_the_coordinator_recovers(node):
    plans, downloads = hostile_routes(node, stalls=True, rounds=1)
    process = start(node)
    try:
        node.central.wait_for(PLAN, count=plans.total, method="GET", timeout=300)
        node.central.wait_for(PACKAGE, count=downloads.total, method="GET", timeout=300)
        assert process.running(), process.stderr
        plans.behave()
        downloads.behave()
        marker = len(node.log())
        wait_until(lambda: "patch failed: p1 / Authenticode verification failed" in node.log()[marker:],
                   timeout=120, what="a whole check once the service behaves")
        quiesce(node)
        assert process.running(), process.stderr
    finally:
        process.kill()

    lines = [line.split("] ", 2)[-1] for line in node.log().splitlines() if "[updater]" in line]
    odd = [line for line in lines if not LINE.fullmatch(line)]
    assert not odd, odd
    text = "\n".join(lines)
    for reason in ("update plan request failed", "HTTP response read failed", "HTTP request failed",
                   "package download failed", "package SHA-256 mismatch", "Authenticode verification failed"):
        assert reason in text, reason
    assert {r.path for r in node.central.requests()} <= {PLAN, PACKAGE, state_path("p1")}
    assert_nothing_left(node)


def test_handles_and_private_bytes_stay_flat_over_hostile_checks(node):
    rounds = 12
    plans, _ = hostile_routes(node, stalls=False, rounds=rounds)
    process = start(node)
    try:
        samples = samples_over(node.prefix, "update-coordinator.exe", node.central, PLAN, "GET", plans, rounds)
        quiesce(node)
        assert process.running(), process.stderr
    finally:
        process.kill()
    assert_flat(f"update-coordinator over {plans.total} hostile checks", samples)
    assert_nothing_left(node)


def test_a_dripping_or_oversized_plan_ends_its_check_and_the_next_one_comes(node):
    plan = good_plan(node.central.https_url + PACKAGE, "0" * 64)
    plans = HostileCycle([
        # Some hundred seconds one byte at a time: the check ends by its deadline.
        ("slow drip", dripping(plan, 1.0)),
        ("2 MiB plan", Reply(200, plan[:-1] + ',"pad":"' + "x" * (2 * MIB) + '"}')),
    ], Reply(200, "{}"))
    node.central.route("GET", PLAN, plans)
    marker = len(node.log())
    process = start(node)
    try:
        node.central.wait_for(PLAN, count=plans.total + 1, method="GET", timeout=120)
        assert process.running(), process.stderr
    finally:
        process.kill()
    text = node.log()[marker:]
    assert "update check failed: HTTP response read failed" in text, text[-2000:]
    assert "update check failed: HTTP response body too large" in text, text[-2000:]
    assert node.central.requests(PACKAGE) == []
