#!/usr/bin/env bash
# The project's two entry points on a fresh Debian 12 machine:
#   scripts/run.sh        install what is missing, build, run the main job
#   scripts/run.sh test   install what is missing, build, run the whole test suite
#   scripts/run.sh package  build the Debian packages into dist/ and check them (lintian)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
# Most network tests wait on deadlines and time limits rather than the CPU.
ctest_jobs=$((jobs < 4 ? 4 : jobs))

bash scripts/install-deps.sh

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

passed=0
failed=0
# Runs ctest in DIR with the given arguments and adds its counts to the totals.
run_ctest() {
  local dir=$1
  shift
  # shellcheck disable=SC2016
  counted bash -c 'cd "$1" && shift && exec ctest "$@"' ctest "$dir" "$@"
}
# Runs a command that runs ctest and adds the counts of its summary to the totals.
counted() {
  local log
  log=$(mktemp)
  local rc=0
  "$@" 2>&1 | tee "$log" || rc=$?
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  total=$(printf '%s\n' "$line" | sed -nE 's/.* out of ([0-9]+).*/\1/p')
  bad=$(printf '%s\n' "$line" | sed -nE 's/.*, ([0-9]+) tests failed.*/\1/p')
  passed=$((passed + ${total:-0} - ${bad:-0}))
  failed=$((failed + ${bad:-0}))
  return "$rc"
}

case "${1:-main}" in
  main)
    build build
    shift || true
    exec bash scripts/demo.sh build ${1:+"$1"}
    ;;
  test)
    echo "== Release build, warnings as errors"
    build build
    run_ctest build -j "$ctest_jobs" --output-on-failure
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
    build build-asan -DVELOMET_SANITIZE=address,undefined -DVELOMET_BUILD_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan -j "$ctest_jobs" --output-on-failure
    echo "== ThreadSanitizer: whole runs with calls from other threads, in C and Python, and"
    echo "   runs whose download works on worker threads (the fault matrix's Threads3 rows, and"
    echo "   the HTTP/2 streams')"
    cmake -S "$root" -B build-tsan -DCMAKE_BUILD_TYPE=Release -DVELOMET_SANITIZE=thread \
      -DVELOMET_BUILD_BENCH=OFF >/dev/null
    cmake --build build-tsan -j "$jobs" --target run_test run_ex_test pipeline_test fault_test \
      contention_test http2_test velomet_testing velomet-fake-service
    TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
      run_ctest build-tsan -j "$ctest_jobs" \
      -R '^(Run|Contention|Http2\.|python_tsan_)|Threads3$' --output-on-failure
    # The Release suite again on a 32-bit system: a Debian 12 i386 chroot, cached under
    # /var/cache/velomet/ (about 3.7 min on 2 cores, 1.4 min more to make the chroot).
    echo "== Release build and ctest on i386 (Debian 12 chroot)"
    as_root=""
    if [ "$(id -u)" -ne 0 ]; then as_root="sudo"; fi
    # PrometheusQueries is left out here: Debian's 32-bit Prometheus answers "out of bounds" to
    # the one-day range of the data-budget rule over the backfilled week. It checks the shipped
    # Prometheus files against Prometheus, not the library on 32 bits; it runs in the host stage.
    counted $as_root bash scripts/arch-suite.sh i386 -j "$ctest_jobs" --output-on-failure \
      -E '^PrometheusQueries$'
    echo "== Fuzzing the answer parser, the scrape extraction and the HTTP/1.1 answer reader"
    bash scripts/fuzz.sh "${VELOMET_FUZZ_SECONDS:-30}"
    # The packages built in a clean bookworm chroot (its tarball cached), with lintian; then a
    # fresh Debian 12 installs them, runs them offline against the fake and boots.
    echo "== Debian packages: clean-chroot build, lintian, contents"
    bash scripts/package.sh
    echo "== Debian packages on a fresh Debian 12 system (mmdebstrap, systemd-nspawn)"
    sudo_root=""
    if [ "$(id -u)" -ne 0 ]; then sudo_root="sudo"; fi
    $sudo_root bash tests/package/fresh_system.sh dist build/tests/support/velomet-fake-service
    echo "tests: $passed passed, $failed failed"
    ;;
  package)
    exec bash scripts/package.sh
    ;;
  *)
    echo "usage: scripts/run.sh [main|test|package]" >&2
    exit 2
    ;;
esac
