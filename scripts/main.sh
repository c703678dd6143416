#!/usr/bin/env bash
# Installs what is needed, builds the release flavour and runs the main
# job (scripts/road.sh): a real tunnel through the session, between network
# namespaces, with the host given back. Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh main
bash scripts/build.sh release
exec bash scripts/road.sh
