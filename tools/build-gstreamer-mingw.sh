#!/usr/bin/env bash
# Cross-builds, statically, the part of the GStreamer stack the WebRTC engine
# uses, for mingw-w64 targets, from Debian's source packages (apt-get source;
# tools/install-deps.sh adds the deb-src entry). Nothing else is downloaded.
#
#   tools/build-gstreamer-mingw.sh TRIPLET...
#
# TRIPLET is x86_64-w64-mingw32 or i686-w64-mingw32; several are built in
# parallel. Results live in .build/gst-mingw/<key>/<triplet>, where <key>
# hashes the Debian source versions, the cross toolchain's package versions
# and this script, so a second run is a no-op. Progress goes to stderr; stdout
# gets one install prefix per triplet, in the order given.
#
# CORVEL_DEPS_JOBS caps the parallel compile jobs of the whole run
# (default: the core count, at most 8).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CORVEL_GST_CACHE:-$root/.build/gst-mingw}
[ $# -ge 1 ] || { echo "usage: $0 TRIPLET..." >&2; exit 2; }
for t in "$@"; do
  case "$t" in
    x86_64-w64-mingw32|i686-w64-mingw32) ;;
    *) echo "$0: unsupported target '$t'" >&2; exit 2 ;;
  esac
done

log() { echo "gst-mingw: $*" >&2; }
die() { log "error: $*"; exit 1; }

source_packages=(libffi pcre2 gettext glib2.0 gstreamer1.0 gst-plugins-base1.0
  gst-plugins-good1.0 gst-plugins-bad1.0 libnice libsrtp2 openssl libvpx libyuv)
toolchain_packages=(binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  gcc-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  mingw-w64-x86-64-dev mingw-w64-i686-dev libz-mingw-w64-dev)

# Sources: the newest version of each package the configured mirror offers
# and serves (a security update can be listed before its files are there),
# downloaded and unpacked once into the cache, shared by every key.
srcroot=$cache/src
mkdir -p "$srcroot/dl"
exec 9>"$srcroot/.lock"
flock 9

