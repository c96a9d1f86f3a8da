#!/usr/bin/env bash
# The VNC form of the demo (scripts/run --vnc) serves a server without a password, so it must be
# reachable from this machine alone: starts the form on a free port and fails unless every listener
# on that port is bound to 127.0.0.1. Exits 77 (skipped) when the display cannot start.
#
#   vnc_test.sh <bin folder> <demo folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1
demo=$2
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$demo.log

# The form in a session of its own, so that the wizard, the display, the server and the stand-in
# service all end with it.
setsid "$root/tools/democard/demo.sh" "$bin" "$demo" vnc "$port" >"$log" 2>&1 </dev/null &
pid=$!
finish() {
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap finish EXIT

listeners=""
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    rc=0
    wait "$pid" || rc=$?
    cat "$log"
    [ "$rc" -eq 77 ] && exit 77
    echo "vnc_test: the VNC form ended before its server listened (exit $rc)" >&2
    exit 1
  fi
  listeners=$(ss -Hltn "sport = :$port" | awk '{print $4}' | sort -u)
  [ -n "$listeners" ] && break
  sleep 0.1
done
if [ -z "$listeners" ]; then
  cat "$log"
  echo "vnc_test: nothing listens on port $port" >&2
  exit 1
fi
# A server may add its listeners one after the other: look again once it has settled.
sleep 1
listeners=$(ss -Hltn "sport = :$port" | awk '{print $4}' | sort -u)
echo "vnc_test: listeners on port $port: $(echo $listeners)"
if [ "$listeners" != "127.0.0.1:$port" ]; then
  echo "vnc_test: the VNC server must listen on 127.0.0.1:$port alone" >&2
  exit 1
fi
grep -q "127.0.0.1:$port" "$log" || {
  cat "$log"
  echo "vnc_test: the demo does not tell where it serves" >&2
  exit 1
}
echo "vnc_test: loopback only"
