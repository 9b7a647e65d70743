"""Running verified packages: command lines, exit codes, time-out, markers
and the patch state reports, against the stand-in central service."""
import contextlib
import os

import pytest

from fakes.central.server import Reply
from support.wine import exe, wait_until
from support.planted import OTHER_USER, plant
from updater_node import PLAN, patch_plan, release_plan, sha256, state_path

DONE_NOW = ("SUCCEEDED", "OK", "补丁已通过本机签名校验并执行完成")
DONE_BEFORE = ("SUCCEEDED", "OK", "本机已执行，状态补报完成")
IN_PROGRESS = [("DOWNLOADING", "", ""), ("VERIFYING", "", ""), ("APPLYING", "", "")]


def staged(node, name, role="CLIENT"):
    return rf"C:\ProgramData\Corvel\updates\{role}\staging\{name}.exe"


def offer_patch(node, signing, packages, *ids, **config):
    entries = [(i, node.serve(f"/pkg/{i}.exe", packages.signed), sha256(packages.signed)) for i in ids]
    node.standard_config(trusted_publisher_sha1=signing.thumbprint(), **config)
    node.plan(patch_plan(*entries))


def once_ok(node, *args, env=None):
    p = node.once(*args, env=env)
    assert p.wait() == 0, p.stderr
    return p


def test_patch_success_then_marker_branch_on_the_next_check(node, signing, packages):
    offer_patch(node, signing, packages, "p-1")
    once_ok(node, env=node.package_env(0))

    assert node.package_runs() == [f'"{staged(node, "p-1")}" --corvel-patch --assignment "p-1" --instance CLIENT']
    assert node.states("p-1") == IN_PROGRESS + [DONE_NOW]
    reports = node.central.requests(path=state_path("p-1"))
    assert all(r.method == "POST" and r.header("Authorization") == "Device dev-cred" for r in reports)
    assert reports[0].body == b'{"status":"DOWNLOADING","resultCode":"","resultMessage":""}'
    assert (node.updates() / "completed" / "p-1.ok").read_bytes() == b"ok"
    assert "[updater] patch succeeded: p-1" in node.log()

    node.central.clear_requests()
    once_ok(node, env=node.package_env(0))
    assert node.states("p-1") == [DONE_BEFORE]
    assert node.central.requests(path="/pkg/p-1.exe") == []
    assert len(node.package_runs()) == 1


@pytest.mark.parametrize("env, message", [
    ({"CORVEL_TEST_PACKAGE_EXIT": "7"}, "signed patch returned 7"),
    ({"CORVEL_TEST_PACKAGE_EXIT": str(0xC0000005)}, "signed patch returned 3221225477"),
    ({"CORVEL_TEST_PACKAGE_SLEEP_MS": "120000", "CORVEL_UPDATER_TEST_PACKAGE_TIMEOUT_MS": "500"},
     "signed package timed out"),
], ids=["non_zero", "top_bit_set", "time_out"])
def test_failing_package_reports_failed(node, signing, packages, env, message):
    offer_patch(node, signing, packages, "p1")
    once_ok(node, env=node.package_env(**{}) | env)
    assert node.states("p1") == IN_PROGRESS + [("FAILED", "PATCH_FAILED", message)]
    assert not (node.updates() / "completed" / "p1.ok").exists()
    assert (node.updates() / "staging" / "p1.exe").exists(), "a package that ran keeps its staged file"
    assert f"[updater] patch failed: p1 / {message}" in node.log()
    assert len(node.package_runs()) == 1


