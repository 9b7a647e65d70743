#!/usr/bin/env bash
# Runs a development node: the stand-in central service on loopback, a
# development agent.ini in a Wine prefix of its own, and agent-service.exe
# heartbeating against it (its log is shown). Without CORVEL_DEV_CONSOLE=1
# the agent runs as the prefix's service and tray.exe beside it on a virtual
# display; a screenshot of the display is written every 10 s.
# Usage: tools/run-dev-node.sh BUILD_DIR      (for example build/win64)
# Environment: CORVEL_DEV_PORT (default 18080).
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
build="$(cd "${1:?usage: run-dev-node.sh BUILD_DIR}" && pwd)"
port="${CORVEL_DEV_PORT:-18080}"
agent="$build/agent/agent-service.exe"
client="$build/tests/agent/agent-pipe-client.exe"
tray="$build/tray/tray.exe"
[ -f "$agent" ] || { echo "run-dev-node: $agent not built" >&2; exit 2; }
[ -f "$CORVEL_WINE_TEMPLATE/.done" ] || { echo "run-dev-node: no template prefix at $CORVEL_WINE_TEMPLATE" >&2; exit 2; }

state="$CORVEL_STATE_DIR/dev-node"
export WINEPREFIX="$state/prefix"
mkdir -p "$state"
if [ ! -f "$WINEPREFIX/.cloned" ]; then
  rm -rf "$WINEPREFIX"
  "$CORVEL_ROOT/tools/clone-prefix.sh" "$CORVEL_WINE_TEMPLATE" "$WINEPREFIX"
  touch "$WINEPREFIX/.cloned"
fi

central_pid="" tail_pid="" xvfb_pid="" shot_pid="" installed=""
cleanup() {
  [ -n "$installed" ] && wine "$agent" --uninstall </dev/null >/dev/null 2>&1 || true
  [ -n "$shot_pid" ] && kill "$shot_pid" 2>/dev/null || true
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$central_pid" ] && kill "$central_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT INT TERM

/usr/bin/python3 "$CORVEL_ROOT/tests/fakes/central/serve.py" --defaults --no-https --http-port "$port" \
  >"$state/central.log" 2>&1 &
central_pid=$!
for _ in $(seq 100); do
  grep -q "central stand-in" "$state/central.log" 2>/dev/null && break
  kill -0 "$central_pid" 2>/dev/null || { cat "$state/central.log" >&2; exit 1; }
  sleep 0.1
done

data="$WINEPREFIX/drive_c/ProgramData/Corvel"
mkdir -p "$data/logs"
# UTF-16 with a byte-order mark, as the private-profile functions keep it.
printf '[agent]\r\nserver_url=http://127.0.0.1:%s\r\nstore_code=DEV01\r\nmachine_no=1\r\nclient_bootstrap_token=dev-bootstrap\r\nmaximum_heartbeat_seconds=10\r\n\r\n[update]\r\n' "$port" \
  | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$data/agent.ini"
touch "$data/logs/native.log"

wineserver -p </dev/null >/dev/null 2>&1
tail -n 0 -F "$data/logs/native.log" &
tail_pid=$!

cat <<INFO
Development node
  central stand-in   http://127.0.0.1:$port (development defaults; log $state/central.log)
  configuration      $data/agent.ini
  agent log          $data/logs/native.log (shown below)
Send a pipe command from another shell, as the tray does:
  WINEPREFIX=$WINEPREFIX WINEDEBUG=-all wine $client STATUS
  (also STOP_REMOTE, CASHIER_PORTAL, APPROVE_REMOTE:<id>, REJECT_REMOTE:<id>)
Press Ctrl+C to stop.
INFO
config='C:\ProgramData\Corvel\agent.ini'
if [ "${CORVEL_DEV_CONSOLE:-0}" = 1 ] || [ ! -f "$tray" ]; then
  wine "$agent" --console --config "$config" </dev/null
  exit
fi

# The tray talks only to the agent service, so the agent runs as one here.
exec 5< <(Xvfb -displayfd 6 -screen 0 1280x800x24 -nolisten tcp -noreset 6>&1 2>"$state/xvfb.log")
xvfb_pid=$!
if ! read -r -t 20 -u 5 display_number || [ -z "$display_number" ]; then
  echo "Xvfb did not start (see $state/xvfb.log)" >&2
  exit 1
fi
export DISPLAY=":$display_number"
cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
wine reg import "$(winepath -w "$CORVEL_ROOT/tools/wine-display.reg")" </dev/null >/dev/null 2>&1
wine "$agent" --install --config "$config" </dev/null >"$state/install.log" 2>&1 && installed=1
wine sc start CorvelService </dev/null >>"$state/install.log" 2>&1 || true
wine "$tray" </dev/null >"$state/tray.log" 2>&1 &
tray_pid=$!
echo "  display            $DISPLAY; screenshot $state/tray.png (every 10 s)"
while kill -0 "$tray_pid" 2>/dev/null; do
  import -display "$DISPLAY" -window root "png:$state/tray.png.new" 2>/dev/null && mv "$state/tray.png.new" "$state/tray.png"
  sleep 10 & shot_pid=$!; wait "$shot_pid"
done
