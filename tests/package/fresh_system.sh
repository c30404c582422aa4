#!/usr/bin/env bash
# tests/package/fresh_system.sh [DIST]: makes a minimal Debian 12 system with mmdebstrap (stock
# bookworm sources only), installs DIST/*.deb there with apt-get, and checks what a new user
# does first: the tool's version, its manual page, the Python package and its metadata,
# pkg-config, a tiny C program built against the library, and the units (verified, rated,
# not enabled). Root only; bounded in time.
# VELOMET_MIRROR overrides the Debian mirror (default: the one this machine's apt uses).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$(cd "${1:-$here/../../dist}" && pwd)
limit=${VELOMET_FRESH_SECONDS:-900}
[ "$(id -u)" -eq 0 ] || {
  echo "fresh_system.sh: needs root (mmdebstrap --mode=root, chroot)" >&2
  exit 1
}
ls "$dist"/velomet_*.deb >/dev/null || {
  echo "fresh_system.sh: no packages in $dist (scripts/run.sh package)" >&2
  exit 1
}
debs=("$dist"/velomet_*.deb)
ver=$(dpkg-deb -f "${debs[0]}" Version)
ver=${ver%-*}

mirror=${VELOMET_MIRROR:-}
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(sed -nE 's|^deb (\[[^]]*\] )?([a-z]+://[^ ]+/debian/?) .*|\2|p' /etc/apt/sources.list | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}
# The security suite where this machine gets it; left out if it has none.
security=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
  awk '/^URIs:/ && $2 ~ /debian-security\/?$/ {print $2; exit}')
if [ -z "$security" ] && [ -f /etc/apt/sources.list ]; then
  security=$(sed -nE 's|^deb (\[[^]]*\] )?([a-z]+://[^ ]+/debian-security/?) .*|\2|p' /etc/apt/sources.list | head -n 1)
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-fresh.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/dist"
cp "$dist"/*.deb "$tmp/dist/"
cp "$here/../install/consumer/consumer.c" "$tmp/consumer.c"

# Runs inside the new system, after apt-get install.
cat >"$tmp/checks.sh" <<CHECKS
#!/bin/sh
set -eu
fail() { echo "fresh system: FAIL: \$*" >&2; exit 1; }
# Only Debian 12's own suites are configured.
if grep -rh '^[^#]' /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null | grep -v -E ' bookworm(-updates|-security)? '; then
  fail "an apt source beyond bookworm"
fi
[ "\$(velomet --version)" = "velomet $ver" ] || fail "velomet --version: \$(velomet --version)"
man -P cat velomet 2>/dev/null | grep -q 'EXIT STATUS' || fail "man velomet"
got=\$(cd / && python3 -c "import velomet, importlib.metadata as m; print(m.version('velomet'))")
[ "\$got" = "$ver" ] || fail "python3 importlib.metadata: \$got"
# The module finds the packaged library through the loader.
got=\$(cd / && python3 -c "import velomet; print(velomet.library_version(), velomet.library_path())")
[ "\$got" = "$ver /usr/lib/\$(gcc -print-multiarch)/libvelomet.so.$ver" ] || fail "python3 loads: \$got"
[ "\$(python3 -m velomet --version)" = "velomet $ver" ] || fail "python3 -m velomet --version"
flags=\$(pkg-config --cflags --libs velomet) || fail "pkg-config --cflags --libs velomet"
[ "\$(echo \$flags)" = "-lvelomet" ] || fail "pkg-config gives more than -lvelomet: \$flags"
cc -std=c99 -Wall -Wextra -Werror -o /tmp/consumer /tmp/consumer.c \$flags || fail "C consumer build"
out=\$(/tmp/consumer)
[ "\$(echo "\$out" | sed -n 1p)" = "$ver" ] || fail "C consumer: \$out"
echo "\$out" | grep -q '"status":"idle"' || fail "C consumer document: \$out"
# The units as packaged, with the manual page they name; installed but not enabled.
out=\$(systemd-analyze verify /lib/systemd/system/velomet-textfile.service /lib/systemd/system/velomet-textfile.timer 2>&1) || fail "systemd-analyze verify: \$out"
[ -z "\$out" ] || fail "systemd-analyze verify: \$out"
rating=\$(systemd-analyze security --offline=yes --no-pager /lib/systemd/system/velomet-textfile.service | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
awk -v r="\$rating" 'BEGIN {exit !(r != "" && r <= 2.0)}' || fail "security rating \$rating"
echo "systemd-analyze security: \$rating"
[ "\$(systemctl is-enabled velomet-textfile.timer 2>/dev/null)" = disabled ] || fail "the timer is enabled"
# The run log as the timer writes it, made into a page; logrotate knows the log.
grep -q '^/var/lib/velomet/history.jsonl ' /etc/logrotate.d/velomet || fail "no logrotate rule"
printf '%s\n' '{"status":"complete","download_mbps":250.5,"ping_ms":11.0,"timestamp":"2026-12-14T10:17:00.000Z"}' \
  '{"status":"error","download_mbps":0.0,"timestamp":"2026-12-14T11:17:00.000Z","error":{"code":"network","message":"x"}}' >/tmp/history.jsonl
velomet-report /tmp/history.jsonl -o /tmp/report.html || fail "velomet-report"
grep -q 'class="point download"' /tmp/report.html && grep -q 'class="gap"' /tmp/report.html ||
  fail "velomet-report: no run or gap in the page"
echo "fresh system: velomet $ver installs and works"
CHECKS
chmod +x "$tmp/checks.sh"

start=$(date +%s)
# The packages are installed by apt-get inside the new system, from its own archive only. The
# hooks get the new system's root as $1.
# shellcheck disable=SC2016
timeout --kill-after=30 "$limit" mmdebstrap --mode=root --variant=apt --quiet \
  --customize-hook="mkdir -p \"\$1/tmp/dist\" && cp $tmp/dist/*.deb \"\$1/tmp/dist/\"" \
  --customize-hook="cp $tmp/checks.sh $tmp/consumer.c \"\$1/tmp/\"" \
  --customize-hook='chroot "$1" sh -c "apt-get install -y -q --no-install-recommends /tmp/dist/*.deb man-db pkg-config gcc libc6-dev systemd >/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log; exit 1; }"' \
  --customize-hook='chroot "$1" /tmp/checks.sh' \
  bookworm "$tmp/root" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
  ${security:+"deb $security bookworm-security main"}
echo "fresh_system.sh: done in $(($(date +%s) - start)) s"
