#!/usr/bin/env bash
# tests/install/check.sh BUILD_DIR VERSION: installs the build twice, into a temporary prefix that
# is then moved (the install must be relocatable) and, with DESTDIR, for the prefix /usr. In each
# tree it checks the layout, the paths written at install time (the unit's ExecStart, the Python
# directory and its .dist-info), builds and runs a CMake consumer and a pkg-config consumer and
# runs the installed tool. Nothing here touches the network.
set -euo pipefail

build=$(cd "${1:?usage: check.sh BUILD_DIR VERSION}" && pwd)
ver=${2:?usage: check.sh BUILD_DIR VERSION}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "check.sh: FAIL: $*" >&2
  exit 1
}

cache() {  # the value of a build's cache entry, empty if unset
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
cc=$(cache CMAKE_C_COMPILER)
sanitize=$(cache VELOMET_SANITIZE)
# A sanitized library needs its runtime in every program that loads it.
cflags=""
if [ -n "$sanitize" ]; then cflags="-fsanitize=$sanitize"; fi

# check_tree ROOT PREFIX WORK: the tree now at ROOT, installed by `cmake --install --prefix PREFIX`;
# WORK is a scratch folder.
check_tree() {
  local prefix=$1 installed_for=$2 tmp=$3

  # Exactly the public pieces, with relative destinations.
  libdir=$(cd "$prefix" && find . -name "libvelomet.so.$ver" -printf '%h\n' | sed 's|^\./||')
  [ -n "$libdir" ] || fail "libvelomet.so.$ver not installed"
  pydir=""
  if [ "$(cache VELOMET_INSTALL_PYTHON)" = ON ] && [ -x "$python" ]; then
    pydir=$(cd "$prefix" && find . -path '*/velomet/__init__.py' -printf '%h\n' | sed 's|^\./||')
    [ -n "$pydir" ] || fail "Python package not installed"
    pydir=${pydir%/velomet}
  fi
  expected=$({
    printf '%s\n' bin/velomet include/velomet.h include/velomet_version.h share/man/man1/velomet.1 \
      share/doc/velomet/examples/systemd/velomet-textfile.service \
      share/doc/velomet/examples/systemd/velomet-textfile.timer \
      share/doc/velomet/examples/prometheus/velomet.rules.yml \
      share/doc/velomet/examples/prometheus/velomet.rules.test.yml \
      share/doc/velomet/examples/prometheus/velomet.html \
      share/doc/velomet/examples/prometheus/velomet-dashboard.json \
      share/doc/velomet/examples/systemd/velomet.default \
      "$libdir/libvelomet.so" "$libdir/libvelomet.so.1" "$libdir/libvelomet.so.$ver" \
      "$libdir/pkgconfig/velomet.pc" "$libdir/cmake/velomet/velometConfig.cmake" \
      "$libdir/cmake/velomet/velometConfigVersion.cmake" \
      "$libdir/cmake/velomet/velometTargets.cmake"
    if [ -n "$pydir" ]; then
      (cd "$here/../../python/velomet" && ls -- *.py py.typed; echo _install.py) |
        sed "s|^|$pydir/velomet/|"
      printf "$pydir/velomet-$ver.dist-info/%s\n" INSTALLER METADATA RECORD top_level.txt
    fi
  } | sort)
  actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
    grep -v -E '/velometTargets-[a-z]+\.cmake$' | sort)
  [ "$expected" = "$actual" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
  [ "$(readlink "$prefix/$libdir/libvelomet.so")" = libvelomet.so.1 ] || fail "libvelomet.so link"
  [ "$(readlink "$prefix/$libdir/libvelomet.so.1")" = "libvelomet.so.$ver" ] || fail "SONAME link"
  grep -q 'SONAME *libvelomet\.so\.1$' <<<"$(objdump -p "$prefix/$libdir/libvelomet.so.$ver")" ||
    fail "SONAME is not libvelomet.so.1"

  expect_idle() {  # expect_idle NAME OUTPUT
    [ "$(sed -n 1p <<<"$2")" = "$ver" ] || fail "$1: version line: $2"
    grep -q '"status":"idle"' <<<"$2" || fail "$1: no idle document: $2"
  }
  uses_prefix() {  # uses_prefix PROGRAM: libvelomet resolves inside the moved prefix
    # ldd's whole output first: grep -q stopping early would make ldd fail with SIGPIPE.
    local libs
    libs=$(ldd "$1")
    grep -q "libvelomet\.so\.1 => $prefix/" <<<"$libs" || fail "$1 loads another libvelomet:
$libs"
  }

  # CMake consumer through find_package(velomet CONFIG).
  cmake -S "$here/consumer" -B "$tmp/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >"$tmp/consumer.log" 2>&1 ||
    fail "CMake consumer configure: $(cat "$tmp/consumer.log")"
  cmake --build "$tmp/cmake-consumer" >>"$tmp/consumer.log" 2>&1 ||
    fail "CMake consumer build: $(cat "$tmp/consumer.log")"
  uses_prefix "$tmp/cmake-consumer/consumer"
  expect_idle "CMake consumer" "$("$tmp/cmake-consumer/consumer")"

  # A major version it cannot satisfy is refused (SameMajorVersion).
  mkdir -p "$tmp/v2"
  cat >"$tmp/v2/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(v2 NONE)
find_package(velomet 2 CONFIG QUIET)
if(velomet_FOUND)
  message(FATAL_ERROR "velomet 1.x accepted for version 2")
endif()
CMAKE
  cmake -S "$tmp/v2" -B "$tmp/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 ||
    fail "version 2 request accepted"

  # pkg-config consumer. Under /usr the file names /usr itself; the tree here is under DESTDIR.
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  unset PKG_CONFIG_SYSROOT_DIR
  if [ "$installed_for" = /usr ]; then
    grep -qx 'prefix=/usr' "$prefix/$libdir/pkgconfig/velomet.pc" || fail ".pc prefix is not /usr"
    export PKG_CONFIG_SYSROOT_DIR=${prefix%/usr}
  fi
  [ "$(pkg-config --modversion velomet)" = "$ver" ] || fail "pkg-config --modversion velomet"
  pc_libdir=$(pkg-config --variable=libdir velomet)
  [ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$prefix/$libdir" && pwd -P)" ] ||
    fail "pkg-config libdir $pc_libdir is not in the moved prefix"
  # shellcheck disable=SC2046,SC2086
  "$cc" $cflags -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/pc-consumer" \
    "$here/consumer/consumer.c" $(pkg-config --cflags --libs velomet) -Wl,-rpath,"$pc_libdir" ||
    fail "pkg-config consumer build"
  uses_prefix "$tmp/pc-consumer"
  expect_idle "pkg-config consumer" "$("$tmp/pc-consumer")"

  # The README's example host program builds and links against the installed package too. It is
  # not run here: it measures against the real service (the suite runs it against the fake).
  # shellcheck disable=SC2046,SC2086
  "$cc" $cflags -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/example" \
    "$here/../../examples/example.c" $(pkg-config --cflags --libs velomet) \
    -Wl,-rpath,"$pc_libdir" || fail "example build against the installed package"
  uses_prefix "$tmp/example"

  # The installed tool finds the library through its relative RPATH, without LD_LIBRARY_PATH.
  tool=$prefix/bin/velomet
  uses_prefix "$tool"
  version=$(env -u LD_LIBRARY_PATH "$tool" --version) || fail "velomet --version"
  [ "$version" = "velomet $ver" ] || fail "velomet --version printed: $version"
  help=$(env -u LD_LIBRARY_PATH "$tool" --help) || fail "velomet --help"
  grep -q -- '--seconds' <<<"$help" || fail "velomet --help lacks --seconds: $help"
  man_page=$prefix/share/man/man1/velomet.1
  grep -q '^\.TH VELOMET 1' "$man_page" || fail "manual page has no .TH header"
  if command -v man >/dev/null; then
    grep -q 'EXIT STATUS' <<<"$(man -l "$man_page" 2>/dev/null)" || fail "manual page does not render"
  fi

  # The service names the tool where it was installed, and passes systemd's own check there.
  unit=$prefix/share/doc/velomet/examples/systemd/velomet-textfile.service
  grep -q "^ExecStart=$installed_for/bin/velomet " "$unit" ||
    fail "ExecStart does not name $installed_for/bin/velomet: $(grep ExecStart "$unit")"
  if [ "$installed_for" != /usr ]; then
    mkdir -p "$tmp/units"
    sed "s|^ExecStart=$installed_for/|ExecStart=$prefix/|" "$unit" >"$tmp/units/velomet-textfile.service"
    cp "$prefix/share/doc/velomet/examples/systemd/velomet-textfile.timer" "$tmp/units/"
    out=$(systemd-analyze verify --man=no "$tmp/units/velomet-textfile.service" \
      "$tmp/units/velomet-textfile.timer" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
  fi

  # The alert rules pass their own tests where they were installed.
  out=$(cd "$prefix/share/doc/velomet/examples/prometheus" &&
    promtool test rules velomet.rules.test.yml 2>&1) || fail "promtool test rules: $out"

  # The Python package: where that prefix's python3 looks (for /usr), with metadata, and from
  # the tree it imports and loads the library installed with it. A sanitized library cannot load
  # into python3.
  if [ -n "$pydir" ]; then
    if [ "$installed_for" = /usr ]; then
      "$python" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "/usr/$pydir" ||
        fail "$python does not look in /usr/$pydir"
    fi
    grep -qx "Version: $ver" "$prefix/$pydir/velomet-$ver.dist-info/METADATA" ||
      fail "METADATA has no Version: $ver"
    py() {
      (cd "$tmp" && env -u VELOMET_LIBRARY -u VELOMET_TOOL -u LD_LIBRARY_PATH \
        PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1 "$python" "$@")
    }
    # pip sees it, and its RECORD matches the files.
    got=$(py -c 'import importlib.metadata as m; d = m.distribution("velomet")
print(d.version); print(m.metadata("velomet")["License"]); print(sorted(str(f) for f in d.files))')
    [ "$(sed -n 1,2p <<<"$got")" = "$ver"$'\n'MIT ] || fail "importlib.metadata: $got"
    want=$(cd "$prefix/$pydir" && find velomet velomet-"$ver".dist-info -type f | sort |
      "$python" -c 'import sys; print(sorted(sys.stdin.read().split()))')
    [ "$(sed -n 3p <<<"$got")" = "$want" ] || fail "RECORD lists $(sed -n 3p <<<"$got"), not $want"
    if [ -z "$sanitize" ]; then
      got=$(py -c 'import velomet; print(velomet.__version__); print(velomet.library_version())
print(velomet.library_path())') || fail "import velomet"
      [ "$(sed -n 1,2p <<<"$got")" = "$ver"$'\n'"$ver" ] || fail "package/library version: $got"
      [ "$(sed -n 3p <<<"$got")" = "$(cd "$prefix/$libdir" && pwd -P)/libvelomet.so.$ver" ] ||
        fail "the package loads another library: $got"
      # python3 -m velomet runs the tool installed beside it, whatever PATH holds.
      got=$(py -c 'import os; from velomet import _clib; print(os.path.realpath(_clib.tool_path()))')
      [ "$got" = "$(cd "$prefix/bin" && pwd -P)/velomet" ] || fail "the package runs another tool: $got"
      [ "$(py -m velomet --version)" = "velomet $ver" ] || fail "python3 -m velomet"
    fi
    echo "check.sh: Python package velomet $ver in $pydir"
  fi

  echo "check.sh: install for $installed_for at $prefix is complete"
}

python=$(cache VELOMET_PYTHON)
mkdir -p "$tmp/a" "$tmp/b"
cmake --install "$build" --prefix "$tmp/a/stage" >"$tmp/install-a.log" || fail "cmake --install"
mv "$tmp/a/stage" "$tmp/a/prefix"
check_tree "$tmp/a/prefix" "$tmp/a/stage" "$tmp/a"
DESTDIR=$tmp/b/dest cmake --install "$build" --prefix /usr >"$tmp/install-b.log" ||
  fail "cmake --install --prefix /usr"
check_tree "$tmp/b/dest/usr" /usr "$tmp/b"
unset PKG_CONFIG_SYSROOT_DIR
