#!/usr/bin/env bash
# scripts/package.sh: builds the source and binary Debian packages of this checkout (debian/)
# with dpkg-buildpackage inside a fresh, minimal bookworm build chroot (mmdebstrap
# --variant=buildd from this machine's apt sources, yyjson alone pinned from forky, then exactly
# what debian/control's Build-Depends name), offline. Then lintian on the source and binary
# packages and tests/package/check_debs.sh, and the .deb files in dist/ with Debian's own
# libyyjson0 beside them (Debian 12 has no yyjson 0.12). Needs root or sudo.
# The chroot's tarball is kept in /var/cache/velomet (VELOMET_CACHE), one per set of build
# dependencies and apt sources; VELOMET_NO_CACHE=1 makes a new one and keeps nothing.
# VELOMET_KEEP=1 leaves the work folder (chroot, build log, packages) for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=VELOMET_CACHE,VELOMET_NO_CACHE,VELOMET_MIRROR,TMPDIR bash "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck source=scripts/debian-sources.sh
. scripts/debian-sources.sh

for tool in mmdebstrap lintian dpkg-parsechangelog unshare; do
  command -v "$tool" >/dev/null || {
    echo "package: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velomet-deb.XXXXXX")
[ "${VELOMET_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)

# The chroot: its key covers everything that decides its contents.
velomet_debian_mirrors
velomet_apt_opts
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main")
[ -z "$security" ] || sources+=("deb $security bookworm-security main")
sources+=("deb $mirror forky main")
# The source stanza holds every Build-Depends* field.
build_deps=$(sed '/^$/q' debian/control)
key=$({
  echo "buildd 1 $arch"
  printf '%s\n' "${sources[@]}" "${aptopts[@]}"
  velomet_forky_pin
  echo "$build_deps"
} | sha256sum | cut -c1-16)
cache=${VELOMET_CACHE:-/var/cache/velomet}
tarball=$cache/buildd-bookworm-$arch-$key.tar
[ "${VELOMET_NO_CACHE:-0}" = 1 ] && tarball=$work/buildd.tar

make_chroot() {
  local out=$1 pref=$work/forky.pref
  mkdir -p "$work/bd/debian"
  cp debian/control "$work/bd/debian/"
  velomet_forky_pin >"$pref"
  local start=$SECONDS
  echo "== build chroot: mmdebstrap --variant=buildd bookworm ($(basename "$out"))"
  # shellcheck disable=SC2016
  timeout --kill-after=30 900 mmdebstrap --mode=root --variant=buildd --quiet "${aptopts[@]}" \
    --setup-hook="mkdir -p \"\$1/etc/apt/preferences.d\" && cp $pref \"\$1/etc/apt/preferences.d/velomet-forky.pref\"" \
    --customize-hook="cp -r $work/bd \"\$1/tmp/bd\"" \
    --customize-hook='chroot "$1" apt-get build-dep -y -q --no-install-recommends /tmp/bd >"$1/tmp/bd.log" 2>&1 || { tail -n 30 "$1/tmp/bd.log"; exit 1; }' \
    --customize-hook='rm -rf "$1/tmp/bd" "$1/tmp/bd.log"; chroot "$1" apt-get clean' \
    bookworm "${out%.tar}.part.tar" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 || {
    tail -n 40 "$work/mmdebstrap.log" >&2
    rm -f "${out%.tar}.part.tar"
    echo "package: making the build chroot failed" >&2
    exit 1
  }
  mv "${out%.tar}.part.tar" "$out"
  echo "build chroot made in $((SECONDS - start)) s"
}

mkdir -p "$cache"
(
  # One maker at a time; a second run waits for the first one's tarball.
  flock 9
  if [ ! -f "$tarball" ]; then
    make_chroot "$tarball"
    [ "${VELOMET_NO_CACHE:-0}" = 1 ] ||
      find "$cache" -maxdepth 1 -name "buildd-bookworm-$arch-*.tar" ! -path "$tarball" -delete
  fi
) 9>"$cache/.buildd-$arch.lock"

root=$work/root
mkdir "$root"
tar -x -C "$root" -f "$tarball"
src=$root/build/velomet-$upstream
mkdir -p "$src"
# The checkout's own files, not its build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar -c --null -T - | tar -x -C "$src"
else
  tar -c --exclude='./build*' --exclude=./dist --exclude=./obj-* . | tar -x -C "$src"
fi
# The upstream tarball of the 3.0 (quilt) source package: everything but debian/.
tar -C "$root/build" --exclude="velomet-$upstream/debian" --sort=name --owner=0 --group=0 \
  --mtime="@$(dpkg-parsechangelog -S Timestamp)" -cJf "$root/build/velomet_$upstream.orig.tar.xz" \
  "velomet-$upstream"

echo "== dpkg-buildpackage velomet $version (in the build chroot, offline)"
start=$SECONDS
# Own mount, PID and network namespaces: the mounts go with the build, and the build cannot
# reach any network.
# shellcheck disable=SC2016
timeout --kill-after=30 900 unshare --mount --pid --fork --net sh -c '
  set -e
  root=$1; src=$2; jobs=$3
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEB_BUILD_OPTIONS="parallel=$jobs" sh -c "cd \"$src\" && dpkg-buildpackage -us -uc"
' sh "$root" "/build/velomet-$upstream" "$jobs" >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed in the build chroot" >&2
  exit 1
}
echo "dpkg-buildpackage took $((SECONDS - start)) s"

echo "== lintian"
changes=$(ls "$root"/build/velomet_*_"$arch".changes)
# Clean down to the informational tags; a tag that cannot apply has an override with its reason.
# (lintian's own --fail-on info also counts tags its screens have masked.)
rc=0
report=$(lintian --fail-on error,warning --display-info "$changes" 2>&1) || rc=$?
printf '%s\n' "$report" | grep -v '^running with root privileges' || true
if [ "$rc" -ne 0 ] || grep -q '^[EWI]: ' <<<"$report"; then
  echo "package: lintian reports tags (above)" >&2
  exit 1
fi

rm -rf dist
mkdir dist
# The four packages; the debug symbols stay out.
find "$root/build" -maxdepth 1 -name "*.deb" ! -name "*-dbgsym_*" -exec cp {} dist/ \;
bash tests/package/check_debs.sh dist "$version"

# Debian's own libyyjson0 (0.12, needs only libc6), for hosts whose release lacks it.
yy=$(apt-cache policy libyyjson0 | awk '/Candidate:/ {print $2}')
if [ -z "$yy" ] || [ "$yy" = "(none)" ] || dpkg --compare-versions "$yy" lt 0.12; then
  echo "package: no libyyjson0 >= 0.12 in the apt sources (run scripts/install-deps.sh)" >&2
  exit 1
fi
(cd "$work" && apt-get download -qq "libyyjson0=$yy" 2>/dev/null) && cp "$work"/libyyjson0_*.deb dist/
ls -l dist
