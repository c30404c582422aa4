#!/bin/bash
# tests/package/fresh_boot.sh prepare|result ROOT: the booted part of fresh_system.sh.
# prepare: before ROOT boots under systemd-nspawn (private network), adds the fake service as a
# unit of its own, a drop-in that makes the timer fire a few seconds after it is enabled
# (instead of hourly at a random minute), and a check unit that does what an administrator
# would: start the service without the textfile folder, create it, enable the timer, wait for
# its file, then remove and purge the package, and power off.
# result: reads what the check unit wrote and fails unless every step passed.
set -euo pipefail
mode=${1:?usage: fresh_boot.sh prepare|result ROOT}
root=${2:?usage: fresh_boot.sh prepare|result ROOT}

if [ "$mode" = result ]; then
  [ -f "$root/srv/velomet-test/boot-result" ] || {
    echo "fresh system (booted): FAIL: the check unit wrote nothing (did systemd boot?)" >&2
    exit 1
  }
  cat "$root/srv/velomet-test/boot-result"
  grep -qx 'PASS' "$root/srv/velomet-test/boot-result" || exit 1
  exit 0
fi

cat >"$root/etc/systemd/system/velomet-fake.service" <<'UNIT'
[Unit]
Description=Fake speed-test service under the real host names, on the loopback
[Service]
ExecStart=/srv/velomet-test/velomet-fake-service --listen 127.0.0.1:443 --dir /run/velomet-fake --service-names --targets 3 --pace-mbps-per-conn 40 --max-seconds 300
ExecStartPre=/bin/mkdir -p /run/velomet-fake
UNIT
# The fake's CA changes with every start: the boot trusts the one it makes now.
cat >"$root/etc/systemd/system/velomet-fake-trust.service" <<'UNIT'
[Unit]
Requires=velomet-fake.service
After=velomet-fake.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'for i in $(seq 100); do [ -s /run/velomet-fake/ca.pem ] && break; sleep 0.1; done; cp /run/velomet-fake/ca.pem /usr/local/share/ca-certificates/velomet-test-ca.crt && update-ca-certificates --fresh >/dev/null 2>&1'
UNIT
mkdir -p "$root/etc/systemd/system/velomet-textfile.timer.d"
cat >"$root/etc/systemd/system/velomet-textfile.timer.d/soon.conf" <<'UNIT'
# For the test: fire 2 s after the timer starts, not at a random minute of the hour.
[Timer]
OnActiveSec=2s
RandomizedDelaySec=0
UNIT
cat >"$root/etc/systemd/system/velomet-boot-check.service" <<'UNIT'
[Unit]
Requires=velomet-fake-trust.service
After=velomet-fake-trust.service multi-user.target
[Service]
Type=oneshot
StandardOutput=journal+console
ExecStart=/srv/velomet-test/boot-check.sh
ExecStopPost=/bin/systemctl --no-block poweroff
[Install]
WantedBy=default.target
UNIT
cat >"$root/srv/velomet-test/boot-check.sh" <<'CHECK'
#!/bin/bash
set -u
out=/srv/velomet-test/boot-result
fail() { echo "fresh system (booted): FAIL: $*" >>$out; exit 1; }
: >$out
folder=/var/lib/prometheus/node-exporter
# Without the node exporter's folder: the service fails with one line that names it.
[ ! -e $folder ] || fail "$folder exists before the test"
systemctl start velomet-textfile.service 2>/dev/null && fail "the service started without $folder"
msg=$(journalctl -b -u velomet-textfile.service -o cat --no-pager | grep 'prometheus-node-exporter')
[ "$(printf '%s\n' "$msg" | grep -c .)" = 1 ] || fail "journal without the folder: $msg"
echo "without the folder: $msg" >>$out
systemctl reset-failed velomet-textfile.service
# The administrator turns the timer on; it fires and the service writes the file on its own.
mkdir -p $folder
systemctl enable --now velomet-textfile.timer >/dev/null 2>&1 || fail "systemctl enable --now"
for i in $(seq 600); do
  [ -f $folder/velomet.prom ] && [ "$(systemctl show -P ActiveState velomet-textfile.service)" = inactive ] && break
  sleep 0.1
done
grep -qx 'velomet_run_success 1' $folder/velomet.prom 2>/dev/null ||
  fail "no complete velomet.prom from the timer: $(cat $folder/velomet.prom 2>&1; journalctl -b -u velomet-textfile.service -o cat --no-pager | tail -n 5)"
[ "$(systemctl show -P Result velomet-textfile.service)" = success ] || fail "the service's result"
[ "$(systemctl is-active velomet-textfile.timer)" = active ] || fail "the timer is not active"
echo "the enabled timer wrote velomet.prom: $(grep '^velomet_download_bytes ' $folder/velomet.prom)" >>$out
grep -q '"status":"complete"' /var/lib/velomet/history.jsonl 2>/dev/null ||
  fail "no run in the timer's run log: $(cat /var/lib/velomet/history.jsonl 2>&1)"
velomet-report /var/lib/velomet/history.jsonl -o /tmp/report.html >/dev/null 2>&1 &&
  grep -q 'class="point download"' /tmp/report.html || fail "velomet-report of the timer's run log"
echo "the timer's run log: $(wc -l </var/lib/velomet/history.jsonl) run(s), drawn by velomet-report" >>$out
# Removal stops the timer; purge deletes the result and the enabling.
apt-get remove -y -q velomet >/tmp/remove.log 2>&1 || fail "apt-get remove: $(tail -n 5 /tmp/remove.log)"
# Stopped by the package, not left running (active) or to fail once its service is gone.
state=$(systemctl is-active velomet-textfile.timer)
[ "$state" = inactive ] || fail "the timer is $state after remove, not inactive"
[ "$(systemctl is-enabled velomet-textfile.timer 2>/dev/null)" != enabled ] || fail "the timer is enabled after remove"
echo "after remove: timer $state" >>$out
apt-get purge -y -q velomet >/tmp/purge.log 2>&1 || fail "apt-get purge: $(tail -n 5 /tmp/purge.log)"
[ ! -e $folder/velomet.prom ] || fail "velomet.prom left after purge"
[ ! -e /var/lib/velomet ] || fail "the run log left after purge"
state=$(systemctl is-active velomet-textfile.timer)
[ "$state" = inactive ] || fail "the timer is $state after purge, not inactive"
[ -z "$(find /etc/systemd/system -name 'velomet-textfile.*' ! -path '*.timer.d*')" ] ||
  fail "links left after purge: $(find /etc/systemd/system -name 'velomet-textfile.*')"
echo "after purge: no timer, no velomet.prom" >>$out
echo PASS >>$out
CHECK
chmod +x "$root/srv/velomet-test/boot-check.sh"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/velomet-boot-check.service \
  "$root/etc/systemd/system/multi-user.target.wants/velomet-boot-check.service"
# No getty or other console noise in the container.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
