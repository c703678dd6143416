#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz/ for a bounded time, in
# parallel, each from its seed corpus in fuzz/<target>/. A crash fails.
set -uo pipefail
seconds=${1:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
shopt -s nullglob
for bin in "$top"/build-fuzz/fuzz/*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$work/$name"
  seeds=("$top/fuzz/$name")
  [ -d "${seeds[0]}" ] || seeds=()
  (cd "$work/$name" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/${names[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 60 "$work/${names[$i]}.log"; failed=1
  fi
done
echo "fuzz targets: ${#names[@]}"
exit $failed
