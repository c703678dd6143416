#!/usr/bin/env bash
# Installs what is needed, builds the release flavour and runs the main
# job: the furthest part of the road to a tunnel that works so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh main
bash scripts/build.sh release
exec bash scripts/road.sh
