#!/usr/bin/env bash
# Builds the transport's host program for the benchmarks, optimised and
# without sanitizers, as build/bench/transport_host.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench
mkdir -p "$out"
mods="gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-rtp-1.0 gstreamer-base-1.0 gstreamer-1.0 nice"
# A failed build must not leave an earlier program to be measured.
rm -f "$out/transport_host"
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -DNDEBUG -Wno-cast-function-type -pthread \
  -Iremote_host -Iremote_host/webrtc -Icommon/include -Itests/remote_host/webrtc \
  $(pkg-config --cflags $mods) \
  $(ls remote_host/webrtc/*.cpp | grep -v '_win\.cpp$') remote_host/webrtc/engine/*.cpp \
  remote_host/core/send_rate_controller.cpp remote_host/core/rtcp_report.cpp common/src/json.cpp common/src/utf8.cpp \
  tests/remote_host/webrtc/transport_host.cpp \
  -o "$out/transport_host" $(pkg-config --libs $mods) -lyuv 2>&1 | grep -v '^$' || true
[ -x "$out/transport_host" ] || { echo "build of the host program failed" >&2; exit 1; }
