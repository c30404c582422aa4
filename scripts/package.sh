#!/usr/bin/env bash
# scripts/package.sh: builds the Debian packages of this checkout (debian/) with
# dpkg-buildpackage, checks them with lintian and tests/package/check_debs.sh, and leaves the
# .deb files in dist/, with Debian's own libyyjson0 beside them (Debian 12 has no yyjson 0.12).
# Installs the build dependencies that debian/control names first. Needs root or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
jobs=$(nproc 2>/dev/null || echo 2)

# What debian/control asks for, and lintian. scripts/install-deps.sh has made yyjson 0.12
# available (pinned from forky) if this Debian release lacks it.
$SUDO apt-get build-dep -y -qq ./ >/dev/null
dpkg-query -W -f='${Status}' lintian 2>/dev/null | grep -q "install ok installed" ||
  $SUDO apt-get install -y -qq --no-install-recommends lintian >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/velomet-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -S Version)
src=$work/velomet-${version%-*}
mkdir "$src"
# The checkout's own files, not its build trees: dpkg-buildpackage writes next to the source.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar -c --null -T - | tar -x -C "$src"
else
  tar -c --exclude='./build*' --exclude=./dist --exclude=./obj-* . | tar -x -C "$src"
fi

echo "== dpkg-buildpackage velomet $version"
# Debian's own tools and python3 only, whatever else comes first on PATH.
(cd "$src" && env PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="parallel=$jobs" \
  dpkg-buildpackage -b -us -uc) \
  >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
}

echo "== lintian"
changes=$(ls "$work"/velomet_*.changes)
lintian --fail-on error,warning --display-info "$changes" || {
  echo "package: lintian reports errors or warnings" >&2
  exit 1
}

rm -rf dist
mkdir dist
# The four packages; the debug symbols stay out.
find "$work" -maxdepth 1 -name "*.deb" ! -name "*-dbgsym_*" -exec cp {} dist/ \;
bash tests/package/check_debs.sh dist "$version"

# Debian's own libyyjson0 (0.12, needs only libc6), for hosts whose release lacks it.
yy=$(apt-cache policy libyyjson0 | awk '/Candidate:/ {print $2}')
if [ -z "$yy" ] || [ "$yy" = "(none)" ] || dpkg --compare-versions "$yy" lt 0.12; then
  echo "package: no libyyjson0 >= 0.12 in the apt sources (run scripts/install-deps.sh)" >&2
  exit 1
fi
(cd "$work" && apt-get download -qq "libyyjson0=$yy" 2>/dev/null) && cp "$work"/libyyjson0_*.deb dist/
ls -l dist
