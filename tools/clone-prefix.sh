#!/usr/bin/env bash
# Clones the template prefix into DST cheaply: the system DLL folders
# (over 1 GB, never written by tests) are hard-linked, everything else is
# copied so that registry and data writes stay private.
# Usage: clone-prefix.sh TEMPLATE DST
set -euo pipefail
src="$1"; dst="$2"
mkdir -p "$dst"
cp -al "$src/." "$dst/"
cd "$dst"
find . -type f \
  -not -path './drive_c/windows/system32/*' \
  -not -path './drive_c/windows/syswow64/*' \
  -not -path './drive_c/windows/winsxs/*' \
  -not -path './drive_c/Program Files*' \
  -print0 | while IFS= read -r -d '' f; do
    cp --remove-destination "$src/$f" "$f"
  done
