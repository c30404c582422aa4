#!/usr/bin/env bash
# tests/package/pip_offline.sh SOURCE_DIR PYTHON: `pip install --no-build-isolation ./python`
# into a venv, with no package index, as the README shows; pip and importlib.metadata then see
# the package at the build's version; then the same from an sdist unpacked far from any
# checkout. Built from a copy, so the checkout stays clean.
set -euo pipefail
source=${1:?usage: pip_offline.sh SOURCE_DIR PYTHON}
python=${2:?usage: pip_offline.sh SOURCE_DIR PYTHON}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velomet-pip.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/src"
cp -a "$source/CMakeLists.txt" "$source/README.md" "$source/python" "$tmp/src/"
ver=$(sed -n 's/^project(velomet VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
"$python" -m venv --system-site-packages "$tmp/venv"
(cd "$tmp/src" && env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PYTHONPATH PIP_NO_INDEX=1 \
  "$tmp/venv/bin/pip" install -q --no-build-isolation ./python) || {
  echo "pip_offline.sh: FAIL: pip install --no-build-isolation ./python" >&2
  exit 1
}
got=$(cd "$tmp" && env -u PYTHONPATH "$tmp/venv/bin/python" -c '
import importlib.metadata as m, velomet
print(m.version("velomet"), velomet.__version__, velomet.__file__.startswith(__import__("sys").prefix))')
[ "$got" = "$ver $ver True" ] || {
  echo "pip_offline.sh: FAIL: the venv's velomet: $got (want $ver $ver True)" >&2
  exit 1
}
"$tmp/venv/bin/pip" show -q velomet >/dev/null
echo "pip_offline.sh: velomet $ver installed offline into a venv"

# An sdist made from the checkout builds anywhere: it carries its version, not a path to
# CMakeLists.txt. Installed from where no checkout is near, into a venv of its own.
(cd "$tmp/src/python" && env -u PYTHONPATH "$python" setup.py -q sdist -d "$tmp/sdist") \
  >"$tmp/sdist.log" 2>&1 || {
  cat "$tmp/sdist.log" >&2
  echo "pip_offline.sh: FAIL: setup.py sdist" >&2
  exit 1
}
sdist=$tmp/sdist/velomet-$ver.tar.gz
[ -f "$sdist" ] || { echo "pip_offline.sh: FAIL: no $sdist: $(ls "$tmp/sdist")" >&2; exit 1; }
mkdir "$tmp/elsewhere"
tar -xzf "$sdist" -C "$tmp/elsewhere"
! find "$tmp/elsewhere" -name CMakeLists.txt | grep -q . || {
  echo "pip_offline.sh: FAIL: the sdist holds a CMakeLists.txt" >&2
  exit 1
}
"$python" -m venv --system-site-packages "$tmp/venv2"
(cd "$tmp/elsewhere" && env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PYTHONPATH PIP_NO_INDEX=1 \
  "$tmp/venv2/bin/pip" install -q --no-build-isolation "./velomet-$ver") || {
  echo "pip_offline.sh: FAIL: pip install of the unpacked sdist" >&2
  exit 1
}
got=$(cd "$tmp" && env -u PYTHONPATH "$tmp/venv2/bin/python" -c '
import importlib.metadata as m, velomet
print(m.version("velomet"), velomet.__version__)')
[ "$got" = "$ver $ver" ] || {
  echo "pip_offline.sh: FAIL: the sdist's velomet: $got (want $ver $ver)" >&2
  exit 1
}
echo "pip_offline.sh: the sdist of velomet $ver builds and installs away from the checkout"
