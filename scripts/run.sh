#!/usr/bin/env bash
# Installs what is missing, builds the program and opens the application
# window. Songs given as arguments are handed to the window as if dropped on
# it. Without a display (no X11 or Wayland session) it says so and runs the
# main job with the command-line tool instead: transcribing the given songs,
# or a generated sample song when none is given.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
BUILD="${LIRRA_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  cmake --build "$BUILD" --target lirra
  songs=()
  for f in "$@"; do
    if [ ! -f "$f" ]; then
      echo "run: $f is not a file" >&2
      exit 1
    fi
    abs="$(realpath -- "$f")"
    # The window takes its list of songs ";"-separated, each trimmed.
    case "$abs" in
      *";"*) echo "run: cannot hand over a path that contains \";\": $abs" >&2; exit 1 ;;
      *[[:space:]]) echo "run: cannot hand over a path that ends in white space: $abs" >&2; exit 1 ;;
    esac
    songs+=("$abs")
  done
  if [ ${#songs[@]} -gt 0 ]; then
    LIRRA_AUTODROP="$(IFS=';'; echo "${songs[*]}")" exec "$BUILD/bin/lirra"
  fi
  exec "$BUILD/bin/lirra"
fi

echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open; transcribing with the command-line tool instead"
cmake --build "$BUILD" --target lirra-transcribe lirra-sample
OUT="$BUILD/run-output"
mkdir -p "$OUT"
if [ $# -gt 0 ]; then
  for f in "$@"; do "$BUILD/bin/lirra-transcribe" "$f" --out-dir "$OUT" --timings; done
else
  "$BUILD/bin/lirra-transcribe" "$BUILD/sample/sample.flac" --out-dir "$OUT" --timings
fi
echo "files written to $OUT"