versions_newest_first() {
  local sorted=() v i
  for v in $(apt-cache showsrc "$1" 2>/dev/null | awk -v p="$1" '
      /^Package:/ { ok = ($2 == p) } ok && /^Version:/ { print $2 }' | sort -u); do
    i=${#sorted[@]}
    sorted+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]=${sorted[i-1]}
      i=$((i - 1))
    done
    sorted[i]=$v
  done
  printf '%s\n' "${sorted[@]}"
}

unpack() {  # package version -> $srcroot/<package>_<version>/tree
  local p=$1 v=$2 dir=$srcroot/${1}_${2}
  rm -rf "$dir/tree"
  if [ "$p" = gettext ]; then
    # Only libintl is built, from the pristine tarball: the Debian patches
    # touch the build system, and make would re-run a missing aclocal.
    mkdir -p "$dir/orig"
    tar -xf "$srcroot/dl/gettext_${v%-*}.orig.tar.xz" -C "$dir/orig"
    mv "$dir"/orig/gettext-* "$dir/tree"
    rmdir "$dir/orig"
  else
    dpkg-source -x "$srcroot/dl/${p}_${v#*:}.dsc" "$dir/tree" >/dev/null 2>"$dir/unpack.log" ||
      { cat "$dir/unpack.log" >&2; die "unpacking $p $v failed"; }
    if [ "$p" = openssl ]; then
      # Debian's PIC rework of the 32-bit x86 assembly makes GOT references
      # that PE/COFF cannot represent; it touches nothing else.
      patch -d "$dir/tree" -R -p1 -s <"$dir/tree/debian/patches/pic.patch" ||
        die "reversing openssl's pic.patch failed"
    fi
  fi
  touch "$dir/.unpacked"
}

declare -A version
for p in "${source_packages[@]}"; do
  for v in $(versions_newest_first "$p"); do
    dir=$srcroot/${p}_${v}
    if [ -f "$dir/.unpacked" ]; then
      version[$p]=$v
      break
    fi
    [ -f "$dir/.unavailable" ] && continue
    mkdir -p "$dir"
    log "downloading $p $v"
    if (cd "$srcroot/dl" && apt-get source --download-only -qq "$p=$v" >"$dir/download.log" 2>&1); then
      unpack "$p" "$v"
      version[$p]=$v
      break
    fi
    # Only a file the mirror does not have marks the version as missing
    # there; any other failure ends the build rather than pick an older one.
    grep -q ' 404 ' "$dir/download.log" || { cat "$dir/download.log" >&2; die "downloading $p $v failed"; }
    log "$p $v is listed but not served; trying an older version"
    touch "$dir/.unavailable"
  done
  [ -n "${version[$p]:-}" ] ||
    die "no Debian source package '$p' can be downloaded (run tools/install-deps.sh)"
done
flock -u 9

inputs=$(
  for p in "${source_packages[@]}"; do echo "source $p ${version[$p]}"; done
  dpkg-query -W -f='toolchain ${Package} ${Version}\n' "${toolchain_packages[@]}" 2>/dev/null || true
  echo "script $(sha256sum "$0" | cut -d' ' -f1)"
)
key=$(sha256sum <<<"$inputs" | cut -c1-16)
keydir=$cache/$key

jobs_total=${CORVEL_DEPS_JOBS:-$(nproc)}
[ "$jobs_total" -gt 8 ] && [ -z "${CORVEL_DEPS_JOBS:-}" ] && jobs_total=8

todo=()
for t in "$@"; do
  [ -f "$keydir/$t/.complete" ] || todo+=("$t")
done
if [ ${#todo[@]} -eq 0 ]; then
  for t in "$@"; do echo "$keydir/$t"; done
  exit 0
fi
mkdir -p "$keydir"
printf '%s\n' "$inputs" >"$keydir/inputs.txt"
src() { echo "$srcroot/${1}_${version[$1]}/tree"; }

# --- One stack ----------------------------------------------------------------
# Runs in a subshell per triplet: t, prefix, work, logs, jobs set by build_stack.

step() {  # name jobs command... : runs once per build, logged, in $work/<name>
  local name=$1 n=$2
  shift 2
  [ -f "$work/.done-$name" ] && return 0
  local start=$SECONDS
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  # A fresh shell, so that errexit holds inside the build function whatever
  # the caller's context (bash ignores -e in functions run from && lists).
  local J=$n
  if ! bash -euo pipefail -c "$(declare -p version srcroot t prefix work J); $(declare -f)
      cd \"\$work/$name\"; $*" >"$logs/$name.log" 2>&1; then
    log "$t: $name failed; last lines of $logs/$name.log:"
    tail -n 40 "$logs/$name.log" >&2
    return 1
  fi
  touch "$work/.done-$name"
  log "$t: $name done in $((SECONDS - start)) s"
}

autotools_env() {
  export CC=$t-gcc-posix CXX=$t-g++-posix AR=$t-ar RANLIB=$t-ranlib STRIP=$t-strip
  export RC=$t-windres WINDRES=$t-windres NM=$t-nm
  export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" CFLAGS="-O2" CXXFLAGS="-O2"
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:/usr/$t/lib/pkgconfig PKG_CONFIG_PATH=
}

write_cross_file() {
  local family cpu
  case "$t" in
    x86_64-*) family=x86_64 cpu=x86_64 ;;
    i686-*) family=x86 cpu=i686 ;;
  esac
  # Static GStreamer and PCRE2 headers must not declare dllimport; the
  # installed .pc files do not say so, hence the defines here.
  cat >"$work/cross.ini" <<CROSS
[binaries]
c = '$t-gcc-posix'
cpp = '$t-g++-posix'
ar = '$t-ar'
strip = '$t-strip'
windres = '$t-windres'
nm = '$t-nm'
pkgconfig = 'pkg-config'

[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig', '/usr/$t/lib/pkgconfig']

[built-in options]
c_args = ['-I$prefix/include', '-DGST_STATIC_COMPILATION', '-DPCRE2_STATIC']
cpp_args = ['-I$prefix/include', '-DGST_STATIC_COMPILATION', '-DPCRE2_STATIC']
c_link_args = ['-L$prefix/lib']
cpp_link_args = ['-L$prefix/lib']

[host_machine]
system = 'windows'
cpu_family = '$family'
cpu = '$cpu'
endian = 'little'
CROSS
}

meson_build() {  # package meson-options...
  local s
  s=$(src "$1")
  shift
  meson setup . "$s" --cross-file "$work/cross.ini" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static --wrap-mode nodownload "$@"
  ninja -j "$J"
  ninja install
}

build_libffi() {
  autotools_env
  "$(src libffi)/configure" --host="$t" --prefix="$prefix" --enable-static --disable-shared \
    --disable-docs --disable-multi-os-directory --disable-dependency-tracking
  make -j "$J"
  make install
}

build_pcre2() {
  autotools_env
  CPPFLAGS="$CPPFLAGS -DPCRE2_STATIC"
  "$(src pcre2)/configure" --host="$t" --prefix="$prefix" --enable-static --disable-shared \
    --disable-dependency-tracking
  make -j "$J"
  make install
}

build_libintl() {
  autotools_env
  "$(src gettext)/gettext-runtime/configure" --host="$t" --prefix="$prefix" --enable-static \
    --disable-shared --disable-java --disable-csharp --disable-libasprintf \
    --enable-threads=windows --disable-dependency-tracking
  make -C intl -j "$J"
  make -C intl install
}

build_openssl() {
  autotools_env
  local target=mingw64
  [ "$t" = i686-w64-mingw32 ] && target=mingw
  perl "$(src openssl)/Configure" "$target" --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module
  make -j "$J" build_libs
  make install_dev
  # Everything here is static: consumers that ask pkg-config without
  # --static still need the Windows libraries libcrypto uses.
  static_pc "$prefix/lib/pkgconfig/libcrypto.pc"
}

static_pc() {  # file: Libs.private folded into Libs
  local private
  private=$(sed -n 's/^Libs\.private: *//p' "$1")
  [ -n "$private" ] && sed -i -e "s|^Libs: .*|& $private|" -e '/^Libs\.private:/d' "$1"
  return 0
}

build_libvpx() {
  autotools_env
  local target=x86_64-win64-gcc
  [ "$t" = i686-w64-mingw32 ] && target=x86-win32-gcc
  "$(src libvpx)/configure" --target="$target" --prefix="$prefix" --enable-static \
    --disable-shared --disable-examples --disable-tools --disable-docs --disable-unit-tests \
    --disable-vp9 --disable-install-bins --disable-install-srcs
  make -j "$J"
  make install
}

build_libyuv() {
  local proc=x86_64 flags=
  # libyuv compiles out all its x86 row code when __SSE__ is undefined,
  # which the i686 compiler leaves so by default; every Windows the host
  # supports has SSE2. Threads that Windows starts on a 4-byte aligned stack
  # need the realignment once the compiler may keep SSE values there.
  [ "$t" = i686-w64-mingw32 ] && proc=x86 flags="-msse2 -mfpmath=sse -mstackrealign"
  cmake -S "$(src libyuv)" -B . -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$proc \
    -DCMAKE_C_COMPILER="$t-gcc-posix" -DCMAKE_CXX_COMPILER="$t-g++-posix" \
    -DCMAKE_RC_COMPILER="$t-windres" -DCMAKE_FIND_ROOT_PATH="/usr/$t" \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON
  # Only the static library: the DLL and the tools are not shipped.
  ninja -j "$J" yuv
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  cp libyuv.a "$prefix/lib/"
  cp -r "$(src libyuv)/include/." "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/libyuv.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libyuv
Description: YUV conversion and scaling
Version: ${version[libyuv]}
Libs: -L\${libdir} -lyuv
Libs.private: -lstdc++
Cflags: -I\${includedir}
PC
}

build_glib() {
  meson_build glib2.0 -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dman=false \
    -Dgtk_doc=false -Dlibelf=disabled -Dsysprof=disabled -Dxattr=false -Dselinux=disabled \
    -Dlibmount=disabled -Ddtrace=false -Dsystemtap=false
}

build_gstreamer() {
  meson_build gstreamer1.0 -Dtools=disabled -Dtests=disabled -Dexamples=disabled \
    -Dbenchmarks=disabled -Dintrospection=disabled -Dnls=disabled -Ddoc=disabled \
    -Dcheck=disabled -Dlibunwind=disabled -Dlibdw=disabled -Dbash-completion=disabled
  # Every GStreamer library requires this file: with the define there, no
  # consumer compiles dllimport references to the static libraries.
  sed -i 's|^Cflags: .*|& -DGST_STATIC_COMPILATION|' "$prefix/lib/pkgconfig/gstreamer-1.0.pc"
}

build_base() {
  meson_build gst-plugins-base1.0 -Dauto_features=disabled -Dapp=enabled \
    -Dvideoconvertscale=enabled -Dvideotestsrc=enabled -Dgl=disabled -Dorc=disabled
}

build_good() {
  meson_build gst-plugins-good1.0 -Dauto_features=disabled -Drtp=enabled \
    -Drtpmanager=enabled -Dvpx=enabled -Dudp=enabled
}

build_libsrtp2() {
  meson_build libsrtp2 -Dcrypto-library=openssl -Dtests=disabled -Ddoc=disabled \
    -Dpcap-tests=disabled
}

build_libnice() {
  meson_build libnice -Dgstreamer=enabled -Dcrypto-library=openssl -Dgupnp=disabled \
    -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled -Dgtk_doc=disabled
}

build_bad() {
  meson_build gst-plugins-bad1.0 -Dauto_features=disabled -Dwebrtc=enabled -Ddtls=enabled \
    -Dsrtp=enabled -Dsctp=enabled
}

build_stack() {  # triplet jobs
  t=$1
  local jobs=$2 start=$SECONDS
  prefix=$keydir/$t
  work=$keydir/work-$t
  logs=$keydir/logs-$t
  exec 8>"$keydir/$t.lock"
  flock 8
  if [ -f "$prefix/.complete" ]; then
    return 0
  fi
  mkdir -p "$prefix" "$work" "$logs"
  write_cross_file
  local half=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
  local rest=$(( jobs - 1 > 0 ? jobs - 1 : 1 ))
  # Two independent chains: the first is mostly single-threaded configure
  # scripts, the second compiles.
  local pids=() rc=0
  { step libffi 1 build_libffi && step pcre2 1 build_pcre2 && step libintl 1 build_libintl; } &
  pids+=($!)
  { step libvpx "$rest" build_libvpx && step libyuv "$rest" build_libyuv &&
    step openssl "$rest" build_openssl && step libsrtp2 "$rest" build_libsrtp2; } &
  pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  [ $rc -eq 0 ] || return 1
  step glib "$jobs" build_glib
  step gstreamer "$jobs" build_gstreamer
  step base "$jobs" build_base
  pids=()
  step good "$half" build_good & pids+=($!)
  step libnice "$(( jobs - half > 0 ? jobs - half : 1 ))" build_libnice & pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  [ $rc -eq 0 ] || return 1
  step bad "$jobs" build_bad
  touch "$prefix/.complete"
  rm -rf "$work"
  log "$t: stack built in $((SECONDS - start)) s ($prefix)"
}

per_stack=$(( jobs_total / ${#todo[@]} ))
[ "$per_stack" -lt 1 ] && per_stack=1
log "building ${todo[*]} with $jobs_total jobs (key $key)"
pids=()
for t in "${todo[@]}"; do
  ( build_stack "$t" "$per_stack" ) &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] || die "the GStreamer build failed"
for t in "$@"; do echo "$keydir/$t"; done
