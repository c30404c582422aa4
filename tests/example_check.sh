#!/usr/bin/env bash
# The README's example host program runs a whole measurement against the local fake service.
#   tests/example_check.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-example.XXXXXX")
# shellcheck source=scripts/fake-service.sh
. "$(dirname "$0")/../scripts/fake-service.sh"
cleanup() {
  stop_fake_service
  rm -rf "$tmp"
}
trap cleanup EXIT

start_fake_service "$build/tests/support/velomet-fake-service" "$tmp" --scenario demo \
  --max-seconds 60
VELOMET_LOCAL_SERVICE=127.0.0.1:$fake_port VELOMET_LOCAL_CA=$tmp/ca.pem \
  "$build/velomet_example_local" 2 >"$tmp/doc" 2>"$tmp/progress"
cat "$tmp/progress" "$tmp/doc"
grep -q '"status":"complete"' "$tmp/doc"
grep -q '"target_count":5' "$tmp/doc"
grep -q '"city":"Lisbon"' "$tmp/doc"
grep -q 'complete' "$tmp/progress"
echo "example completed a measurement against 127.0.0.1:$fake_port"
