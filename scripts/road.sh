#!/usr/bin/env bash
# The main job: runs what works of the road to a tunnel, from the release build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
echo "Foundation benchmarks:"
for b in "$top"/build-release/bin/*_bench; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.05
done
