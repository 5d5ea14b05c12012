#!/usr/bin/env bash
# Starts (or continues) the training run of the third-generation model in the background at
# low priority (nice 5) on 4 threads, picking up training clips as make_data.py writes them. The run
# starts from the fourth run's weights (checkpoints/tone.pt) with every time dilation brought
# down so that no output looks further than the 15 frames the host drops at a window edge, and
# weighs onsets inside held notes and notes an octave from played keys up. It saves a resumable
# checkpoint every 8 minutes and when stopped (kill PID); run this again to go on.
#   tools/model/train_families.sh [STOP_AFTER_MINUTES]   (0: to the end of the schedule)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
py="${LIRRA_VENV_PYTHON:-$HOME/.cache/quorvel-lirra/venv/bin/python3}"
stop="${1:-0}"
ckpt="$here/checkpoints/family.pt"
mkdir -p "$here/runs" "$here/checkpoints"
if [[ -f "$ckpt" ]]; then
    mode=(--continue)
else
    mode=(--resume "$here/checkpoints/tone.pt" --frozen-bn --width 64 --onset-width 32
          --dilations 1,1,1,1x12,1,1,1x12,1 --onset-dilations 1,1 --union-labels
          --split-weight 3 --octave-weight 3
          --kind-weights band=1.3,bandgen=1.3,poly=1.4,tones=0.6,family=1.6,held=1.2
          --lr 5e-4 --warmup 100 --steps 8000 --max-minutes 0 --eval-every 500)
fi
# threads sleep instead of spinning while they wait: several times faster on a busy machine
OMP_WAIT_POLICY=PASSIVE nohup nice -n 5 "$py" "$here/train.py" "${mode[@]}" --out "$ckpt" --no-export --threads 4 \
    --stop-after "$stop" --save-minutes 8 --reload-every 100 >> "$here/runs/train-family.log" 2>&1 &
echo "training in the background (pid $!), log: $here/runs/train-family.log"
