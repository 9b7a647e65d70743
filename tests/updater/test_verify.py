"""Package download and verification with real signed files, served over
HTTPS by the stand-in central service."""
import pytest

from fakes.central.server import Reply
from support.wine import exe, wait_until
from updater_node import patch_plan, sha256

SIZE_LIMIT = 4096  # the coordinator's size seam stands in for 512 MiB


def run_patch(node, signing, url, digest, thumbprint=None, env=None):
    node.standard_config(trusted_publisher_sha1=signing.thumbprint() if thumbprint is None else thumbprint)
    node.plan(patch_plan(("p1", url, digest)))
    p = node.once(env=env)
    assert p.wait() == 0, p.stderr
    return node.states("p1")


def failed(message):
    return [("DOWNLOADING", "", ""), ("FAILED", "PATCH_FAILED", message)]


@pytest.mark.parametrize("case", [
    "http", "status404", "empty", "over_size", "upper_digest", "unsigned", "unsigned_wrong_digest", "tampered",
    "other_publisher", "cut_off",
])
def test_refused_packages(node, signing, packages, case):
    path = "/pkg/p1.exe"
    env = None
    if case == "http":
        url = node.central.http_url + path
        node.serve(path, packages.signed)
        digest, message, staged = sha256(packages.signed), "package URL must use HTTPS", False
    elif case == "status404":
        url = node.serve(path, packages.signed, status=404)
        digest, message, staged = sha256(packages.signed), "package download failed", False
    elif case == "empty":
        url = node.serve(path, b"")
        digest, message, staged = sha256(b""), "package size is invalid", False
    elif case == "over_size":
        body = packages.signed[:SIZE_LIMIT + 1]
        url = node.serve(path, body)
        env = {"CORVEL_UPDATER_TEST_MAX_PACKAGE_BYTES": str(SIZE_LIMIT)}
        digest, message, staged = sha256(body), "package size is invalid", False
    elif case == "upper_digest":
        url = node.serve(path, packages.signed)
        digest, message, staged = sha256(packages.signed).upper(), "package SHA-256 mismatch", False
    elif case == "unsigned":
        url = node.serve(path, packages.unsigned)
        digest, message, staged = sha256(packages.unsigned), "Authenticode verification failed", False
    elif case == "unsigned_wrong_digest":
        # The digest is checked first: an unsigned file never reaches the signature check.
        url = node.serve(path, packages.unsigned)
        digest, message, staged = sha256(packages.signed), "package SHA-256 mismatch", False
    elif case == "cut_off":
        node.central.route("GET", path, Reply(200, packages.signed[:20000], length=len(packages.signed),
                                              content_type="application/octet-stream"))
        url = node.central.https_url + path
        digest, message, staged = sha256(packages.signed), "HTTP response read failed", False
    elif case == "tampered":
        url = node.serve(path, packages.tampered)
        digest, message, staged = sha256(packages.tampered), "Authenticode verification failed", False
    else:
        url = node.serve(path, packages.other)
        digest, message, staged = sha256(packages.other), "package publisher is not trusted", False

    assert run_patch(node, signing, url, digest, env=env) == failed(message)
    assert (node.updates() / "staging" / "p1.exe").exists() == staged
    assert node.package_runs() == []
    assert not (node.updates() / "completed" / "p1.ok").exists()
    assert f"[updater] patch failed: p1 / {message}" in node.log()
    if case == "http":
        assert node.central.requests(path=path) == [], "an http package address must cause no traffic"


GIB = 1 << 30
# What socket buffers on both ends may hold besides what the client read.
IN_FLIGHT = 64 << 20


@pytest.mark.parametrize("status, declared, limit, message", [
    (200, 3 * GIB, None, "package size is invalid"),
    (200, 6 * GIB, None, "package size is invalid"),
    (404, 3 * GIB, None, "package download failed"),
    # No length declared: reading stops once the limit is passed.
    (200, None, SIZE_LIMIT, "package size is invalid"),
    # A seam can only lower the limit: 0 admits no package at all.
    (200, None, 0, "package size is invalid"),
], ids=["declared_3gib", "declared_6gib", "declared_404", "undeclared_3gib", "seam_0"])
def test_an_over_size_body_is_refused_without_being_read(node, signing, status, declared, limit, message):
    path = "/pkg/p1.exe"
    node.central.route("GET", path, Reply(status, b"MZ", filler=3 * GIB, length=declared, no_length=declared is None,
                                          content_type="application/octet-stream"))
    env = {"CORVEL_UPDATER_TEST_MAX_PACKAGE_BYTES": str(limit)} if limit is not None else None
    states = run_patch(node, signing, node.central.https_url + path, "0" * 64, env=env)
    assert states == failed(message)
    wait_until(lambda: node.central.body_bytes_sent(path) is not None, what="download reply ended")
    sent = node.central.body_bytes_sent(path)
    assert sent < IN_FLIGHT, f"{sent} bytes were read"
    assert not (node.updates() / "staging" / "p1.exe").exists()


