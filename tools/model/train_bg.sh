#!/usr/bin/env bash
# Starts (or continues) a long training run in the background at low priority on 4 threads,
# picking up training clips as make_data.py writes them. The run saves a resumable checkpoint
# (checkpoints/RUN.pt) every 8 minutes and when stopped (kill PID), and stops by itself after
# STOP_AFTER minutes (0: at the end of its schedule); run this again, in a later session too, to go on.
# Log: runs/train-RUN.log.
#   tools/model/train_bg.sh RUN [STOP_AFTER_MINUTES]
# RUN is one of:
#   band    the second-generation model: starts from the built-in network of its time grown to a
#           larger size (grow.py); stops after 60 minutes unless told otherwise.
#   family  the third-generation model (train_families.sh): starts from the fourth run's weights
#           (checkpoints/tone.pt) with every time dilation brought down so that no output looks
#           further than the 15 frames the host drops at a window edge, and weighs onsets inside
#           held notes and notes an octave from played keys up; runs to the end of its schedule.
#   family2 the sixth run: a warm restart from the fifth run's finished network (checkpoints/family.pt,
#           the same shape) on a full schedule, with the earlier kinds drawn as often as the fourth
#           run drew them, lighter split-note and octave weights, and onsets inside a held note where
#           another key is struck weighed up further; trains on the clips there when it starts (the
#           drawbar organ tones included); runs to the end of its schedule (finished: cut to end at
#           step 3,000 with train.py --continue --end-at, judged, not built in).
#   tone2   the last run of the fourth run's network: continues checkpoints/tone.pt in its own shape
#           (every dilation kept) with a lower peak learning rate and a full cosine decay, on the fourth
#           run's kinds in its proportions plus the family, held, drawbar and drums-alone clips, with the
#           struck weight, and split-note and octave weights in proportion to how often each false note
#           occurs per reference note (the built-in model on the development sets, pooled: 10.9 split
#           notes and 6.5 octaves per 100, so 1 + 1.0 and 1 + 0.6); runs to the end of its schedule.
# LIRRA_TRAIN_THREADS sets the threads (default 4).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
py="${LIRRA_VENV_PYTHON:-$HOME/.cache/quorvel-lirra/venv/bin/python3}"
run="${1:-}"
# the third generation's network: every time dilation within the host's edge frames (the sixth run
# resumes the fifth run's weights, so both must have this one shape)
family_shape=(--frozen-bn --width 64 --onset-width 32 --dilations 1,1,1,1x12,1,1,1x12,1 --onset-dilations 1,1
              --union-labels)
# the fourth run's network (built in): dilations reaching past the host's edge frames, whose window
# joins are held by training
tone_shape=(--frozen-bn --width 64 --onset-width 32 --dilations 1,2,4,8,1,2,1x12,4 --onset-dilations 1,4
            --union-labels)
case "$run" in
    band)
        stop="${2:-60}" priority=10 reload=200
        start=(--resume "$here/checkpoints/grown.pt" --frozen-bn --width 48 --onset-width 24 --dilations 1,2,4,8,1,2
               --freeze-front --lr 5e-4 --warmup 100 --steps 6000 --max-minutes 0 --eval-every 250)
        ;;
    family)
        stop="${2:-0}" priority=5 reload=100
        start=(--resume "$here/checkpoints/tone.pt" "${family_shape[@]}" --split-weight 3 --octave-weight 3
               --kind-weights band=1.3,bandgen=1.3,poly=1.4,tones=0.6,family=1.6,held=1.2
               --lr 5e-4 --warmup 100 --steps 8000 --max-minutes 0 --eval-every 500)
        ;;
    family2)
        stop="${2:-0}" priority=5 reload=0
        start=(--resume "$here/checkpoints/family.pt" "${family_shape[@]}" --split-weight 2 --octave-weight 2
               --struck-weight 3 --kind-weights band=1.5,bandgen=1.5,poly=1.4,tones=0.8,family=1.3,held=1.0
               --lr 3e-4 --warmup 100 --steps 6000 --max-minutes 0 --eval-every 500)
        ;;
    tone2)
        stop="${2:-0}" priority=0 reload=0
        start=(--resume "$here/checkpoints/tone.pt" "${tone_shape[@]}" --split-weight 2 --octave-weight 1.6
               --struck-weight 3 --kind-weights band=1.5,bandgen=1.5,poly=1.4,tones=0.8
               --lr 2e-4 --warmup 100 --steps 8000 --max-minutes 0 --eval-every 500)
        ;;
    *)
        echo "usage: $0 band|family|family2|tone2 [STOP_AFTER_MINUTES]" >&2
        exit 2
        ;;
esac
ckpt="$here/checkpoints/$run.pt"
log="$here/runs/train-$run.log"
mkdir -p "$here/runs" "$here/checkpoints"
if [[ -f "$ckpt" ]]; then
    mode=(--continue)
else
    if [[ "$run" == band && ! -f "$here/checkpoints/grown.pt" ]]; then
        "$py" "$here/grow.py" --out "$here/checkpoints/grown.pt"
    fi
    mode=("${start[@]}")
fi
# threads sleep instead of spinning while they wait: several times faster on a busy machine
OMP_WAIT_POLICY=PASSIVE nohup nice -n "$priority" "$py" "$here/train.py" "${mode[@]}" --out "$ckpt" --no-export \
    --threads "${LIRRA_TRAIN_THREADS:-4}" --stop-after "$stop" --save-minutes 8 --reload-every "$reload" >> "$log" 2>&1 &
echo "training in the background (pid $!), log: $log"
