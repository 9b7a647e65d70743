#!/usr/bin/env bash
# Benchmark of the x64 Windows remote host under Wine with headless Chromium
# as the viewer (1920x1080 Xvfb desktop changing in every frame, loopback
# only). Needs a built win64 tree.   tools/bench-wine-remote-host.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CORVEL_BUILD_DIR="$root/build/win64" CORVEL_ARCH=win64 CORVEL_SOURCE_DIR="$root"
export PYTHONPATH="$root/tests:$root/tests/remote_host" PYTHONDONTWRITEBYTECODE=1
exec "$root/tools/loopback-netns" "$root/tools/with-xvfb" \
  /usr/bin/python3 "$root/tests/remote_host/bench_wine_session.py" "$@"
