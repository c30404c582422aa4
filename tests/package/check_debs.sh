#!/usr/bin/env bash
# tests/package/check_debs.sh DIST VERSION: the Debian packages in DIST hold what they should:
# each package's files, the unit naming /usr/bin/velomet and not enabled by the maintainer
# scripts, the symbols file listing exactly the library's exports, yyjson reached only through
# Debian's runtime package, and the Python package's .dist-info.
set -euo pipefail
dist=${1:?usage: check_debs.sh DIST VERSION}
ver=${2:?usage: check_debs.sh DIST VERSION}
up=${ver%-*}
arch=$(dpkg --print-architecture)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-debs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "check_debs.sh: FAIL: $*" >&2
  exit 1
}

deb() { echo "$dist/$1_${ver}_$2.deb"; }
files() {  # the package's files and links, without Debian's usual documentation
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' |
    grep -v -E '^/usr/share/(doc|lintian/overrides)/' | sort
}
expect_files() {  # expect_files DEB FILE...
  local want
  want=$(printf '%s\n' "${@:2}" | sort)
  [ "$(files "$1")" = "$want" ] || fail "$(basename "$1") holds:
$(diff <(echo "$want") <(files "$1") || true)"
}

lib=$(deb libvelomet1 "$arch")
dev=$(deb libvelomet-dev "$arch")
tool=$(deb velomet "$arch")
py=$(deb python3-velomet all)
for f in "$lib" "$dev" "$tool" "$py"; do [ -f "$f" ] || fail "missing $f"; done

expect_files "$lib" "/usr/lib/$ma/libvelomet.so.$up" "/usr/lib/$ma/libvelomet.so.1"
expect_files "$dev" /usr/include/velomet.h /usr/include/velomet_version.h \
  "/usr/lib/$ma/libvelomet.so" "/usr/lib/$ma/pkgconfig/velomet.pc" \
  "/usr/lib/$ma/cmake/velomet/velometConfig.cmake" \
  "/usr/lib/$ma/cmake/velomet/velometConfigVersion.cmake" \
  "/usr/lib/$ma/cmake/velomet/velometTargets.cmake" \
  "/usr/lib/$ma/cmake/velomet/velometTargets-none.cmake"
expect_files "$tool" /usr/bin/velomet /usr/share/man/man1/velomet.1.gz /etc/logrotate.d/velomet \
  /lib/systemd/system/velomet-textfile.service /lib/systemd/system/velomet-textfile.timer \
  /etc/default/velomet
pydir=/usr/lib/python3/dist-packages
mapfile -t modules < <(cd "$(dirname "$0")/../../python/velomet" && printf '%s\n' *.py py.typed |
  sed "s|^|$pydir/velomet/|")
expect_files "$py" "${modules[@]}" /usr/bin/velomet-report /usr/share/man/man1/velomet-report.1.gz \
  "$pydir/velomet-$up.dist-info/"{METADATA,RECORD,WHEEL,entry_points.txt,top_level.txt}

# Each package documents itself: the README and the project's NEWS.
for f in "$lib" "$dev" "$tool" "$py"; do
  name=$(dpkg-deb -f "$f" Package)
  listing=$(dpkg-deb -c "$f")
  for doc in README.md NEWS; do
    grep -q -E " \./usr/share/doc/$name/$doc(\.gz)?\$" <<<"$listing" ||
      fail "$name has no /usr/share/doc/$name/$doc"
  done
done

