#!/usr/bin/env bash
# Writes a short song (a melody over held chords, plucked strings) as FLAC.
set -euo pipefail
out="$1"
mkdir -p "$(dirname "$out")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
i=0
# melody note, chord notes: four bars in C major at 120 bpm (0.5 s per beat)
for step in "C5 C3 E3 G3" "E5 C3 E3 G3" "G5 C3 E3 G3" "E5 C3 E3 G3" \
            "F5 F2 A3 C4" "A5 F2 A3 C4" "C6 F2 A3 C4" "A5 F2 A3 C4" \
            "G5 G2 B3 D4" "D5 G2 B3 D4" "B4 G2 B3 D4" "D5 G2 B3 D4" \
            "C5 C3 E3 G3" "G4 C3 E3 G3" "E4 C3 E3 G3" "C4 C3 E3 G3"; do
  set -- $step
  sox -q -n -r 44100 -c 1 -b 16 "$tmp/m.wav" synth 0.5 pluck "$1" vol 0.5
  sox -q -n -r 44100 -c 3 -b 16 "$tmp/c3.wav" synth 0.5 pluck "$2" pluck "$3" pluck "$4"
  sox -q "$tmp/c3.wav" "$tmp/c.wav" remix - vol 0.35
  sox -q -m "$tmp/m.wav" "$tmp/c.wav" -c 2 "$tmp/$(printf %03d $i).wav"
  i=$((i + 1))
done
sox -q "$tmp"/[0-9]*.wav "$tmp/all.wav"
sox -q "$tmp/all.wav" "$out.tmp.flac"
mv "$out.tmp.flac" "$out"
