#!/usr/bin/env bash
# Builds the release flavour and runs every benchmark's full, gated set
# (bench/*_bench.cpp, and bench/*_bench.py over the release binaries; those
# need root), one after another so they do not disturb each other, then
# prints one table of every ratio they reported. Exits non-zero
# when a binary failed (a gate missed, a case missing, a failed run or an
# allocation check).
#   bash scripts/bench.sh                 every benchmark
#   bash scripts/bench.sh esp_bench ...   only these
# Each binary's whole output is kept in build-release/bench-logs/.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh release || exit 1

bin=build-release/bin
logs=build-release/bench-logs
mkdir -p "$logs"
if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in bench/*_bench.cpp bench/*_bench.py; do names+=("$(basename "${src%.*}")"); done
fi

failed=()
for name in "${names[@]}"; do
  if [ -f "bench/$name.py" ]; then
    cmd=(/usr/bin/python3 "bench/$name.py" "$bin")
  elif [ -x "$bin/$name" ]; then
    cmd=("$bin/$name")
  else
    echo "=== $name: not built" >&2
    failed+=("$name")
    continue
  fi
  echo "=== $name"
  rm -f "$logs/$name.log"
  start=$SECONDS
  "${cmd[@]}" >"$logs/$name.log" 2>&1
  rc=$?
  grep -oE '(RATIO|FAILED RUN|MISSING|ALLOCATES) .*' "$logs/$name.log"
  echo "--- $name: exit $rc after $((SECONDS - start)) s"
  [ $rc -eq 0 ] || failed+=("$name")
done

echo
echo "=== ratios"
for name in "${names[@]}"; do
  [ -f "$logs/$name.log" ] && grep -ohE 'RATIO .*' "$logs/$name.log"
done | awk '
  BEGIN { printf "%-18s %-50s %8s  %-9s %s\n", "bench", "case", "ratio", "target", "verdict" }
  {
    bench = $2; name = $3; value = $4 + 0; target = $5; verdict = "reported"
    if (match(target, /^(>=|<=)/)) {
      op = substr(target, 1, 2); want = substr(target, 3) + 0
      met = (op == ">=") ? (value >= want) : (value <= want)
      verdict = met ? "met" : "MISSED"
    }
    printf "%-18s %-50s %8.3f  %-9s %s\n", bench, name, value, target, verdict
  }'
if [ ${#failed[@]} -gt 0 ]; then
  echo "BENCHMARKS FAILED: ${failed[*]}"
  exit 1
fi
echo "ALL BENCHMARK GATES MET"
