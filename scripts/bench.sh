#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs all ten against the local fake service, printing
# their figures on stdout. Usage: scripts/bench.sh [BUILD_DIR]   (default: build)
# VELOMET_BENCH_ARGS is passed to every benchmark, e.g. VELOMET_BENCH_ARGS=--quick.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELOMET_BUILD_BENCH=ON >/dev/null
if grep -Eq '^VELOMET_SANITIZE:STRING=.+' "$build/CMakeCache.txt"; then
  echo "warning: $build is a sanitizer build; its figures are not representative" >&2
fi
# Only the benchmarks and what they need, so an unrelated target cannot stop a measurement.
cmake --build "$build" -j "$jobs" --target bench_accuracy bench_efficiency bench_memory \
  bench_cancel bench_restart_storm bench_fast_start bench_data_cap bench_loaded_loopback \
  bench_stop_replay bench_http1_reader >/dev/null

read -r -a extra <<<"${VELOMET_BENCH_ARGS:-}"
status=0
for b in accuracy efficiency memory cancel restart_storm fast_start data_cap loaded_loopback \
  stop_replay http1_reader; do
  "$build/bench/$b" "${extra[@]}" || status=1
  echo
done
exit $status
