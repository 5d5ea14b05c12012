#!/usr/bin/env bash
# Renders the application icon (lirra.svg) into the PNG sizes the program
# embeds and installs (hicolor 32, 128 and 256). The PNGs are committed; run
# this after changing the drawing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for size in 32 128 256; do
  rsvg-convert -w "$size" -h "$size" lirra.svg -o "${size}x${size}.png"
done
