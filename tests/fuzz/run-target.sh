#!/usr/bin/env bash
# run-target.sh FUZZER SEEDS WORK SECONDS
# Runs every seed, then mutates for SECONDS (0: seeds only). New inputs go
# to WORK/corpus, never into the seed folder; a finding goes to
# WORK/findings/ and fails the run, its bytes printed for the seed folder.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work/corpus" "$work/findings"
args=(-timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/findings/")
if [ "$seconds" -gt 0 ]; then
  args+=(-max_total_time="$seconds")
else
  args+=(-runs=0)
fi
# What an earlier attempt found must fail this one too, not be lost to a
# rerun: replay it first. Inputs that no longer fail are cleared.
shopt -s nullglob
found=("$work"/findings/*)
if [ ${#found[@]} -gt 0 ]; then
  if ! "$fuzzer" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/findings/" "${found[@]}"; then
    echo "an earlier finding still fails: ${found[*]} (add it to $seeds once fixed)"
    exit 1
  fi
  rm -f "${found[@]}"
fi
status=0
"$fuzzer" "${args[@]}" "$work/corpus" "$seeds" || status=$?
if [ "$status" -ne 0 ]; then
  for f in "$work"/findings/*; do
    echo "finding: $f (add it to $seeds once fixed)"
    od -A d -c "$f" | head -40
  done
fi
exit "$status"
