#!/usr/bin/env bash
# Starts (or continues) the long training run of the second-generation model in
# the background at low priority on 4 threads, picking up training clips as
# make_data.py writes them. Stops by itself after STOP_AFTER minutes (default 60)
# with a resumable checkpoint; run it again in a later session to continue.
#   tools/model/train_bg.sh [STOP_AFTER_MINUTES]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
py="${LIRRA_VENV_PYTHON:-$HOME/.cache/quorvel-lirra/venv/bin/python3}"
stop="${1:-60}"
ckpt="$here/checkpoints/band.pt"
mkdir -p "$here/runs" "$here/checkpoints"
if [[ -f "$ckpt" ]]; then
    mode=(--continue)
else
    mode=(--steps 10000 --width 48 --dilations 1,2,4,8,1,2 --max-minutes 0)
fi
nohup nice -n 10 "$py" "$here/train.py" "${mode[@]}" --out "$ckpt" --no-export --threads 4 \
    --stop-after "$stop" --save-minutes 10 --reload-every 200 >> "$here/runs/train-band.log" 2>&1 &
echo "training in the background (pid $!), log: $here/runs/train-band.log"
