#!/usr/bin/env bash
# Everything from nothing: data, training, calibration, export, and the
# held-out evaluation of the trained model and of the fixed-weight spectral
# baseline through the program's CLI. Ship the result by copying
# export/transcription.onnx to libs/amt/model/transcription.onnx. About 75-90 minutes on 4 free cores.
#   tools/model/run_all.sh [path/to/lirra-transcribe]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
py="${LIRRA_VENV_PYTHON:-$HOME/.cache/quorvel-lirra/venv/bin/python3}"
cli="${1:-$root/build/bin/lirra-transcribe}"
cd "$here"
mkdir -p runs
"$py" make_data.py --jobs 4 --only train
"$py" make_data.py --jobs 4 --only dev
"$py" make_data.py --jobs 4 --only eval
"$py" train.py --no-export 2>&1 | tee runs/train.log
"$py" calibrate.py 2>&1 | tee runs/calibrate.log
"$py" export.py 2>&1 | tee runs/export.log
if [[ -x "$cli" ]]; then
    "$py" evaluate.py --cli "$cli" --model export/transcription.onnx --label trained --two-cores | tee runs/eval-trained.log
    /usr/bin/python3 "$root/libs/amt/model/make_baseline_model.py" "$here/runs/baseline.onnx"
    "$py" evaluate.py --cli "$cli" --model "$here/runs/baseline.onnx" --label baseline --two-cores \
        | tee runs/eval-baseline.log
else
    echo "no $cli: build lirra-transcribe to evaluate" >&2
fi
