#!/usr/bin/env bash
# The README's example host program runs a whole measurement against the local fake service.
#   tests/example_check.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-example.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/tests/support/velomet-fake-service" --listen 127.0.0.1:0 --dir "$tmp" --scenario demo \
  --max-seconds 60 >"$tmp/out" 2>"$tmp/err" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$tmp/out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "fake service did not start" >&2; cat "$tmp/err" >&2; exit 1; }

VELOMET_LOCAL_SERVICE=127.0.0.1:$port VELOMET_LOCAL_CA=$tmp/ca.pem \
  "$build/velomet_example_local" 2 >"$tmp/doc" 2>"$tmp/progress"
cat "$tmp/progress" "$tmp/doc"
grep -q '"status":"complete"' "$tmp/doc"
grep -q '"target_count":5' "$tmp/doc"
grep -q '"city":"Lisbon"' "$tmp/doc"
grep -q 'complete' "$tmp/progress"
echo "example completed a measurement against 127.0.0.1:$port"
