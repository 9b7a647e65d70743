#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ make
  clang libclang-rt-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  googletest
  wine wine64 wine32:i386
  python3 python3-pytest
  openssl osslsigncode
  xvfb imagemagick
  # The remote host's WebRTC engine (native build and its tests)
  pkg-config libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev libyuv-dev
  # Headless Chromium as the viewer in the engine's browser tests
  chromium nodejs iproute2 procps
)
# A Node.js that ships without its npm (Debian's) needs the package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# playwright-core for the browser tests, exactly as locked, inside the checkout.
viewer_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/fakes/viewer"
if [ ! -f "$viewer_dir/node_modules/playwright-core/package.json" ] ||
   [ "$viewer_dir/package-lock.json" -nt "$viewer_dir/node_modules/.package-lock.json" ]; then
  (cd "$viewer_dir" && npm ci --no-audit --no-fund --silent)
fi
