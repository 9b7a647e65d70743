#!/usr/bin/env bash
# tools/fuzz.sh [SECONDS] [TARGET...]
# Builds the fuzz preset and runs each target (all by default) for SECONDS
# (default 600), four at a time. What a target learns is kept in
# build/fuzz/long/<target>/corpus between runs; findings land in
# build/fuzz/long/<target>/findings/ and make the command fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 6
mkdir -p build/fuzz/long
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build/fuzz/tests/fuzz/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
printf '%s\n' "${targets[@]}" | xargs -P 4 -I{} sh -c '
  tests/fuzz/run-target.sh build/fuzz/tests/fuzz/fuzz_{} tests/fuzz/corpus/{} build/fuzz/long/{} '"$seconds"' \
    > build/fuzz/long/{}.log 2>&1 && echo "{}: clean" || { echo "{}: FINDING, see build/fuzz/long/{}.log"; exit 1; }'
