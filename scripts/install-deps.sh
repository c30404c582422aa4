#!/usr/bin/env bash
# scripts/install-deps.sh [release]: installs what building and testing velomet needs on
# Debian 12, and nothing that is already there. Safe to run again. Uses sudo when not run as
# root. With `release`, only what the Release build and its ctest need (the i386 stage's
# chroot): no sanitizer runtimes, fuzzing compiler or packaging tools.
set -euo pipefail
scope=${1:-all}
case "$scope" in
  all | release) ;;
  *)
    echo "usage: scripts/install-deps.sh [release]" >&2
    exit 2
    ;;
esac

# Beside this script, also in the i386 stage's chroot (scripts/arch-suite.sh uploads both).
# shellcheck source=scripts/debian-sources.sh
. "$(dirname "${BASH_SOURCE[0]}")/debian-sources.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Debian packages the build, the tests and the benchmarks use. prometheus brings promtool,
# which checks the tool's metrics output; systemd brings systemd-analyze, which checks the
# units; nghttp2-server serves the HTTP/2 test's targets.
PKGS=(cmake g++ make pkg-config libcurl4-openssl-dev libssl-dev libgtest-dev openssl
  libcpp-httplib-dev nghttp2-server iproute2 prometheus python3-prometheus-client systemd)

# contrib/prometheus's tests: the console page is opened by headless Chromium; python3-yaml
# reads the alert rules.
PKGS+=(chromium python3-yaml)

# The Python package's tests run under Debian's python3; pip builds it offline with Debian's
# setuptools and wheel.
PKGS+=(python3 python3-pytest mypy python3-setuptools python3-wheel python3-venv)

if [ "$scope" = all ]; then
  # The fuzzers (clang's libFuzzer runtime).
  PKGS+=(clang-14 libclang-rt-14-dev)
  # The Debian packages (scripts/run.sh package): dpkg-dev and lintian on the host, mmdebstrap
  # for the clean build chroot, the fresh-system check and the i386 suite (arch-test: mmdebstrap
  # needs it for another architecture), systemd-container to boot the fresh system.
  PKGS+=(dpkg-dev lintian mmdebstrap arch-test systemd-container)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# yyjson >= 0.12. Use the system's own archive when it offers it; otherwise take exactly
# libyyjson-dev and libyyjson0 from Debian's forky suite, pinned so nothing else comes from there.
yyjson_ok() { pkg-config --atleast-version=0.12 yyjson 2>/dev/null; }
if yyjson_ok; then
  exit 0
fi

apt_update
ver_ok() {
  local cand
  cand=$(apt-cache policy libyyjson-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
  [ -n "$cand" ] && [ "$cand" != "(none)" ] && dpkg --compare-versions "$cand" ge 0.12
}

if ! ver_ok; then
  # Read the machine's own Debian source (URI and keyring) from its apt configuration.
  src_uri="" src_key=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    src_uri=$(awk '
      /^Types:/ {t=$0} /^URIs:/ {u=$2} /^Suites:/ {s=$0}
      /^$/ {if (s ~ /bookworm( |$)/ && u != "") {print u; exit} u=""; s=""}
      END {if (s ~ /bookworm( |$)/ && u != "") print u}' /etc/apt/sources.list.d/debian.sources | head -n 1)
    src_key=$(awk -v uri="$src_uri" '
      /^URIs:/ {u=$2} /^Signed-By:/ {k=$2}
      /^$/ {if (u == uri && k != "") {print k; exit} u=""; k=""}
      END {if (u == uri && k != "") print k}' /etc/apt/sources.list.d/debian.sources | head -n 1)
  fi
  if [ -z "$src_uri" ] && [ -f /etc/apt/sources.list ]; then
    line=$(grep -E '^deb (\[[^]]*\] )?[a-z]+://[^ ]+ bookworm ' /etc/apt/sources.list | head -n 1 || true)
    src_uri=$(printf '%s\n' "$line" | sed -E 's/^deb (\[[^]]*\] )?([^ ]+) .*/\2/')
    src_key=$(printf '%s\n' "$line" | sed -nE 's/.*signed-by=([^] ]+).*/\1/p')
  fi
  [ -n "$src_key" ] || src_key=/usr/share/keyrings/debian-archive-keyring.gpg
  if [ -z "$src_uri" ]; then
    echo "install-deps: cannot find the machine's Debian source to add forky for yyjson" >&2
    exit 1
  fi

  $SUDO tee /etc/apt/sources.list.d/velomet-forky.sources >/dev/null <<SRC
Types: deb
URIs: $src_uri
Suites: forky
Components: main
Signed-By: $src_key
SRC
  velomet_forky_pin | $SUDO tee /etc/apt/preferences.d/velomet-forky.pref >/dev/null
  $SUDO apt-get update -qq
fi

# Refuse if anything but the two yyjson packages would come from outside Debian 12.
sim=$(apt-get -s install --no-install-recommends libyyjson-dev)
# Debian 12 packages show their origin as "Debian:12..." or "Debian-Security:12...".
foreign=$(printf '%s\n' "$sim" | awk '/^Inst / && $0 !~ /\([^ ]+ Debian(-Security)?:12[./]/ {print $2}' |
  grep -vxE 'libyyjson-dev|libyyjson0' || true)
if [ -n "$foreign" ]; then
  echo "install-deps: refusing: installing libyyjson-dev would also take from outside Debian 12:" >&2
  printf '  %s\n' $foreign >&2
  exit 1
fi
$SUDO apt-get install -y -qq --no-install-recommends libyyjson-dev

if ! yyjson_ok; then
  echo "install-deps: yyjson >= 0.12 is still not available" >&2
  exit 1
fi
