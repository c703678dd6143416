#!/usr/bin/env bash
# The main job: the whole road from the command line, between network
# namespaces, from the release build (QX_ROAD_BIN names the bin directory
# of another build tree): the namespaces and the test gateway (sign-in and
# tunnel on port 443) come up, the build's install step puts the programs
# into a staging directory of the job, a user runs the installed set-uid
# qxsvc that signs in with a user and password and brings the tunnel up,
# the job pings and fetches a page from the intranet through it, the user
# signs out (SIGQUIT), and everything is torn down with the host shown as
# before.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${QX_ROAD_BIN:-$top/build-release/bin}
exec /usr/bin/python3 "$top/tests/e2e/main_job.py" "$bin"
