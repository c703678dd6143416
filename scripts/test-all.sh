#!/usr/bin/env bash
# Installs what is needed, builds every flavour and runs every test:
# the sanitized build, the release build, the 32-bit build, the threaded
# tests under ThreadSanitizer and each fuzz target for a bounded time.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh test || exit 1

jobs=$(nproc)
status=0
run() {
  echo "=== $*"
  "$@" || { echo "FAILED: $*"; status=1; }
}

ctest_in() {  # ctest_in <flavour> [ctest args...]
  local flavour=$1; shift
  (cd "build-$flavour" && ctest --output-on-failure --no-tests=error -j"$jobs" "$@")
}

for flavour in asan release m32; do
  run bash scripts/build.sh "$flavour" || continue
done
run ctest_in asan
run ctest_in release
run ctest_in m32 -LE 'bench|no32'

# Only the threaded tests run under ThreadSanitizer, so only they are built.
mt_targets=()
for f in */tests/*_mt_test.cpp; do
  mt_targets+=("${f%%/*}_$(basename "$f" .cpp)")
done
if run bash scripts/build.sh tsan "${mt_targets[@]}"; then
  run ctest_in tsan -L threaded
fi

if run bash scripts/build.sh fuzz; then
  run bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi

if [ $status -eq 0 ]; then echo "ALL TEST RUNS PASSED"; else echo "SOME TEST RUNS FAILED"; fi
exit $status
