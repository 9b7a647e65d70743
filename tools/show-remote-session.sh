#!/usr/bin/env bash
# A whole remote session on this machine, loopback only, on a virtual display:
# stand-in central service, agent, x64 remote host under Wine, browser viewer.
# Writes a screenshot of the viewer page (default .build/remote-session.png).
# Needs a built win64 tree.   tools/show-remote-session.sh [PNG]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/.build/remote-session.png}")
mkdir -p "$(dirname "$out")"
export CORVEL_BUILD_DIR="$root/build/win64" CORVEL_ARCH=win64 CORVEL_SOURCE_DIR="$root"
export PYTHONPATH="$root/tests:$root/tests/remote_host:$root/tests/agent" PYTHONDONTWRITEBYTECODE=1
exec "$root/tools/loopback-netns" "$root/tools/with-xvfb" \
  /usr/bin/python3 "$root/tests/remote_host/show_session.py" "$out"
