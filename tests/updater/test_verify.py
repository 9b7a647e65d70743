"""Package download and verification with real signed files, served over
HTTPS by the stand-in central service."""
import pytest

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
    "http", "status404", "empty", "over_size", "upper_digest", "unsigned", "tampered", "other_publisher",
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


def test_staging_folder_that_is_a_reparse_point_is_refused(node, signing, packages, tmp_path):
    # A Linux directory symlink is what Wine reports as a reparse point.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    node.updates().mkdir(parents=True)
    (node.updates() / "staging").symlink_to(elsewhere, target_is_directory=True)
    url = node.serve("/pkg/p1.exe", packages.signed)
    node.standard_config(trusted_publisher_sha1=signing.thumbprint())
    node.plan(patch_plan(("p1", url, sha256(packages.signed))))
    p = node.once(env=node.package_env(0))
    assert p.wait() == 1
    assert "Updater startup failed: update folder is a reparse point" in p.stderr
    assert node.central.requests(path="/pkg/p1.exe") == []
    assert list(elsewhere.iterdir()) == []
    assert node.package_runs() == []