# yyjson and libcurl come from Debian's runtime packages; nothing needs their -dev packages.
depends() { dpkg-deb -f "$1" Depends; }
grep -q 'libyyjson0 (>= 0.12' <<<"$(depends "$lib")" || fail "libvelomet1 depends: $(depends "$lib")"
grep -q 'libcurl4' <<<"$(depends "$lib")" || fail "libvelomet1 depends: $(depends "$lib")"
! grep -q -- '-dev' <<<"$(depends "$dev")" || fail "libvelomet-dev depends: $(depends "$dev")"
grep -q "libvelomet1 (= $ver)" <<<"$(depends "$dev")" || fail "libvelomet-dev depends: $(depends "$dev")"
grep -q 'libvelomet1 (>=' <<<"$(depends "$py")" || fail "python3-velomet depends: $(depends "$py")"
grep -q "velomet (>= $ver)" <<<"$(depends "$py")" || fail "python3-velomet depends: $(depends "$py")"

# The symbols file lists exactly what the library exports.
dpkg-deb -x "$lib" "$tmp/lib"
dpkg-deb -e "$lib" "$tmp/lib-ctrl"
exported=$(objdump -T "$tmp/lib/usr/lib/$ma/libvelomet.so.$up" |
  awk '$2 == "g" && $4 == ".text" {print $NF}' | sort)
listed=$(awk '/^ velomet_/ {sub(/@Base$/, "", $1); print $1}' "$tmp/lib-ctrl/symbols" | sort)
{ [ -n "$exported" ] && [ "$exported" = "$listed" ]; } || fail "exports and symbols differ:
$(diff <(echo "$listed") <(echo "$exported") || true)"

# The units: ExecStart names the packaged tool; nothing enables or starts them on install.
dpkg-deb -x "$tool" "$tmp/tool"
dpkg-deb -e "$tool" "$tmp/tool-ctrl"
grep -q '^ExecStart=/usr/bin/velomet ' "$tmp/tool/lib/systemd/system/velomet-textfile.service" ||
  fail "ExecStart does not name /usr/bin/velomet"
for s in "$tmp"/tool-ctrl/postinst "$tmp"/tool-ctrl/preinst; do
  [ -f "$s" ] || continue
  # dh_installsystemd only re-enables a timer that the administrator had enabled before.
  ! grep -E 'systemctl (enable|start)|deb-systemd-invoke (start|restart)' "$s" ||
    fail "$(basename "$s") starts or enables a unit"
  awk '/deb-systemd-helper enable/ && prev !~ /was-enabled/ {bad = 1} NF && $1 !~ /^#/ {prev = $0}
    END {exit bad}' "$s" || fail "$(basename "$s") enables the timer on a fresh install"
done

# The Prometheus examples, uncompressed, as cmake --install lays them out.
examples=$(dpkg-deb -c "$tool" | awk '$1 !~ /^d/ {print $6}' |
  sed -n 's|^\./usr/share/doc/velomet/examples/prometheus/||p' | LC_ALL=C sort | tr '\n' ' ')
[ "$examples" = "velomet-dashboard.json velomet.html velomet.rules.test.yml velomet.rules.yml " ] ||
  fail "Prometheus examples in velomet: $examples"
# The life cycle: /etc/default/velomet is a conffile; removing the package stops the timer
# (which dh_installsystemd --no-start does not), purging it also deletes the last result.
grep -qx /etc/default/velomet "$tmp/tool-ctrl/conffiles" || fail "/etc/default/velomet is no conffile"
grep -q '^EnvironmentFile=-/etc/default/velomet$' "$tmp/tool/lib/systemd/system/velomet-textfile.service" ||
  fail "the service does not read /etc/default/velomet"
grep -qs 'deb-systemd-invoke stop velomet-textfile.timer' "$tmp/tool-ctrl/prerm" ||
  fail "prerm does not stop the timer"
grep -qs 'rm -f /var/lib/prometheus/node-exporter/velomet.prom' "$tmp/tool-ctrl/postrm" ||
  fail "postrm does not delete velomet.prom"

# The Python package's metadata has the build's version.
dpkg-deb -x "$py" "$tmp/py"
grep -qx "Version: $up" "$tmp/py/$pydir/velomet-$up.dist-info/METADATA" || fail "METADATA version"
echo "check_debs.sh: the packages of velomet $ver hold what they should"