def test_one_failed_patch_does_not_stop_the_next(node, signing, packages):
    node.standard_config(trusted_publisher_sha1=signing.thumbprint())
    node.plan(patch_plan(("bad", node.serve("/pkg/bad.exe", packages.unsigned), sha256(packages.unsigned)),
                         ("good", node.serve("/pkg/good.exe", packages.signed), sha256(packages.signed))))
    once_ok(node, env=node.package_env(0))
    order = [(r.path.split("/")[4], r.body) for r in node.central.requests(method="POST")]
    assert [name for name, _ in order] == ["bad", "bad", "good", "good", "good", "good"]
    assert node.states("bad")[-1] == ("FAILED", "PATCH_FAILED", "Authenticode verification failed")
    assert node.states("good") == IN_PROGRESS + [DONE_NOW]


def test_a_refused_success_report_after_the_marker_is_failed_then_reported_from_the_marker(node, signing,
                                                                                           packages):
    offer_patch(node, signing, packages, "p1")

    def refuse_success(request):
        return Reply(500, "") if b'"SUCCEEDED"' in request.body else Reply(200, '{"ok":true}')
    node.central.route("POST", state_path("p1"), refuse_success)
    once_ok(node, env=node.package_env(0))
    assert node.states("p1") == IN_PROGRESS + [DONE_NOW, ("FAILED", "PATCH_FAILED", "unable to report patch state")]
    assert (node.updates() / "completed" / "p1.ok").read_bytes() == b"ok"
    assert "[updater] patch failed: p1 / unable to report patch state" in node.log()

    node.central.route("POST", state_path("p1"), Reply(200, '{"ok":true}'))
    node.central.clear_requests()
    once_ok(node, env=node.package_env(0))
    assert node.states("p1") == [DONE_BEFORE]
    assert len(node.package_runs()) == 1


def test_device_names_and_over_long_tokens_are_no_package_ids(node, signing, packages):
    # "completed\NUL.ok" would name a device that always exists; a longer
    # id could make the marker path pass MAX_PATH.
    longest, too_long = "L" * 128, "T" * 129
    offer_patch(node, signing, packages, "NUL", "com1.x", "Lpt9", too_long, longest, "p1")
    once_ok(node, env=node.package_env(0))
    for refused in ("NUL", "com1.x", "Lpt9", too_long):
        assert node.states(refused) == []
        assert node.central.requests(path=f"/pkg/{refused}.exe") == []
    assert node.states(longest) == IN_PROGRESS + [DONE_NOW]
    # Every letter upper-case: the longest name the id can give.
    assert (node.updates() / "completed" / f"{longest}+{'f' * 32}.ok").read_bytes() == b"ok"
    assert node.states("p1") == IN_PROGRESS + [DONE_NOW]


@pytest.mark.parametrize("planted", ["other_owner", "second_link", "folder"])
def test_a_marker_the_service_did_not_write_does_not_count(node, signing, packages, planted):
    offer_patch(node, signing, packages, "p1")
    completed = node.updates() / "completed"
    completed.mkdir(parents=True)
    marker = completed / "p1.ok"
    elsewhere = node.prefix.drive_c / "system-file.txt"  # on the same file system, for the link
    elsewhere.write_bytes(b"keep")
    if planted == "other_owner":
        marker.write_bytes(b"ok")
        os.chown(marker, OTHER_USER, -1)
    elif planted == "second_link":
        # Its owner is trusted, but which file it is was chosen by whoever linked it.
        os.link(elsewhere, marker)
    else:
        marker.mkdir()

    once_ok(node, env=node.package_env(0))
    assert node.states("p1") == IN_PROGRESS + [DONE_NOW], "the patch must run, not be reported done"
    assert len(node.package_runs()) == 1
    log = node.log()
    assert ("[updater] completion marker not written by the service is not trusted: "
            r"C:\ProgramData\Corvel\updates\CLIENT\completed\p1.ok") in log
    # The service's own marker in its place, and nothing written through the link.
    assert marker.read_bytes() == b"ok"
    assert marker.stat().st_uid == os.getuid() and marker.stat().st_nlink == 1
    assert elsewhere.read_bytes() == b"keep"

    node.central.clear_requests()
    once_ok(node, env=node.package_env(0))
    assert node.states("p1") == [DONE_BEFORE]


