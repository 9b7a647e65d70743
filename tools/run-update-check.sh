#!/usr/bin/env bash
# Runs one update check of update-coordinator.exe against the stand-in
# central service with its development defaults, under Wine.
# Usage: tools/run-update-check.sh BUILD_DIR [CLIENT|SERVER]
#   BUILD_DIR  a win64 or win32 build tree (e.g. build/win64)
# Prints the coordinator's output and exit code, the requests the stand-in
# received and the coordinator's log lines; exits with the coordinator's code.
set -u
source "$(dirname "$0")/wine-env.sh"
build="${1:?usage: $0 BUILD_DIR [CLIENT|SERVER]}"
role="${2:-CLIENT}"
program="$(cd "$build" && pwd)/updater/update-coordinator.exe"
[ -f "$program" ] || { echo "run-update-check: $program is not built" >&2; exit 2; }
[ -f "$CORVEL_WINE_TEMPLATE/.done" ] || { echo "run-update-check: no template prefix (run ./test.sh once)" >&2; exit 2; }

mkdir -p "$CORVEL_STATE_DIR/run"
work=$(mktemp -d "$CORVEL_STATE_DIR/run/update-check.XXXXXX")
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$CORVEL_ROOT/tools/clone-prefix.sh" "$CORVEL_WINE_TEMPLATE" "$work/prefix"
export WINEPREFIX="$work/prefix"
wineserver -p </dev/null >/dev/null 2>&1

PYTHONPATH="$CORVEL_ROOT/tests" /usr/bin/python3 - "$program" "$role" "$work" <<'PY'
import subprocess, sys
from pathlib import Path
from fakes.central import routes
from fakes.central.server import CentralService

program, role, work = sys.argv[1], sys.argv[2], Path(sys.argv[3])
with CentralService(https=True) as central:
    routes.install_defaults(central)
    config = work / "agent.ini"
    text = f"[agent]\r\nserver_url={central.https_url}\r\n[update]\r\ndevice_credential=dev-node-credential\r\n"
    config.write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
    win_config = "Z:" + str(config).replace("/", "\\")
    with open(work / "out.txt", "wb") as out, open(work / "err.txt", "wb") as err:
        code = subprocess.call(["wine", program, "--instance", role, "--once", "--config", win_config],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    sys.stdout.write((work / "out.txt").read_text(errors="replace") + (work / "err.txt").read_text(errors="replace"))
    print(f"exit code: {code} (low byte)")
    print("requests at the stand-in central service:")
    for r in central.requests():
        print(f"  {r.method} {r.target}  {r.header('Authorization') or ''}")
    (work / "code").write_text(str(code))
PY
echo "log:"
cat "$work/prefix/drive_c/ProgramData/Corvel/logs/native.log" \
    "$work/prefix/drive_c/ProgramData/Corvel/logs/server/"*.log 2>/dev/null
exit "$(cat "$work/code" 2>/dev/null || echo 2)"
