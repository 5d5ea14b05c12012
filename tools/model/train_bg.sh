#!/usr/bin/env bash
# Starts (or continues) the long training run of the second-generation model in
# the background at low priority on 4 threads, picking up training clips as
# make_data.py writes them. The run starts from the built-in network grown to a
# larger size (grow.py) and stops by itself after STOP_AFTER minutes (default
# 60) with a resumable checkpoint; run this again in a later session to go on.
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
    [[ -f "$here/checkpoints/grown.pt" ]] || "$py" "$here/grow.py" --out "$here/checkpoints/grown.pt"
    mode=(--resume "$here/checkpoints/grown.pt" --frozen-bn --width 48 --onset-width 24 --dilations 1,2,4,8,1,2
          --freeze-front --lr 5e-4 --warmup 100 --steps 6000 --max-minutes 0 --eval-every 250)
fi
# threads sleep instead of spinning while they wait: several times faster on a busy machine
OMP_WAIT_POLICY=PASSIVE nohup nice -n 10 "$py" "$here/train.py" "${mode[@]}" --out "$ckpt" --no-export --threads 4 \
    --stop-after "$stop" --save-minutes 8 --reload-every 200 >> "$here/runs/train-band.log" 2>&1 &
echo "training in the background (pid $!), log: $here/runs/train-band.log"
