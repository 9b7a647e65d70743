#!/usr/bin/env bash
# Benchmark of the WebRTC transport: 1080p15 screen-like frames for 30 s to
# headless Chromium on loopback, in a network namespace of its own.
# Usage: tools/bench-transport.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build-bench-host.sh
exec unshare -n sh -c "ip link set lo up && exec node tests/remote_host/webrtc/bench_transport.mjs 'build/bench/transport_host' '${1:-30}'"
