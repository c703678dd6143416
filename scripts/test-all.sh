#!/usr/bin/env bash
# Installs what is needed, builds every flavour and runs every test:
# the sanitized build, the release build, the 32-bit build, the threaded
# tests under ThreadSanitizer and each fuzz target for a bounded time.
# The release tests include every benchmark's smoke run (label "bench").
# Tests labelled "slow" (30 s to 2 minutes of real time each: a dead path,
# a handshake that never ends, statistics every 30 s) run once, in the
# sanitized build, side by side after its other tests;
# scripts/slow-tests.sh runs only them.
# Tests and their peers remove what they create. Each test row runs with a
# TMPDIR of its own (tests/support/own_tmp.sh) under one directory of this
# run, and fails itself when it leaves anything there; a row that CTest
# killed at its time limit could not clean up and failed already: what it
# left is removed and named, and fails nothing else. A run that leaves
# anything new in /tmp itself fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh test || exit 1
tmp_before=$(ls -A /tmp)
# The rows' TMPDIRs go here (mode 0755: rows run things as other users).
run_tmp=$(mktemp -d /tmp/qx-test-run.XXXXXX) || exit 1
chmod 0755 "$run_tmp"

jobs=$(nproc)
status=0
run() {
  echo "=== $*"
  "$@" || { echo "FAILED: $*"; status=1; }
}

ctest_in() {  # ctest_in <flavour> [ctest args...]
  local flavour=$1 rc=0; shift
  (cd "build-$flavour" && TMPDIR=$run_tmp ctest --output-on-failure --no-tests=error \
                              -j"$jobs" "$@") || rc=1
  # What killed rows left in their TMPDIRs; fails the run only for other rows.
  TMPDIR=$run_tmp bash tests/support/own_tmp.sh --sweep \
    "build-$flavour/Testing/Temporary/LastTestsFailed.log" || rc=1
  return $rc
}

for flavour in asan release m32; do
  run bash scripts/build.sh "$flavour" || continue
done
run ctest_in asan -LE slow
run ctest_in asan -L slow
run ctest_in release -LE slow
run ctest_in m32 -LE 'bench|no32|slow'

# Only the threaded tests run under ThreadSanitizer, so only they are built
# (and the programs of the end-to-end rows labelled threaded).
mt_targets=(session_host qxgw)
for f in */tests/*_mt_test.cpp; do
  mt_targets+=("${f%%/*}_$(basename "$f" .cpp)")
done
if run bash scripts/build.sh tsan "${mt_targets[@]}"; then
  run ctest_in tsan -L threaded
fi

if run bash scripts/build.sh fuzz; then
  run bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi

rm -rf --one-file-system "$run_tmp"
# What the run left in /tmp itself. (Elsewhere than on CI's clean machine,
# other users' files may show up here too.)
left=$(comm -13 <(echo "$tmp_before" | sort) <(ls -A /tmp | sort))
if [ -n "$left" ]; then
  echo "FAILED: the test run left these in /tmp:"
  echo "$left" | sed 's/^/  /'
  status=1
fi

if [ $status -eq 0 ]; then echo "ALL TEST RUNS PASSED"; else echo "SOME TEST RUNS FAILED"; fi
exit $status
