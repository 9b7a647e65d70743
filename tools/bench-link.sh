#!/usr/bin/env bash
# Benchmark of the WebRTC transport on links: a LAN, 2 Mbit/s with 40 ms each
# way and 2 % loss, 1 Mbit/s with 100 ms each way and 5 % loss (each between
# two network namespaces, tools/impaired-link), each with 1080p15 text being
# typed and scrolled, to headless Chromium; then the same frames from
# Chromium's own WebRTC stack (its fake camera looping a Y4M file of them)
# over the same link. Prints the figures of both senders per link.
# Usage: tools/bench-link.sh [seconds per link] [lan|2m|1m (default: all)]
#   CORVEL_BENCH_LOG=FILE keeps the host's engine log of the (last) run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build-bench-host.sh
seconds=${1:-60}
only=${2:-all}
case "$only" in all|lan|2m|1m) ;; *) echo "usage: $0 [seconds] [lan|2m|1m]" >&2; exit 2 ;; esac
# The browser's camera file, made again when its generator changes.
y4m=build/bench/screen.y4m
gen=tests/remote_host/webrtc/screen_y4m.mjs
if [ ! -s "$y4m" ] || [ "$gen" -nt "$y4m" ] || [ tests/remote_host/webrtc/screen_content.mjs -nt "$y4m" ]; then
  node "$gen" "$y4m"
fi
export CORVEL_BENCH_Y4M="$PWD/$y4m"
run() {
  tools/impaired-link "$1" "$2" "$3" \
    node tests/remote_host/webrtc/bench_link.mjs build/bench/transport_host "$seconds" "$4"
}
[ "$only" = all ] || [ "$only" = lan ] && run 0 0 0 "LAN"
[ "$only" = all ] || [ "$only" = 2m ] && run 250000 40 2 "2 Mbit/s, 40 ms each way, 2 % loss"
[ "$only" = all ] || [ "$only" = 1m ] && run 125000 100 5 "1 Mbit/s, 100 ms each way, 5 % loss"
true
