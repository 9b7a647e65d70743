"""Objects another user left in a prefix, for the tests of what the services take back."""

import os

OTHER_USER = 12345  # a uid that is not Wine's: Wine reports its files as owned by someone else


def plant(path, kind):
    """Another user's object at path: a folder holding a file, or a read-only file."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "folder":
        path.mkdir()
        (path / "planted.txt").write_bytes(b"planted")
    else:
        path.write_bytes(b"planted")
        os.chmod(path, 0o444)
    os.chown(path, OTHER_USER, -1)
