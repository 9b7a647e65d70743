"""Server-mode logging refuses folders and files that are reparse points.

Wine cannot make junctions, but reports a Linux symbolic link inside the
prefix as a reparse point, so the links here are made from Linux. The
driver writes its lines at 2026-03-04 07:08:09 (see test_driver.cpp).
Wine reports only directory links this way, not links to files, so a day
file that is itself a link cannot be shown here.
"""
from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

from support.wine import WinePrefix, exe

DAY_FILE = "server-2026-03-04.log"
EXPIRED = "server-2026-02-02.log"   # 30 days before the driver's date


@pytest.fixture(scope="module")
def prefix():
    with WinePrefix() as p:
        yield p


@pytest.fixture
def tree(prefix):
    """A clean Corvel folder and a folder outside it for link targets."""
    corvel = prefix.programdata / "Corvel"
    outside = prefix.drive_c / "elsewhere"
    for path in (corvel, outside):
        if path.is_symlink():
            path.unlink()
        shutil.rmtree(path, ignore_errors=True)
    corvel.mkdir(parents=True)
    outside.mkdir()
    return corvel, outside


def write_lines(prefix: WinePrefix, mode: str, count: int = 2) -> None:
    p = prefix.run(exe("common_test_driver"), ["log", mode, "2026-03-04", "tag", str(count)])
    assert p.popen.returncode == 0, p.stderr


def is_safe(prefix: WinePrefix, path: str) -> bool:
    p = prefix.run(exe("common_test_driver"), ["safe", path])
    assert p.popen.returncode == 0, p.stderr
    return {"safe\n": True, "unsafe\n": False}[p.stdout.replace("\r", "")]


@pytest.mark.parametrize("linked", ["Corvel", "Corvel/logs", "Corvel/logs/server"])
def test_linked_folder_silences_server_log_and_deletes_nothing(prefix, tree, linked):
    corvel, outside = tree
    link = prefix.programdata / linked
    link.parent.mkdir(parents=True, exist_ok=True)
    # The target already looks like a server folder with an expired day file.
    target = outside / "target"
    server_in_target = target / Path("Corvel/logs/server").relative_to(linked)
    server_in_target.mkdir(parents=True)
    (server_in_target / EXPIRED).write_bytes(b"old")
    shutil.rmtree(link, ignore_errors=True)
    os.symlink(target, link, target_is_directory=True)

    write_lines(prefix, "server")
    assert (server_in_target / EXPIRED).exists()
    assert not (server_in_target / DAY_FILE).exists()

    # Until the link is removed; then the lines come back.
    link.unlink()
    write_lines(prefix, "server")
    real = prefix.programdata / "Corvel" / "logs" / "server"
    assert (real / DAY_FILE).read_bytes() == ("2026-03-04 07:08:09 [service] tag 0 中文内容 " + "x" * 100 + "\r\n"
                                              "2026-03-04 07:08:09 [service] tag 1 中文内容 " + "x" * 100 + "\r\n"
                                              ).encode("utf-8")


def test_client_mode_checks_no_path(prefix, tree):
    corvel, outside = tree
    os.symlink(outside, corvel / "logs", target_is_directory=True)
    write_lines(prefix, "client", 1)
    assert (outside / "native.log").read_bytes().startswith(b"[2026-3-4 7:8:9] [service] tag 0 ")


def test_clean_up_keeps_entries_that_are_links(prefix, tree):
    corvel, outside = tree
    server = corvel / "logs" / "server"
    server.mkdir(parents=True)
    (server / "server-2026-02-01.log").write_bytes(b"old")        # plain expired file: deleted
    (outside / "day").mkdir()
    (outside / "day" / "keep.txt").write_bytes(b"keep")
    os.symlink(outside / "day", server / EXPIRED, target_is_directory=True)

    write_lines(prefix, "server", 1)
    assert not (server / "server-2026-02-01.log").exists()
    assert (server / EXPIRED).is_symlink()
    assert (outside / "day" / "keep.txt").read_bytes() == b"keep"
    assert (server / DAY_FILE).exists()


def test_path_check_sees_links_on_the_way(prefix, tree):
    corvel, outside = tree
    (outside / "inner").mkdir()
    os.symlink(outside, corvel / "link", target_is_directory=True)
    assert not is_safe(prefix, r"C:\ProgramData\Corvel\link")
    assert not is_safe(prefix, r"C:\ProgramData\Corvel\link\inner")
    assert not is_safe(prefix, r"C:\ProgramData\Corvel\link\not\there")
    assert is_safe(prefix, r"C:\ProgramData\Corvel")
    assert is_safe(prefix, r"C:\ProgramData\Corvel\not-there\either")
    assert is_safe(prefix, r"C:\elsewhere\inner")

