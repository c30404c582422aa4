# shellcheck shell=bash
# scripts/debian-sources.sh, sourced: what the package build's chroot and the fresh-system check
# need to know about this machine's apt sources.
#   velomet_debian_mirrors   sets $mirror (the Debian archive, VELOMET_MIRROR overrides it) and
#                            $security (the security archive, empty where there is none)
#   velomet_forky_pin        prints the apt preferences that take yyjson alone from forky

velomet_debian_mirrors() {
  mirror=${VELOMET_MIRROR:-}
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(sed -nE 's|^deb (\[[^]]*\] )?([a-z]+://[^ ]+/debian/?) .*|\2|p' /etc/apt/sources.list | head -n 1)
  fi
  mirror=${mirror:-http://deb.debian.org/debian}
  security=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ && $2 ~ /debian-security\/?$/ {print $2; exit}')
  if [ -z "$security" ] && [ -f /etc/apt/sources.list ]; then
    security=$(sed -nE 's|^deb (\[[^]]*\] )?([a-z]+://[^ ]+/debian-security/?) .*|\2|p' /etc/apt/sources.list | head -n 1)
  fi
}

# The pin scripts/install-deps.sh writes on the host and the package build uses: nothing from
# forky but yyjson.
velomet_forky_pin() {
  cat <<'PREF'
Package: *
Pin: release n=forky
Pin-Priority: -1

Package: libyyjson-dev libyyjson0
Pin: release n=forky
Pin-Priority: 500
PREF
}

# Sets the array $aptopts to mmdebstrap --aptopt flags for what this machine's apt relaxes about
# Release files (a mirror frozen at a snapshot has expired Valid-Until dates): mmdebstrap does
# not read the host's apt.conf.d, and without them its apt-get update would refuse the mirror.
velomet_apt_opts() {
  aptopts=()
  local opt
  for opt in Acquire::Check-Valid-Until Acquire::Check-Date; do
    if [ "$(apt-config shell v "$opt" | sed -nE "s/^v='(.*)'$/\1/p")" = false ]; then
      aptopts+=("--aptopt=$opt \"false\"")
    fi
  done
}
