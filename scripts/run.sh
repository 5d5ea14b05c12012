#!/usr/bin/env bash
# Installs what is missing, builds the program and runs its main job:
# transcribing a song (a generated sample when no file is given).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
BUILD="${LIRRA_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target lirra-transcribe lirra-sample
OUT="$BUILD/run-output"
mkdir -p "$OUT"
if [ $# -gt 0 ]; then
  for f in "$@"; do "$BUILD/bin/lirra-transcribe" "$f" --out-dir "$OUT" --timings; done
else
  "$BUILD/bin/lirra-transcribe" "$BUILD/sample/sample.flac" --out-dir "$OUT" --timings
fi
echo "files written to $OUT"
