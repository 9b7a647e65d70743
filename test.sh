#!/usr/bin/env bash
# Builds x64, x86, the native sanitizer build and the fuzz build, then runs
# every test: the Windows ones under Wine (both architectures), the
# Windows-free logic natively, each fuzz target for a bounded time. One
# CTest run over the four build trees, one summary.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
# The GStreamer stacks of both Windows builds, in parallel (cached once built).
tools/build-gstreamer-mingw.sh x86_64-w64-mingw32 i686-w64-mingw32 >/dev/null
jobs=$(nproc)
for preset in win64 win32 native fuzz; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
tools/make-wine-template.sh build/win64/tools/trust_root_ca/trust_root_ca.exe
printf 'subdirs("win64" "win32" "native" "fuzz")\n' > build/CTestTestfile.cmake
# Wine under a fully loaded machine very rarely loses a process before it
# starts; a failed test runs once more (both attempts stay in the log), so
# only a failure that comes back fails the run.
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 900 --repeat until-pass:2 "$@"
