#!/usr/bin/env bash
# The main job: a real tunnel between network namespaces, from the release
# build (QX_ROAD_BIN names another directory holding session_host and qxgw):
# the namespaces, the test gateway and the service side come up, a user
# interface asks for a tunnel over TLS and then with ESP, pings and fetches
# a page from the intranet through it, prints what it measured, tears
# everything down and shows that the host is as before.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${QX_ROAD_BIN:-$top/build-release/bin}
exec /usr/bin/python3 "$top/tests/e2e/main_job.py" "$bin"
