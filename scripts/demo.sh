#!/usr/bin/env bash
# Offline demo: runs velomet-demo against a local simulation of the service.
#   scripts/demo.sh BUILD_DIR [SECONDS]
# Without SECONDS the tool's defaults apply: the download stops once its rate is stable.
# Everything stays on 127.0.0.1; the numbers describe this machine, not an internet connection.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/demo.sh BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$1
seconds=${2:-}
server=$build/tests/support/velomet-fake-service
demo=$build/tools/velomet-demo
for prog in "$server" "$demo"; do
  if [ ! -x "$prog" ]; then
    echo "demo.sh: $prog not built (build with tests or benchmarks enabled)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-demo.XXXXXX")
# shellcheck source=scripts/fake-service.sh
. "$(dirname "$0")/fake-service.sh"
cleanup() {
  stop_fake_service
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_fake_service "$server" "$tmp" --scenario demo --max-seconds 120

# Not exec: the trap must still stop the server afterwards.
status=0
"$demo" --service "127.0.0.1:$fake_port" --ca "$tmp/ca.pem" ${seconds:+-t "$seconds"} || status=$?
exit "$status"
