#!/usr/bin/env bash
# Judges a finished run against the built-in model, the way every candidate is judged before a swap:
# validation windows, calibration with the built-in model's development figures as floors, the int8
# export with the onset split, every held-out set through lirra-transcribe (three processes at once),
# the paired comparison per set, speed on two pinned cores, and peak memory on a 10-minute song.
# Leave the machine to it (about 15 minutes on 8 cores, and about 20 more the first time, for the built-in
# model's held-out figures); the figures go to runs/*-RUN.*.
#   tools/model/judge.sh RUN [path/to/lirra-transcribe]
# LIRRA_FLOORS overrides the floors (default: the built-in model's development figures, those of the
# last run, tone2, in int8).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
py="${LIRRA_VENV_PYTHON:-$HOME/.cache/quorvel-lirra/venv/bin/python3}"
run="${1:?usage: $0 RUN [path/to/lirra-transcribe]}"
cli="$(realpath "${2:-$root/build/bin/lirra-transcribe}")"
floors="${LIRRA_FLOORS:-piano=0.941,ensemble=0.819,mono=0.930,fast=0.890}"
ckpt="$here/checkpoints/$run.pt"
onnx="$here/checkpoints/$run.onnx"
[[ -f "$ckpt" ]] || { echo "no checkpoint $ckpt" >&2; exit 2; }
[[ -x "$cli" ]] || { echo "no $cli: build lirra-transcribe first" >&2; exit 2; }
cd "$here"
mkdir -p runs
export OMP_WAIT_POLICY=PASSIVE

"$py" validate.py checkpoints/tone2.pt "$ckpt" --threads 8 2>&1 | tee "runs/validate-$run.log"
"$py" calibrate.py --checkpoint "$ckpt" --cli "$cli" --threads 8 --int8 --split-onset --floor "$floors" 2>&1 \
    | tee "runs/calibrate-$run.log"
"$py" export.py --checkpoint "$ckpt" --out "$onnx" --int8 --split-onset 2>&1 | tee "runs/export-$run.log"

# every held-out set, split into three groups of about equal work
groups=(a:band,piano,ensemble,mono,fast b:guitars,organs,brass,reeds,mallets,held
        c:guitars-opl3,organs-opl3,brass-opl3,reeds-opl3,mallets-opl3,held-opl3)
evaluate() {   # LABEL [--model ONNX]
    local label="$1" pids=() g
    shift
    for g in "${groups[@]}"; do
        "$py" evaluate.py --cli "$cli" "$@" --sets "${g#*:}" --label "$label-${g%%:*}" \
            >"runs/eval-$label-${g%%:*}.log" 2>&1 &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
}
files() { echo "runs/eval-$1-a.json,runs/eval-$1-b.json,runs/eval-$1-c.json"; }
# the built-in model's figures are made once and kept (delete them when the built-in model changes)
[[ -f runs/eval-builtin-c.json ]] || evaluate builtin
evaluate "$run" --model "$onnx"
"$py" compare.py "$(files builtin)" "$(files "$run")" | tee "runs/compare-$run.md"

python3 speed.py --cli "$cli" --model "$onnx" --runs 8 | tee "runs/speed-$run.log"
song="$("$py" -c "import sys, pathlib; sys.path.insert(0, '$root/benchmarks'); import run_bench; \
print(run_bench.render('dense10', pathlib.Path('$here/runs/songs')))")"
for model in builtin "$onnx"; do
    args=()
    [[ "$model" == builtin ]] || args=(--model "$model")
    out="$(mktemp -d)"
    /usr/bin/time -f "peak memory, dense10, $(basename "$model"): %M KB" "$cli" "$song" --out-dir "$out" "${args[@]}" \
        2>&1 >/dev/null | tail -1 | tee -a "runs/memory-$run.log"
    rm -rf "$out"
done
echo "judged $run: runs/compare-$run.md, runs/speed-$run.log, runs/memory-$run.log"
