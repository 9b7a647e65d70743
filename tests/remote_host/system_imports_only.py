#!/usr/bin/env python3
"""Fails unless each given Windows program imports only DLLs that Windows
itself provides (Wine's builtin DLLs of that architecture stand for them):
no mingw runtime, no GStreamer, no library of the stack beside the exe."""
import pathlib
import re
import subprocess
import sys


def imports(objdump, exe):
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    return sorted({m.lower() for m in re.findall(r"^\s*DLL Name:\s*(\S+)", out, re.M)})


def main():
    objdump, system_dir, *exes = sys.argv[1:]
    system = {p.name.lower() for p in pathlib.Path(system_dir).glob("*.dll")}
    if not system:
        sys.exit(f"no Windows DLLs in {system_dir}")
    failed = False
    for exe in exes:
        names = imports(objdump, exe)
        foreign = [n for n in names if n not in system]
        print(f"{exe}: {' '.join(names)}")
        if not names or foreign:
            print(f"{exe}: not a system DLL: {' '.join(foreign) or '(no imports found)'}")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