def test_refused_downloading_report_means_no_download(node, signing, packages):
    offer_patch(node, signing, packages, "p1")
    node.central.route("POST", state_path("p1"), Reply(404, '{"error":"unknown assignment"}'))
    once_ok(node, env=node.package_env(0))
    assert node.states("p1") == [("DOWNLOADING", "", ""), ("FAILED", "PATCH_FAILED", "unable to report patch state")]
    assert node.central.requests(path="/pkg/p1.exe") == []
    assert node.package_runs() == []


def test_marker_present_with_a_refused_report_changes_nothing(node, signing, packages):
    offer_patch(node, signing, packages, "p1")
    (node.updates() / "completed").mkdir(parents=True)
    (node.updates() / "completed" / "p1.ok").write_bytes(b"ok")
    node.central.route("POST", state_path("p1"), Reply(500, ""))
    once_ok(node, env=node.package_env(0))
    assert node.states("p1") == [DONE_BEFORE]
    assert node.central.requests(path="/pkg/p1.exe") == []
    assert "p1" not in node.log()


def test_patches_switched_off_still_log_the_release(node, signing, packages):
    node.standard_config(trusted_publisher_sha1=signing.thumbprint(), auto_apply_patches="false")
    url = node.serve("/pkg/p1.exe", packages.signed)
    node.plan(patch_plan(("p1", url, sha256(packages.signed)))[:-1] + ","
              + release_plan("2.0", url, sha256(packages.signed))[1:])
    once_ok(node, env=node.package_env(0))
    assert node.central.requests(method="POST") == []
    assert node.central.requests(path="/pkg/p1.exe") == []
    assert "[updater] regular update available: 2.0 (waiting for approved maintenance window)" in node.log()


def test_release_runs_with_the_configured_version_and_is_skipped_once_marked(node, signing, packages):
    url = node.serve("/pkg/release.exe", packages.signed)
    node.standard_config(trusted_publisher_sha1=signing.thumbprint(), auto_apply_regular="yes",
                         current_version="1.4.0")
    node.plan(release_plan("2.0.1", url, sha256(packages.signed)))
    once_ok(node, env=node.package_env(0))

    assert node.package_runs() == [f'"{staged(node, "release-2.0.1")}" --corvel-update --instance CLIENT '
                                   f'--from-version "1.4.0" --to-version "2.0.1"']
    assert node.package_folders() == [["release-2.0.1.exe"]]
    assert (node.updates() / "completed" / "release-2.0.1.ok").read_bytes() == b"ok"
    log = node.log()
    assert "[updater] regular update available: 2.0.1 (automatic apply enabled)" in log
    assert "[updater] regular update completed: 2.0.1" in log
    assert node.central.requests(method="POST") == [], "releases send no state reports"

    node.central.clear_requests()
    once_ok(node, env=node.package_env(0))
    assert node.central.requests(path="/pkg/release.exe") == []
    assert [r.path for r in node.central.requests()] == [PLAN]
    assert len(node.package_runs()) == 1
    assert node.log().count("regular update completed") == 1


def test_failed_release_is_logged(node, signing, packages):
    url = node.serve("/pkg/release.exe", packages.signed)
    node.standard_config(trusted_publisher_sha1=signing.thumbprint(), auto_apply_regular="true")
    node.plan(release_plan("3.0", url, sha256(packages.signed)))
    once_ok(node, env=node.package_env(5))
    assert "[updater] regular update failed: signed update returned 5" in node.log()
    assert not (node.updates() / "completed" / "release-3.0.ok").exists()


def test_server_instance_uses_its_own_folders_and_role_word(node, signing, packages):
    offer_patch(node, signing, packages, "s1")
    once_ok(node, "--instance", "server", env=node.package_env(0))
    assert node.package_runs() == [
        f'"{staged(node, "s1", "SERVER")}" --corvel-patch --assignment "s1" --instance SERVER']
    assert (node.updates("SERVER") / "completed" / "s1.ok").exists()
    assert node.central.requests(path=PLAN)[0].target == \
        "/api/device/update-plan?platform=WINDOWS_SERVER&currentVersion=0.12.4"
    assert "[updater] patch succeeded: s1" in node.server_log()


