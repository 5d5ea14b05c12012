#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage_start=$SECONDS
"$ROOT/scripts/setup.sh"
echo "setup: $((SECONDS - stage_start)) s"
BUILD="${LIRRA_BUILD_DIR:-$ROOT/build}"
# The tests make their songs with sox, which dithers whatever it writes at
# 16 bits with random noise unless told to repeat itself: with another input
# every run, a lossy encoder's output changes from run to run too (FFmpeg's
# AAC encoder codes about one such tone in a hundred with a bad first
# frames), and a test near its tolerance fails now and then. Repeatable mode
# seeds the dither with a fixed number: the same sounds on every run.
export SOX_OPTS="${SOX_OPTS:--R}"
stage_start=$SECONDS
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIRRA_WARNINGS_AS_ERRORS=ON
cmake --build "$BUILD"
echo "build: $((SECONDS - stage_start)) s"
JOBS="$(nproc)"
stage_start=$SECONDS
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600 -LE window)
echo "unit and integration tests: $((SECONDS - stage_start)) s"
# The window tests drive the real application under Xvfb on a machine that
# may be busy. Those labelled "steady" have held in repeated runs under load
# and run once. Of the others, a test that fails is run once more, and one
# that fails twice fails the run (ctest's summary names any test that needed
# the second try).
stage_start=$SECONDS
window_failed=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600 -L steady) || window_failed=1
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600 -L window -LE steady --repeat until-pass:2) ||
  window_failed=1
echo "window tests: $((SECONDS - stage_start)) s"
if [ "$window_failed" != 0 ]; then exit 1; fi

# --- Sanitizers and fuzzing ---------------------------------------------------
# The core's unit tests again, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the window's tests stay out: GTK and WebKit
# report leaks of their own), then a short run of every fuzz target
# (LIRRA_FUZZ_SECONDS each, all at once; fuzz/run.sh documents longer runs).
stage_start=$SECONDS
SAN="$BUILD/sanitize"
SAN_TESTS=(lirra_core_tests lirra_audio_tests lirra_amt_tests lirra_stems_tests
  lirra_telemetry_tests lirra_app_services_tests lirra_app_engine_tests
  lirra_app_commands_tests lirra_app_tests)
CC=clang-16 CXX=clang++-16 cmake -S "$ROOT" -B "$SAN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIRRA_WARNINGS_AS_ERRORS=ON -DLIRRA_FUZZ=ON >/dev/null
cmake --build "$SAN" --target "${SAN_TESTS[@]}" fuzz_decode fuzz_json fuzz_dispatch
echo "sanitizer build: built in $((SECONDS - stage_start)) s"
stage_start=$SECONDS
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$SAN/test-logs"
san_failed=0
for t in "${SAN_TESTS[@]}"; do
  LIRRA_TEST_TMP="$SAN/test-tmp" "$SAN/bin/$t" --gtest_brief=1 >"$SAN/test-logs/$t.log" 2>&1 &
done
for t in "${SAN_TESTS[@]}"; do
  if ! wait -n; then san_failed=1; fi
done
for t in "${SAN_TESTS[@]}"; do
  if grep -qE '^\[  FAILED  \]|ERROR: (Address|Leak)Sanitizer|runtime error:' "$SAN/test-logs/$t.log" ||
     ! grep -q '^\[  PASSED  \]' "$SAN/test-logs/$t.log"; then
    echo "sanitizer build: $t failed; log $SAN/test-logs/$t.log" >&2
    tail -n 80 "$SAN/test-logs/$t.log" >&2
    san_failed=1
  fi
done
if [ "$san_failed" != 0 ]; then exit 1; fi
echo "sanitizer build: all unit tests passed in $((SECONDS - stage_start)) s"
"$ROOT/fuzz/run.sh" "$SAN" "${LIRRA_FUZZ_SECONDS:-60}"
