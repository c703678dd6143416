#!/usr/bin/env bash
# Runs only the tests labelled "slow" (end-to-end rows that need 30 s to 2
# minutes of real time each), in the sanitized build; the test command runs
# them once after the other sanitized tests.
# Needs root (namespaces), like the rest of the end-to-end tests.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh asan || exit 1
cd build-asan && ctest --output-on-failure --no-tests=error -j"$(nproc)" -L slow
