#!/usr/bin/env bash
# The main job as a person meets it: a clean run writes no error line into
# its log; a pin in upper-case hex is accepted; a wrong pin and a refused
# connection are printed and logged with their cause in words; a refused log
# file leaves the log on standard error. Everything goes into one temporary
# directory, removed at the end (also on SIGTERM).
#   road_test.sh <directory holding road_demo>
set -uo pipefail
bin=${1:?usage: road_test.sh <directory holding road_demo>}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/qxroad.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' TERM INT
failed=0
check() {  # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
no_error_line() { ! grep -E '\.(error|panic) ' "$1"; }

# The main job itself.
QX_ROAD_BIN=$bin QX_ROAD_LOG_DIR=$work/clean bash "$top/scripts/road.sh" >"$work/clean.out" 2>&1
check "the main job passes" test $? -eq 0 || cat "$work/clean.out"
check "a clean run logs no error line" no_error_line "$work/clean/road.log"
check "it says where its log is" grep -q "log in $work/clean/road.log" "$work/clean.out"

# One gateway for the other runs; it ends when its standard input closes.
coproc GATEWAY { exec /usr/bin/python3 "$top/tests/qxp_gateway/gateway.py" 2>/dev/null; }
port= pin=
while read -r -t 30 key value <&"${GATEWAY[0]}"; do
  case "$key" in PORT) port=$value ;; PIN) pin=$value ;; READY) break ;; esac
done
check "the test gateway starts" test -n "$port" -a -n "$pin"
road() {  # road <name> <port> <pin>: runs road_demo, logging into $work/<name>
  QX_ROAD_LOG_DIR=$work/$1 "$bin/road_demo" "$2" "$3" >"$work/$1.out" 2>&1
}

road upper "$port" "${pin^^}"
check "a pin in upper-case hex is accepted" test $? -eq 0

wrong=$(printf '%s' "$pin" | tr '0-9a-f' '1-9a-f0')
road wrongpin "$port" "$wrong"
check "a wrong pin fails" test $? -ne 0
check "a wrong pin is printed in words" grep -q "certificate does not match the pin" "$work/wrongpin.out"
check "a wrong pin is logged in words" grep -q "certificate does not match the pin" "$work/wrongpin/road.log"

closed=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
road refused "$closed" "$pin"
check "a refused connection fails" test $? -ne 0
check "a refused connection is printed in words" grep -q "cannot connect to the gateway" "$work/refused.out"
check "its cause is logged by name" grep -q "ECONNREFUSED, Connection refused" "$work/refused/road.log"

# A log file that is a symbolic link is refused; the lines go to standard error.
mkdir -p "$work/linked"
ln -s "$work/elsewhere" "$work/linked/road.log"
road linked "$port" "$pin"
check "the run with a refused log file passes" test $? -eq 0
check "the refusal is printed" grep -q "refusing" "$work/linked.out"
check "the log goes on on standard error" grep -q "QXP_ESTABLISH_DONE" "$work/linked.out"
check "nothing was written through the link" test ! -e "$work/elsewhere"
check "it says the log is on standard error" grep -q "log in standard error" "$work/linked.out"

exec {GATEWAY[1]}>&-
wait "$GATEWAY_PID" 2>/dev/null
exit $failed