def test_a_declared_length_of_the_whole_limit_claims_no_memory_before_the_body(node, signing):
    # 512 MiB declared, two bytes sent: a read failure, not an allocation one
    # (the 32-bit build cannot always reserve 512 MiB in one piece).
    path = "/pkg/p1.exe"
    node.central.route("GET", path, Reply(200, b"MZ", length=512 << 20, content_type="application/octet-stream"))
    states = run_patch(node, signing, node.central.https_url + path, "0" * 64)
    assert states == failed("HTTP response read failed")


def test_body_of_exactly_the_size_limit_is_accepted_for_verification(node, signing):
    body = b"M" * SIZE_LIMIT
    url = node.serve("/pkg/p1.exe", body)
    states = run_patch(node, signing, url, sha256(body), env={"CORVEL_UPDATER_TEST_MAX_PACKAGE_BYTES": str(SIZE_LIMIT)})
    assert states == failed("Authenticode verification failed")


def test_thumbprint_in_lower_case_with_colons_and_the_address_query_kept(node, signing, packages):
    url = node.serve("/pkg/p1.exe", packages.signed) + "?sig=a%2Fb&t=1"
    thumbprint = "  " + signing.thumbprint().lower() + " "
    assert ":" in thumbprint
    states = run_patch(node, signing, url, sha256(packages.signed), thumbprint=thumbprint,
                       env=node.package_env(0))
    assert states[-1] == ("SUCCEEDED", "OK", "补丁已通过本机签名校验并执行完成")
    download = node.central.requests(path="/pkg/p1.exe")
    assert [r.target for r in download] == ["/pkg/p1.exe?sig=a%2Fb&t=1"]
    assert download[0].scheme == "https"
    assert download[0].header("Authorization") is None, "package downloads carry no credential"
    assert (node.updates() / "staging" / "p1.exe").read_bytes() == packages.signed


def test_thumbprint_of_another_publisher_refuses_a_good_signature(node, signing, packages):
    url = node.serve("/pkg/p1.exe", packages.signed)
    states = run_patch(node, signing, url, sha256(packages.signed), thumbprint=signing.thumbprint("other"))
    assert states == failed("package publisher is not trusted")


def test_no_pinned_thumbprint_means_no_download(node, signing, packages):
    url = node.serve("/pkg/p1.exe", packages.signed)
    states = run_patch(node, signing, url, sha256(packages.signed), thumbprint="")
    assert states == failed("trusted publisher thumbprint is not configured")
    assert node.central.requests(path="/pkg/p1.exe") == []


@pytest.mark.parametrize("link", ["updates", "updates/CLIENT", "updates/CLIENT/staging",
                                  "updates/CLIENT/completed"])
def test_an_update_folder_that_is_a_reparse_point_is_refused_and_its_target_left_alone(node, signing, packages,
                                                                                       tmp_path, link):
    # A Linux directory symlink is what Wine reports as a reparse point.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    mode = elsewhere.stat().st_mode
    place = node.prefix.programdata / "Corvel" / link
    place.parent.mkdir(parents=True, exist_ok=True)
    place.symlink_to(elsewhere, target_is_directory=True)
    url = node.serve("/pkg/p1.exe", packages.signed)
    node.standard_config(trusted_publisher_sha1=signing.thumbprint())
    node.plan(patch_plan(("p1", url, sha256(packages.signed))))
    p = node.once(env=node.package_env(0))
    assert p.wait() == 1
    assert "Updater startup failed: update folder is a reparse point" in p.stderr
    assert node.central.requests(path="/pkg/p1.exe") == []
    assert list(elsewhere.iterdir()) == [], "nothing is created through the link"
    assert elsewhere.stat().st_mode == mode, "no security is stamped through the link"
    assert node.package_runs() == []


@pytest.mark.parametrize("held, named", [("signed", "unsigned"), ("unsigned", "signed")])
def test_the_signature_and_its_signer_are_read_from_the_held_file_not_by_name(node, signing, packages, held,
                                                                           named):
    folder = node.prefix.unix_path(r"C:\corvel-test\verify")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "signed.exe").write_bytes(packages.signed)
    (folder / "unsigned.exe").write_bytes(packages.unsigned)
    p = node.prefix.run(exe("update-verify-probe"),
                        [rf"C:\corvel-test\verify\{held}.exe", rf"C:\corvel-test\verify\{named}.exe"], timeout=60)
    assert p.wait() == 0, p.stderr
    result = dict(line.split("=", 1) for line in p.stdout.splitlines())
    if held == "signed":
        assert result == {"status": "00000000", "signer": signing.thumbprint().replace(":", "")}
    else:
        assert result["status"] != "00000000" and result["signer"] == ""