def test_folders_someone_else_made_first_are_taken_back_or_moved_aside(node, signing, packages):
    corvel = node.prefix.programdata / "Corvel"
    updates = corvel / "updates"
    updates.mkdir(parents=True)
    # ProgramData lets every user add folders: both made by another user, open to all.
    for folder in (corvel, updates):
        os.chown(folder, OTHER_USER, -1)
        os.chmod(folder, 0o777)
    try:
        offer_patch(node, signing, packages, "p1")
        once_ok(node, env=node.package_env(0))
        assert node.states("p1") == IN_PROGRESS + [DONE_NOW]
        log = node.log()
        # Corvel holds the configuration, and its parent is not the service's.
        assert r"[updater] taking back update folder C:\ProgramData\Corvel from owner S-1-5-7" in log
        assert r"[updater] moved aside update folder C:\ProgramData\Corvel\updates from owner S-1-5-7" in log
        [aside] = corvel.glob("updates.aside-*")
        assert aside.stat().st_uid == OTHER_USER
        # Wine keeps no owner it is given; the DACL it turns into mode bits.
        for folder in (corvel, updates):
            assert not folder.stat().st_mode & 0o002, f"{folder} is still open to every user"
    finally:
        os.chown(corvel, os.getuid(), -1)
        os.chmod(corvel, 0o755)


def test_a_staging_folder_someone_else_made_is_moved_aside_and_the_package_runs_alone(node, signing, packages):
    staging = node.updates() / "staging"
    staging.mkdir(parents=True)
    # Any DLL the installer imports would be loaded from its own folder first.
    planted = staging / "version.dll"
    planted.write_bytes(b"MZ planted")
    for path in (staging, planted):
        os.chown(path, OTHER_USER, -1)
    offer_patch(node, signing, packages, "p1")
    once_ok(node, env=node.package_env(0))
    assert node.states("p1") == IN_PROGRESS + [DONE_NOW]
    assert node.package_folders() == [["p1.exe"]]
    [aside] = node.updates().glob("staging.aside-*")
    assert (aside / "version.dll").read_bytes() == b"MZ planted"
    log = node.log()
    assert (r"[updater] moved aside update folder C:\ProgramData\Corvel\updates\CLIENT\staging "
            "from owner S-1-5-7") in log
    assert (r"[updater] moved C:\ProgramData\Corvel\updates\CLIENT\staging aside to "
            rf"C:\ProgramData\Corvel\updates\CLIENT\{aside.name}") in log


def test_a_file_where_an_update_folder_belongs_is_removed_and_the_folder_made(node, signing, packages):
    updates = node.prefix.programdata / "Corvel" / "updates"
    updates.parent.mkdir(parents=True, exist_ok=True)
    updates.write_bytes(b"planted")
    os.chown(updates, OTHER_USER, -1)
    offer_patch(node, signing, packages, "p1")
    for _ in range(2):
        once_ok(node, env=node.package_env(0))
    assert node.states("p1") == IN_PROGRESS + [DONE_NOW, DONE_BEFORE]
    assert updates.is_dir()
    assert node.log().count(r"[updater] removed the file at update folder C:\ProgramData\Corvel\updates") == 1


