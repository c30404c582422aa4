#!/bin/bash
# tests/package/fresh_offline.sh [verify-without-man]: runs inside the fresh system that
# fresh_system.sh makes, in a network namespace of its own (only its loopback). The installed
# packages against velomet-fake-service under the service's own host names, as an administrator
# would set it up: /etc/hosts, the fake's CA through update-ca-certificates. Then the installed
# tool, the timer's service line as systemd would run it (with /etc/default/velomet), remove
# and purge, and the package installed again for the booted checks.
# verify-without-man: only systemd-analyze verify of the units on a system without man-db.
set -euo pipefail
fail() {
  echo "fresh system: FAIL: $*" >&2
  exit 1
}
unit=/lib/systemd/system/velomet-textfile.service
timer=/lib/systemd/system/velomet-textfile.timer
folder=/var/lib/prometheus/node-exporter

if [ "${1:-}" = verify-without-man ]; then
  ! command -v man >/dev/null || fail "man is installed already"
  # The units' man: reference can only be checked where man is: --man=no is systemd's switch.
  out=$(systemd-analyze verify --man=no "$unit" "$timer" 2>&1) || fail "verify --man=no: $out"
  [ -z "$out" ] || fail "systemd-analyze verify --man=no: $out"
  echo "fresh system: the units pass systemd-analyze verify --man=no without man-db"
  exit 0
fi

dir=$(mktemp -d)
/srv/velomet-test/velomet-fake-service --listen 127.0.0.1:443 --dir "$dir" --service-names --targets 3 \
  --pace-mbps-per-conn 40 --max-seconds 120 >"$dir/out" 2>&1 &
fake=$!
trap 'kill $fake 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  grep -q '^listening ' "$dir/out" && break
  kill -0 $fake 2>/dev/null || fail "the fake service did not start: $(cat "$dir/out")"
  sleep 0.1
done
names=$(sed -n 's/^listening .* names=\([^ ]*\)$/\1/p' "$dir/out")
[ -n "$names" ] || fail "the fake service names no hosts: $(cat "$dir/out")"
echo "127.0.0.1 ${names//,/ }" >>/etc/hosts
# The administrator's way to trust a private CA.
cp "$dir/ca.pem" /usr/local/share/ca-certificates/velomet-test-ca.crt
update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates"

# The installed tool, unchanged, by the service's own names.
out=$(velomet --json -t 1 --no-progress 2>&1) || fail "velomet --json -t 1: $out"
case $out in
*'"status":"complete"'*'"target_count":3'* | *'"target_count":3'*'"status":"complete"'*) ;;
*) fail "velomet --json: $out" ;;
esac
echo "fresh system: the installed velomet measured the fake under its real host names"

# The service's own lines, as systemd runs them: the folder check, then ExecStart with the
# variables of /etc/default/velomet split into words.
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
start=$(sed -n 's/^ExecStart=//p' "$unit")
if out=$(eval "$pre" 2>&1); then fail "ExecStartPre passes without $folder"; fi
{ [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && grep -q 'prometheus-node-exporter' <<<"$out"; } ||
  fail "ExecStartPre without the folder: $out"
mkdir -p "$folder"
# systemd makes the run log's folder (StateDirectory=velomet) before ExecStart.
mkdir -p -m 0755 /var/lib/velomet
grep -q '^#VELOMET_ARGS=' /etc/default/velomet || fail "/etc/default/velomet has no examples"
echo 'VELOMET_ARGS="-t 1 -c 2"' >>/etc/default/velomet
(
  set -a
  # shellcheck disable=SC1091
  . /etc/default/velomet
  set +a
  umask 0022
  eval "$pre"
  eval "set -- $start"
  [ "$1" = /usr/bin/velomet ] && [ "$#" -eq 12 ] || fail "ExecStart with VELOMET_ARGS: $*"
  "$@"
) || fail "the timer's service line"
grep -qx 'velomet_run_success 1' "$folder/velomet.prom" || fail "velomet.prom: $(cat "$folder/velomet.prom")"
cp "$folder/velomet.prom" /srv/velomet-test/velomet.prom
[ "$(grep -c '"status":"complete"' /var/lib/velomet/history.jsonl)" = 1 ] ||
  fail "run log: $(cat /var/lib/velomet/history.jsonl)"
velomet-report /var/lib/velomet/history.jsonl -o /tmp/timer-report.html &&
  grep -q 'class="point download"' /tmp/timer-report.html || fail "velomet-report of the run log"
echo "fresh system: the timer's service line wrote $folder/velomet.prom and the run log, and velomet-report drew it"

# Removed without a running systemd: the enabling stays for a reinstall, the unit is gone.
systemctl enable velomet-textfile.timer >/dev/null 2>&1 || fail "systemctl enable"
apt-get remove -y -q velomet >/dev/null 2>&1 || fail "apt-get remove velomet"
[ ! -e "$timer" ] || fail "the timer is still installed"
[ "$(systemctl is-enabled velomet-textfile.timer 2>/dev/null)" != enabled ] || fail "enabled after remove"
[ -f "$folder/velomet.prom" ] || fail "remove deleted velomet.prom (purge should)"
[ -f /etc/default/velomet ] || fail "remove deleted the conffile"
apt-get purge -y -q velomet >/dev/null 2>&1 || fail "apt-get purge velomet"
[ ! -e "$folder/velomet.prom" ] || fail "velomet.prom left after purge"
[ ! -e /etc/default/velomet ] || fail "/etc/default/velomet left after purge"
[ ! -e /var/lib/velomet ] || fail "the run log left after purge"
[ ! -e /etc/systemd/system/timers.target.wants/velomet-textfile.timer ] || fail "enable link left after purge"
echo "fresh system: remove keeps the result and the settings, purge deletes them"

# Back for the booted checks, without the folder, as on a host without the node exporter.
apt-get install -y -q /tmp/dist/velomet_*.deb /tmp/dist/python3-velomet_*.deb >/dev/null 2>&1 ||
  fail "apt-get install velomet and python3-velomet again"
echo 'VELOMET_ARGS="-t 1 -c 2"' >>/etc/default/velomet
rm -rf "$folder"
