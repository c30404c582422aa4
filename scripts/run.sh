#!/usr/bin/env bash
# The project's two entry points on a fresh Debian 12 machine:
#   scripts/run.sh        install what is missing, build, run the main job
#   scripts/run.sh test   install what is missing, build, run the whole test suite
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "${1:-main}" in
  main)
    build build
    shift || true
    exec bash scripts/demo.sh build "${1:-10}"
    ;;
  test)
    echo "== Release build, warnings as errors"
    build build
    (cd build && ctest -j "$jobs" --output-on-failure)
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
    build build-asan -DVELOMET_SANITIZE=address,undefined -DVELOMET_BUILD_BENCH=OFF
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" --output-on-failure)
    echo "== ThreadSanitizer: whole runs with calls from other threads"
    cmake -S "$root" -B build-tsan -DCMAKE_BUILD_TYPE=Release -DVELOMET_SANITIZE=thread \
      -DVELOMET_BUILD_BENCH=OFF >/dev/null
    cmake --build build-tsan -j "$jobs" --target run_test
    (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" -R '^Run' --output-on-failure)
    echo "== Fuzzing the answer parser and the scrape extraction"
    bash scripts/fuzz.sh "${VELOMET_FUZZ_SECONDS:-30}"
    ;;
  *)
    echo "usage: scripts/run.sh [main|test]" >&2
    exit 2
    ;;
esac
