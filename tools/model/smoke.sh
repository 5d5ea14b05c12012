#!/usr/bin/env bash
# Fast check of the model tools (no full training): renders one short clip,
# runs one training step on it (two network shapes), exports the network and checks the ONNX
# interface (names, shapes, value range) in ONNX Runtime; then checks the
# model the program carries the same way.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
py="${LIRRA_VENV_PYTHON:-$HOME/.cache/quorvel-lirra/venv/bin/python3}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

"$py" "$here/make_data.py" --only train --counts 1,0,0 --seconds 6 --jobs 1 --out "$tmp/data"
"$py" "$here/train.py" --data "$tmp/data" --steps 1 --batch 2 --threads 2 --eval-every 1 \
    --out "$tmp/smoke.pt" --export "$tmp/smoke.onnx"
"$py" "$here/export.py" --check-only "$tmp/smoke.onnx"
# a run stopped early and continued with its schedule cut short ends at the new end
"$py" "$here/train.py" --data "$tmp/data" --steps 50 --batch 2 --threads 2 --eval-every 1 --stop-after 0.0001 \
    --out "$tmp/cont.pt" --no-export
"$py" "$here/train.py" --data "$tmp/data" --continue --end-at 2 --threads 2 --out "$tmp/cont.pt" --no-export \
    | grep -q '"steps": 2, .*"finished": true'
# the larger shape: blocks that look an octave away, a deeper onset branch, union labels, weighted kinds
"$py" "$here/train.py" --data "$tmp/data" --steps 1 --batch 2 --threads 2 --eval-every 1 \
    --width 24 --dilations 1,1x12 --onset-dilations 2 --union-labels --kind-weights gen=2 \
    --out "$tmp/shape.pt" --export "$tmp/shape.onnx"
"$py" "$here/export.py" --check-only "$tmp/shape.onnx"
"$py" "$here/export.py" --check-only "$here/../../libs/amt/model/transcription.onnx"
echo "model smoke: ok"
