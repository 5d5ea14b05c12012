#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
BUILD="${LIRRA_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIRRA_WARNINGS_AS_ERRORS=ON
cmake --build "$BUILD"
JOBS="$(nproc)"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600)
