#!/usr/bin/env bash
# Builds both architectures and runs the node: the stand-in central service on
# loopback and agent-service.exe --console under Wine, heartbeating against it.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
# The GStreamer stacks of both Windows builds, in parallel (cached once built).
tools/build-gstreamer-mingw.sh x86_64-w64-mingw32 i686-w64-mingw32 >/dev/null
jobs=$(nproc)
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
tools/make-wine-template.sh build/win64/tools/trust_root_ca/trust_root_ca.exe
# --remote-session [PNG]: one whole remote session instead, viewer screenshot to PNG.
if [ "${1:-}" = "--remote-session" ]; then
  shift
  exec tools/show-remote-session.sh "$@"
fi
exec tools/run-dev-node.sh build/win64 "$@"
