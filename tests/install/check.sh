#!/usr/bin/env bash
# tests/install/check.sh BUILD_DIR VERSION: installs the build into a temporary prefix, moves the tree
# (the install must be relocatable), then builds and runs a CMake consumer and a pkg-config
# consumer against it and runs the installed tool. Nothing here touches the network.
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

cmake --install "$build" --prefix "$tmp/stage" >"$tmp/install.log" || fail "cmake --install"
mv "$tmp/stage" "$tmp/prefix"
prefix=$tmp/prefix

# Exactly the public pieces, with relative destinations.
libdir=$(cd "$prefix" && find . -name "libvelomet.so.$ver" -printf '%h\n' | sed 's|^\./||')
[ -n "$libdir" ] || fail "libvelomet.so.$ver not installed"
expected=$(printf '%s\n' bin/velomet include/velomet.h include/velomet_version.h share/man/man1/velomet.1 \
  share/doc/velomet/examples/systemd/velomet-textfile.service \
  share/doc/velomet/examples/systemd/velomet-textfile.timer \
  "$libdir/libvelomet.so" "$libdir/libvelomet.so.1" "$libdir/libvelomet.so.$ver" \
  "$libdir/pkgconfig/velomet.pc" "$libdir/cmake/velomet/velometConfig.cmake" \
  "$libdir/cmake/velomet/velometConfigVersion.cmake" \
  "$libdir/cmake/velomet/velometTargets.cmake" | sort)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
  grep -v -E '/velometTargets-[a-z]+\.cmake$|/velomet/([^/]+\.py|py\.typed)$' | sort)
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

# pkg-config consumer.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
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

# The Python package (checked apart above): its files, and from the moved prefix it imports and
# loads the library installed with it. A sanitized library cannot load into python3.
python=$(cache VELOMET_PYTHON)
if [ "$(cache VELOMET_INSTALL_PYTHON)" = ON ] && [ -x "$python" ]; then
  pydir=$(cd "$prefix" && find . -path '*/velomet/__init__.py' -printf '%h\n' | sed 's|^\./||')
  [ -n "$pydir" ] || fail "Python package not installed"
  want=$( (cd "$here/../../python/velomet" && ls -- *.py py.typed; echo _install.py) | sort)
  [ "$want" = "$(cd "$prefix/$pydir" && ls | sort)" ] || fail "Python package files differ"
  if [ -z "$sanitize" ]; then
    py() {
      (cd "$tmp" && env -u VELOMET_LIBRARY -u LD_LIBRARY_PATH \
        PYTHONPATH="$prefix/${pydir%/velomet}" PYTHONDONTWRITEBYTECODE=1 "$python" "$@")
    }
    got=$(py -c 'import velomet; print(velomet.__version__); print(velomet.library_version())
print(velomet.library_path())') || fail "import velomet"
    [ "$(sed -n 1,2p <<<"$got")" = "$ver"$'\n'"$ver" ] || fail "package/library version: $got"
    [ "$(sed -n 3p <<<"$got")" = "$(cd "$prefix/$libdir" && pwd -P)/libvelomet.so.$ver" ] ||
      fail "the package loads another library: $got"
    # The same line as the C tool: the library's version.
    [ "$(py -m velomet --version)" = "velomet $ver" ] || fail "python3 -m velomet"
    echo "check.sh: Python package velomet $ver imports from $pydir"
  fi
fi

echo "check.sh: install at $prefix is complete and relocatable"
