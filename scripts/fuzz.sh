#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in build-fuzz and runs each for SECONDS
# (default 30) on a scratch copy of its seed corpus. Exits non-zero when any target fails.
#   scripts/fuzz.sh [SECONDS]
# Crash inputs and full logs stay in build-fuzz/fuzz-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
build=$root/build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
targets=(fuzz_parse_api fuzz_bundle_name fuzz_bundle_token fuzz_http1_reader)

echo "== configure and build $build (clang-14, address+undefined+fuzzer)"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELOMET_BUILD_FUZZ=ON -DVELOMET_BUILD_TESTS=OFF -DVELOMET_BUILD_BENCH=OFF \
  -DVELOMET_SANITIZE=address,undefined >/dev/null
# Only the fuzz targets: nothing else in this tree is needed.
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

out=$build/fuzz-artifacts
rm -rf "$out"
mkdir -p "$out"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velomet-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus=$scratch/$t
  mkdir -p "$corpus"
  cp -R "$root/fuzz/corpus/$t/." "$corpus/"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$out/$t-")
  if [ -f "$root/fuzz/$t.dict" ]; then args+=(-dict="$root/fuzz/$t.dict"); fi
  log=$out/$t.log
  echo "== $t for ${seconds}s (log: $log)"
  rc=0
  # The outer timeout bounds a fuzzer that stops honouring -max_total_time.
  (cd "$scratch" && timeout --kill-after=10 $((seconds + 120)) \
    "$build/fuzz/$t" "${args[@]}" "$corpus") >"$log" 2>&1 || rc=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' || true)
  crashes=$(find "$out" -maxdepth 1 -name "$t-*" -type f | sort)
  if [ "$rc" -eq 0 ] && [ -z "$crashes" ]; then
    summary+=("$t: ok, ${runs:-?} runs in ${seconds}s, ${stats:-no stats}")
  else
    failed=1
    summary+=("$t: FAILED (exit $rc), ${runs:-?} runs, input: ${crashes:-none}")
    grep -E 'ERROR|check failed|SUMMARY|runtime error|Test unit written' "$log" | head -n 20 >&2 || true
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
