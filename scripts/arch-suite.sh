#!/usr/bin/env bash
# scripts/arch-suite.sh ARCH [CTEST_ARGS...]: builds velomet with the Release flags and runs its
# ctest inside a Debian 12 chroot of another architecture: i386 runs natively on an x86-64
# kernel, armhf through qemu-user-static and binfmt_misc. The chroot holds what
# `scripts/install-deps.sh release` installs; it is made once by mmdebstrap from this machine's
# own Debian mirror and kept as a tarball under /var/cache/velomet/, keyed by its recipe (that
# script, the mirror, the architecture, the mmdebstrap call). Each run unpacks it into a scratch
# folder, mounts the checkout there read-only, builds in the chroot, runs ctest there with
# CTEST_ARGS, and removes the folder. The mounts live in a private mount namespace, so they
# vanish with it. Root only.
#   VELOMET_ARCH_TARGETS  build only these targets (space-separated), not the whole tree
#   VELOMET_JOBS          build jobs (default: nproc)
set -euo pipefail
arch=${1:?usage: scripts/arch-suite.sh ARCH [CTEST_ARGS...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VELOMET_CACHE_DIR:-/var/cache/velomet}
jobs=${VELOMET_JOBS:-$(nproc 2>/dev/null || echo 2)}
limit=${VELOMET_ARCH_SECONDS:-2400}

[ "$(id -u)" -eq 0 ] || {
  echo "arch-suite.sh: needs root (mmdebstrap --mode=root, chroot, mounts)" >&2
  exit 1
}
case "$arch" in
  i386) ;;
  armhf)
    # ARM programs start through qemu-user-static's handler. Without systemd-binfmt (as in a
    # container) it is registered here from the file the package installs; its F flag makes
    # it work inside the chroot too.
    [ -e /proc/sys/fs/binfmt_misc/register ] ||
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ] && [ -f /usr/lib/binfmt.d/qemu-arm.conf ]; then
      cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register 2>/dev/null || true
    fi
    if ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-arm; then
      echo "arch-suite.sh: no qemu-arm binfmt handler (apt-get install qemu-user-static)" >&2
      exit 1
    fi
    ;;
  *)
    echo "arch-suite.sh: unknown architecture $arch (i386 or armhf)" >&2
    exit 2
    ;;
esac

# The machine's own Debian mirror and security mirror, and what its apt relaxes about Release
# files (a frozen copy of the archive), as scripts/package.sh and tests/package/fresh_system.sh
# find them.
# shellcheck source=scripts/debian-sources.sh
. "$root/scripts/debian-sources.sh"
velomet_debian_mirrors
velomet_apt_opts
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main")
[ -z "$security" ] || sources+=("deb $security bookworm-security main")

make_chroot() {
  local t0 tmp
  t0=$(date +%s)
  tmp=$(mktemp "$cache/.chroot-$arch.XXXXXX.tar")
  echo "arch-suite.sh: making the $arch chroot (cached as $tarball)"
  # install-deps.sh adds the forky pin for yyjson itself, from the chroot's own sources; it
  # sources debian-sources.sh from beside itself.
  # shellcheck disable=SC2016
  if ! timeout --kill-after=30 "$limit" mmdebstrap --mode=root --variant=apt --quiet \
    --architectures="$arch" "${aptopts[@]}" \
    --customize-hook="upload $root/scripts/install-deps.sh /tmp/install-deps.sh" \
    --customize-hook="upload $root/scripts/debian-sources.sh /tmp/debian-sources.sh" \
    --customize-hook='chroot "$1" bash /tmp/install-deps.sh release >"$1/tmp/deps.log" 2>&1 || { tail -n 30 "$1/tmp/deps.log"; exit 1; }' \
    --customize-hook='rm -f "$1/tmp/install-deps.sh" "$1/tmp/debian-sources.sh" "$1/tmp/deps.log"; chroot "$1" apt-get clean' \
    bookworm "$tmp" "${sources[@]}"; then
    rm -f "$tmp"
    return 1
  fi
  mv "$tmp" "$tarball"
  echo "arch-suite.sh: $arch chroot made in $(($(date +%s) - t0)) s ($(du -m "$tarball" | cut -f1) MB)"
}

# The recipe's key: a changed package list, mirror or way of making it makes a new tarball.
key=$({
  echo "$arch"
  printf '%s\n' "${sources[@]}" "${aptopts[@]}"
  cat "$root/scripts/install-deps.sh" "$root/scripts/debian-sources.sh"
  declare -f make_chroot
} | sha256sum | cut -c1-16)
tarball=$cache/chroot-$arch-$key.tar
mkdir -p "$cache"

# One maker at a time; a second run waits for the first one's tarball.
exec 9>"$cache/.chroot-$arch.lock"
flock 9
[ -s "$tarball" ] || make_chroot
# Tarballs no run has used for a week belong to recipes that are gone.
touch "$tarball"
find "$cache" -maxdepth 1 -name 'chroot-*.tar' -mtime +7 -delete
flock -u 9

work=$(mktemp -d /var/tmp/velomet-"$arch".XXXXXX)
cleanup() { rm -rf --one-file-system "$work"; }
trap cleanup EXIT
t0=$(date +%s)
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"
echo "arch-suite.sh: $arch chroot unpacked in $(($(date +%s) - t0)) s"

# Runs inside the chroot. The build follows scripts/run.sh's Release build.
cat >"$work/root/run-suite.sh" <<'SUITE'
#!/bin/bash
set -euo pipefail
jobs=$1
targets=$2
shift 2
export HOME=/root LANG=C.UTF-8
t0=$(date +%s)
cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ -n "$targets" ]; then
  # shellcheck disable=SC2086
  cmake --build /build -j "$jobs" --target $targets >/dev/null
else
  cmake --build /build -j "$jobs" >/dev/null
fi
echo "arch-suite.sh: built for $(dpkg --print-architecture) in $(($(date +%s) - t0)) s"
t0=$(date +%s)
rc=0
(cd /build && ctest "$@") || rc=$?
echo "arch-suite.sh: ctest on $(dpkg --print-architecture) took $(($(date +%s) - t0)) s"
exit "$rc"
SUITE
chmod +x "$work/root/run-suite.sh"
mkdir -p "$work/root/src" "$work/root/build"
cp /etc/hosts "$work/root/etc/hosts"

r=$work/root
# shellcheck disable=SC2016
timeout --kill-after=30 "$limit" unshare --mount --propagation private -- bash -euc '
  src=$1 r=$2
  shift 2
  # The root a mount point of its own: unshare(1) inside (the tests of a full disk) needs one.
  mount --bind "$r" "$r"
  mount -t proc proc "$r/proc"
  mount -t sysfs -o ro sysfs "$r/sys"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
  mount --bind "$src" "$r/src"
  mount -o remount,bind,ro "$r/src"
  exec chroot "$r" /run-suite.sh "$@"
' arch-suite "$root" "$r" "$jobs" "${VELOMET_ARCH_TARGETS:-}" "$@"
