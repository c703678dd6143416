#!/usr/bin/env bash
# The main job: the road so far, from the release build, against the test
# gateway on 127.0.0.1 (a fresh certificate, pinned by its SHA-256). The
# gateway lives as long as its standard input stays open.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${QX_ROAD_BIN:-$top/build-release/bin}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
trap 'exit 1' TERM INT

coproc GATEWAY { exec /usr/bin/python3 "$top/tests/qxp_gateway/gateway.py" 2>"$log"; }
port= pin=
while read -r -t 30 key value <&"${GATEWAY[0]}"; do
  case "$key" in
    PORT) port=$value ;;
    PIN) pin=$value ;;
    READY) break ;;
  esac
done
if [ -z "$port" ] || [ -z "$pin" ]; then
  echo "road: the test gateway did not start" >&2
  cat "$log" >&2
  exit 1
fi
status=0
"$bin/road_demo" "$port" "$pin" || status=$?
exec {GATEWAY[1]}>&-
wait "$GATEWAY_PID" 2>/dev/null || true
exit $status
