#!/usr/bin/env bash
# Offline demo: runs velomet-demo against a local simulation of the service.
#   scripts/demo.sh BUILD_DIR [SECONDS]
# Everything stays on 127.0.0.1; the numbers describe this machine, not an internet connection.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/demo.sh BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$1
seconds=${2:-10}
server=$build/tests/support/velomet-fake-service
demo=$build/tools/velomet-demo
for prog in "$server" "$demo"; do
  if [ ! -x "$prog" ]; then
    echo "demo.sh: $prog not built (build with tests or benchmarks enabled)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-demo.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$server" --listen 127.0.0.1:0 --dir "$tmp" --scenario demo --max-seconds 120 \
  >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!

# The server prints its address once its certificate is made and it listens; wait 10 s at most.
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$tmp/server.out")
  [ -n "$port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo.sh: the fake service did not start" >&2
  cat "$tmp/server.err" >&2
  exit 1
fi

# Not exec: the trap must still stop the server afterwards.
status=0
"$demo" --service "127.0.0.1:$port" --ca "$tmp/ca.pem" -t "$seconds" || status=$?
exit "$status"
