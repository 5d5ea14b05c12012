#!/usr/bin/env bash
# Runs every fuzz target of a LIRRA_FUZZ build over its seed corpus, all at
# once, for the given number of seconds each.
#
#   fuzz/run.sh BUILD_DIR [SECONDS]
#
# New inputs go to BUILD_DIR/fuzz-corpus/<target> (kept between runs, so a
# longer run continues where the last one stopped); the committed seeds in
# fuzz/corpus are only read. A crash, a leak, undefined behaviour, a hang past
# the per-input timeout or memory past the limit fails the run; the input
# that caused it is written to BUILD_DIR/fuzz-artifacts/ and its log to
# BUILD_DIR/fuzz-logs/<target>.log.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(cd "$1" && pwd)"
SECONDS_EACH="${2:-60}"
TARGETS=(fuzz_decode fuzz_json fuzz_dispatch)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi

mkdir -p "$BUILD/fuzz-artifacts" "$BUILD/fuzz-logs"
pids=()
for t in "${TARGETS[@]}"; do
  seeds="$HERE/corpus/${t#fuzz_}"
  work="$BUILD/fuzz-corpus/$t"
  mkdir -p "$work"
  # Inputs up to 64 KiB; one input may take 25 s and 2 GiB at most.
  "$BUILD/bin/$t" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=25 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD/fuzz-artifacts/$t-" "$work" "$seeds" \
    >"$BUILD/fuzz-logs/$t.log" 2>&1 &
  pids+=("$!")
done

status=0
for i in "${!TARGETS[@]}"; do
  t="${TARGETS[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/fuzz-logs/$t.log" | grep -o '[0-9]*$' || true)"
    echo "fuzz: $t passed (${runs:-?} inputs in ${SECONDS_EACH} s)"
  else
    echo "fuzz: $t FAILED; log $BUILD/fuzz-logs/$t.log" >&2
    tail -n 60 "$BUILD/fuzz-logs/$t.log" >&2
    status=1
  fi
done
exit "$status"
