#!/usr/bin/env bash
# tests/package/fresh_system.sh [DIST [FAKE_SERVICE]]: makes a minimal Debian 12 system with
# mmdebstrap (stock bookworm sources only), installs DIST/*.deb there with apt-get, and checks
# what a new user does first: the tool's version, its manual page, the Python package and its
# metadata, pkg-config, a tiny C program built against the library, and the units (verified,
# rated, not enabled).
# Then, offline in the new system's own network namespace, the installed tool against the fake
# service (FAKE_SERVICE, default build/tests/support/velomet-fake-service) under the service's
# real host names (/etc/hosts, its CA trusted through update-ca-certificates): a run, the
# timer's service line with /etc/default/velomet, remove and purge. Last, the system boots
# under systemd-nspawn (private network): the service names a missing textfile folder, the
# enabled timer writes the file on its own, removal stops it, purge deletes the file.
# Root only; bounded in time. VELOMET_MIRROR overrides the Debian mirror (default: the one this
# machine's apt uses). The base system with the test's own tools (compiler, systemd, the fake's
# runtime library; not man-db) is a tarball kept in /var/cache/velomet (VELOMET_CACHE); the
# packages and everything they depend on come from the archive in every run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$(cd "${1:-$here/../../dist}" && pwd)
fake=${2:-$here/../../build/tests/support/velomet-fake-service}
[ -x "$fake" ] || {
  echo "fresh_system.sh: no fake service at $fake (build the tree first)" >&2
  exit 1
}
for tool in mmdebstrap systemd-nspawn promtool unshare ip; do
  command -v "$tool" >/dev/null || {
    echo "fresh_system.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done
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

# shellcheck source=scripts/debian-sources.sh
. "$here/../../scripts/debian-sources.sh"
# The mirror and, where this machine has it, the security suite.
velomet_debian_mirrors
velomet_apt_opts
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main")
[ -z "$security" ] || sources+=("deb $security bookworm-security main")
# The test's tools, not the packages' dependencies: those come with apt-get install below.
base_pkgs=(pkg-config gcc libc6-dev systemd systemd-sysv ca-certificates libcpp-httplib0.11)
arch=$(dpkg --print-architecture)
key=$(printf '%s\n' "fresh 1 $arch" "${sources[@]}" "${aptopts[@]}" "${base_pkgs[@]}" |
  sha256sum | cut -c1-16)
cache=${VELOMET_CACHE:-/var/cache/velomet}
base=$cache/fresh-bookworm-$arch-$key.tar
mkdir -p "$cache"
(
  flock 9
  if [ ! -f "$base" ]; then
    made=$(date +%s)
    timeout --kill-after=30 "$limit" mmdebstrap --mode=root --variant=apt --quiet \
      --include="$(IFS=,; echo "${base_pkgs[*]}")" "${aptopts[@]}" bookworm "${base%.tar}.part.tar" \
      "${sources[@]}" || {
      rm -f "${base%.tar}.part.tar"
      echo "fresh_system.sh: making the base system failed" >&2
      exit 1
    }
    mv "${base%.tar}.part.tar" "$base"
    find "$cache" -maxdepth 1 -name "fresh-bookworm-$arch-*.tar" ! -path "$base" -delete
    echo "fresh_system.sh: base system made in $(($(date +%s) - made)) s"
  fi
) 9>"$cache/.fresh-$arch.lock"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-fresh.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/dist"
cp "$dist"/*.deb "$tmp/dist/"
cp "$here/../install/consumer/consumer.c" "$tmp/consumer.c"
cp "$fake" "$tmp/velomet-fake-service"
cp "$here/fresh_offline.sh" "$tmp/"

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
# The units as packaged, with the manual page they name (man-db is here): verify also checks
# that man finds it. Installed but not enabled.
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
# hooks get the new system's root as $1; the base system is unpacked into it first, by tar
# itself: mmdebstrap's own tar-in hook (1.3.5) dies of SIGPIPE now and then on a machine with
# two cores, after the whole tarball went in.
# shellcheck disable=SC2016
timeout --kill-after=30 "$limit" mmdebstrap --mode=root --variant=custom --quiet \
  --setup-hook="tar --numeric-owner --xattrs --xattrs-include='*' -C \"\$1\" -xf $base" \
  --customize-hook="mkdir -p \"\$1/tmp/dist\" && cp $tmp/dist/*.deb \"\$1/tmp/dist/\"" \
  --customize-hook="cp $tmp/checks.sh $tmp/consumer.c \"\$1/tmp/\"" \
  --customize-hook="mkdir -p \"\$1/srv/velomet-test\" && cp $tmp/velomet-fake-service $tmp/fresh_offline.sh \"\$1/srv/velomet-test/\"" \
  --customize-hook='chroot "$1" sh -c "apt-get install -y -q --no-install-recommends /tmp/dist/*.deb pkg-config gcc libc6-dev systemd systemd-sysv ca-certificates libcpp-httplib0.11 >/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log; exit 1; }"' \
  --customize-hook='chroot "$1" /srv/velomet-test/fresh_offline.sh verify-without-man' \
  --customize-hook='chroot "$1" sh -c "apt-get install -y -q --no-install-recommends man-db >/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log; exit 1; }"' \
  --customize-hook='chroot "$1" /tmp/checks.sh' \
  --customize-hook='unshare --net sh -c "ip link set lo up && exec chroot \"\$1\" /srv/velomet-test/fresh_offline.sh" sh "$1"' \
  "${aptopts[@]}" bookworm "$tmp/root" "${sources[@]}"
echo "fresh_system.sh: installed and checked offline in $(($(date +%s) - start)) s"
promtool check metrics <"$tmp/root/srv/velomet-test/velomet.prom" || {
  echo "fresh system: FAIL: promtool rejects the timer's velomet.prom" >&2
  exit 1
}

# Booted: systemd runs the units, dpkg's scripts meet a running systemd.
boot=$(date +%s)
bash "$here/fresh_boot.sh" prepare "$tmp/root"
timeout --kill-after=10 240 systemd-nspawn --quiet --boot --register=no --keep-unit \
  --private-network --directory="$tmp/root" >"$tmp/boot.log" 2>&1 || true
bash "$here/fresh_boot.sh" result "$tmp/root" || {
  tail -n 40 "$tmp/boot.log" >&2
  exit 1
}
echo "fresh_system.sh: booted checks in $(($(date +%s) - boot)) s; done in $(($(date +%s) - start)) s"