@pytest.mark.parametrize("kind", ["folder", "read_only_file"])
@pytest.mark.parametrize("name", ["completed/p1.ok", "staging/p1.exe"])
def test_a_name_taken_by_something_else_is_cleared_before_the_download(node, signing, packages, name, kind):
    offer_patch(node, signing, packages, "p1")
    taken = node.updates() / name
    plant(taken, kind)
    for _ in range(2):
        once_ok(node, env=node.package_env(0))
    assert len(node.package_runs()) == 1
    assert node.states("p1") == IN_PROGRESS + [DONE_NOW, DONE_BEFORE]
    assert len(node.central.requests(path="/pkg/p1.exe")) == 1
    assert (node.updates() / "completed" / "p1.ok").read_bytes() == b"ok"
    assert taken.is_file() and taken.stat().st_uid == os.getuid()
    aside = list(taken.parent.glob(taken.name + ".aside-*"))
    if kind == "folder":
        assert [(a / "planted.txt").read_bytes() for a in aside] == [b"planted"]
    else:
        assert aside == []


@contextlib.contextmanager
def held_open(node, path):
    """Holds path open from another process, sharing reading only."""
    release = r"Local\corvel-updater-test-hold"
    holder = node.prefix.start(exe("agent-probe"), ["hold-file", path, release])
    try:
        wait_until(lambda: "held=1" in holder.stdout or not holder.running(), what="agent-probe hold-file")
        assert "held=1" in holder.stdout, holder.stdout
        yield
    finally:
        node.prefix.run(exe("agent-probe"), ["set-event", release])
        holder.wait(30)


def test_a_name_that_cannot_be_cleared_fails_the_assignment_before_any_download(node, signing, packages):
    offer_patch(node, signing, packages, "p1")
    marker = node.updates() / "completed" / "p1.ok"
    marker.parent.mkdir(parents=True)
    marker.write_bytes(b"planted")
    os.chown(marker, OTHER_USER, -1)
    with held_open(node, r"C:\ProgramData\Corvel\updates\CLIENT\completed\p1.ok"):
        for _ in range(2):
            once_ok(node, env=node.package_env(0))
    failed = ("FAILED", "PATCH_FAILED", "unable to clear completion marker")
    assert node.states("p1") == [failed, failed]
    assert node.central.requests(path="/pkg/p1.exe") == []
    assert node.package_runs() == []
    assert marker.read_bytes() == b"planted"
    assert (r"[updater] unable to clear completion marker "
            r"C:\ProgramData\Corvel\updates\CLIENT\completed\p1.ok, Windows error 32") in node.log()


@pytest.mark.parametrize("earlier_build", [False, True], ids=["fresh", "after_an_earlier_build"])
def test_ids_that_differ_in_case_and_a_patch_named_like_the_release_each_have_their_own_marker(
        node, signing, packages, earlier_build):
    url = node.serve("/pkg/any.exe", packages.signed)
    digest = sha256(packages.signed)
    node.standard_config(trusted_publisher_sha1=signing.thumbprint(), auto_apply_regular="true")
    node.plan(patch_plan(("A1", url, digest), ("a1", url, digest), ("release-2.0", url, digest))[:-1] + ","
              + release_plan("2.0", url, digest)[1:])
    if earlier_build:
        # The marker an earlier build wrote for A1, under the bare id.
        (node.updates() / "completed").mkdir(parents=True)
        (node.updates() / "completed" / "A1.ok").write_bytes(b"ok")
    once_ok(node, env=node.package_env(0))
    assert node.states("A1") == ([DONE_BEFORE] if earlier_build else IN_PROGRESS + [DONE_NOW])
    for assignment in ("a1", "release-2.0"):
        assert node.states(assignment) == IN_PROGRESS + [DONE_NOW], assignment
    assert "[updater] regular update completed: 2.0" in node.log()
    assert len(node.package_runs()) == (3 if earlier_build else 4)

    node.central.clear_requests()
    once_ok(node, env=node.package_env(0))
    for assignment in ("A1", "a1", "release-2.0"):
        assert node.states(assignment) == [DONE_BEFORE], assignment
    assert len(node.package_runs()) == (3 if earlier_build else 4)
    assert sorted(p.name for p in (node.updates() / "completed").iterdir()) == \
        ["A1+1.ok", "_release-2.0.ok", "a1.ok", "release-2.0.ok"]
