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
  xvfb xdotool imagemagick fonts-wqy-microhei python3-pil
  # The remote host's WebRTC engine (native build and its tests)
  pkg-config libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev libyuv-dev
  # Headless Chromium as the viewer in the engine's browser tests
  chromium nodejs iproute2 procps
  # A real TURN relay for the sessions that cannot reach each other directly
  coturn
  # An impaired link (bandwidth, delay, loss) between network namespaces
  vde2
  # Cross-building the GStreamer stack from Debian's source packages.
  dpkg-dev meson nasm yasm bison flex python3-mako
  libglib2.0-dev-bin libz-mingw-w64-dev xz-utils
)
# A Node.js that ships without its npm (Debian's) needs the package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# apt-get source needs source indexes of the configured Debian mirror.
update_needed=0
if ! apt-cache showsrc glib2.0 2>/dev/null | grep -q '^Package:'; then
  src_list=/etc/apt/sources.list.d/corvel-deb-src.sources
  if [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  elif [ ! -f "${src_list%.sources}.list" ] && [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee "${src_list%.sources}.list" >/dev/null
  fi
  update_needed=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
  # The tests start their own TURN server in private namespaces; the package's
  # system-wide one would only listen for nothing.
  if [[ " ${missing[*]} " == *" coturn "* ]] && command -v systemctl >/dev/null 2>&1 &&
     [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true
  fi
elif [ "$update_needed" -eq 1 ]; then
  $SUDO apt-get update -qq
fi

# playwright-core for the browser tests, exactly as locked, inside the checkout.
viewer_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/fakes/viewer"
if [ ! -f "$viewer_dir/node_modules/playwright-core/package.json" ] ||
   [ "$viewer_dir/package-lock.json" -nt "$viewer_dir/node_modules/.package-lock.json" ]; then
  (cd "$viewer_dir" && npm ci --no-audit --no-fund --silent)
fi
