"""Chooses two output offsets (added to the note and onset logits before their
sigmoids) so that the program's fixed thresholds (note 0.3, onset peaks 0.5)
suit the trained network. Searched on the development sets only (training-side
pieces, a training sound font: make_data.py --only dev), never on the held-out
sets.

    python3 calibrate.py [--checkpoint checkpoints/final.pt] [--cli build/bin/lirra-transcribe]
                         [--split-onset] [--int8]

Every figure comes from the program itself: the network is exported once with
its note and onset logits as outputs (with the export options given, which
must be those of the final export), lirra-transcribe writes the stitched
activations of each clip (its own windowing and frame count), and for each
pair of offsets the notes are made by lirra-transcribe from those activations
with the offsets applied by ONNX Runtime's Add and Sigmoid, as in the exported
model.

Writes checkpoints/<name>.calibration.json, which export.py applies.
"""

import argparse
import glob
import json
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import CKPT_DIR, DATA_DIR  # noqa: E402
import evaluate  # noqa: E402
import pipeline  # noqa: E402

GRID_NOTE = (-3.0, -2.5, -2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0)
GRID_ONSET = (-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0)


class OffsetSigmoid:
    """sigmoid(logits + offset) in ONNX Runtime: the exported model's last two steps."""

    def __init__(self):
        import onnx
        import onnxruntime as ort
        from onnx import TensorProto, helper

        g = helper.make_graph(
            [helper.make_node("Add", ["x", "b"], ["s"]), helper.make_node("Sigmoid", ["s"], ["y"])], "offset",
            [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, None]),
             helper.make_tensor_value_info("b", TensorProto.FLOAT, [])],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, None])])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 15)])
        m.ir_version = 8
        so = ort.SessionOptions()
        so.intra_op_num_threads = 1
        self.sess = ort.InferenceSession(m.SerializeToString(), so, providers=["CPUExecutionProvider"])

    def __call__(self, logits, offset):
        return self.sess.run(["y"], {"x": logits, "b": np.array(offset, np.float32)})[0]


def export_logits(checkpoint, path, split_onset=False, int8_data=None):
    """The checkpoint's network with logit outputs, exported as export.py would export it."""
    import export as ex

    net, _ = ex.load_checkpoint(checkpoint)
    windows = ex.calibration_windows(int8_data, 64) if int8_data else None
    ex.export(net, path, split_onset=split_onset, int8_windows=windows, logits=True)


def clip_logits(prog, data_dir, sets, jobs):
    """(set, logit activations, reference notes) of every development clip, through the program."""
    todo = []
    for set_name in sets:
        for wav in sorted(glob.glob(os.path.join(data_dir, "dev", set_name, "*.wav"))):
            with open(os.path.splitext(wav)[0] + ".json") as f:
                meta = json.load(f)
            ref = [{"start": n["start"], "end": n["end"], "pitch": n["pitch"], "amplitude": 1.0}
                   for n in meta["notes"]]
            todo.append((set_name, wav, ref))
    with ThreadPoolExecutor(jobs) as pool:
        acts = list(pool.map(lambda t: prog.activations(t[1]), todo))
    return [(s, a, ref) for (s, _, ref), a in zip(todo, acts)]


def notes_at(prog, clips, note_offset, onset_offset, jobs):
    """The program's notes of every clip with these offsets."""
    sig = OffsetSigmoid()

    def one(clip):
        _, a, _ = clip
        shifted = pipeline.Activations(sig(a.note, note_offset), sig(a.onset, onset_offset), a.contour, a.samples)
        return prog.transcribe_activations(shifted)[0]

    with ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(one, clips))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default=os.path.join(CKPT_DIR, "final.pt"))
    ap.add_argument("--cli", help="lirra-transcribe (default: $LIRRA_TRANSCRIBE or build/bin/lirra-transcribe)")
    ap.add_argument("--data", default=DATA_DIR)
    ap.add_argument("--threads", type=int, default=4, help="program runs at once")
    ap.add_argument("--split-onset", action="store_true", help="as export.py --split-onset")
    ap.add_argument("--int8", action="store_true", help="as export.py --int8 (ranges from DATA/dev)")
    ap.add_argument("--floor", default="",
                    help="SET=F1,...: only offsets whose dev note F1 reaches these figures on those sets "
                         "(e.g. the built-in model's own dev figures, so that nothing it does well gets worse)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="lirra-calibrate-") as d:
        model = os.path.join(d, "logits.onnx")
        export_logits(args.checkpoint, model, args.split_onset, os.path.join(args.data, "dev") if args.int8 else None)
        prog = pipeline.Program(args.cli, model=model)
        clips = clip_logits(prog, args.data, evaluate.SETS, args.threads)
    if not clips:
        sys.exit(f"no development clips in {args.data}/dev: run make_data.py --only dev")
    results = []
    for bn in GRID_NOTE:
        for bo in GRID_ONSET:
            per_set = {}
            for (set_name, _, ref), est in zip(clips, notes_at(prog, clips, bn, bo, args.threads)):
                per_set.setdefault(set_name, []).append(evaluate.note_f1(ref, est))
            means = {k: float(np.mean(v)) for k, v in per_set.items()}
            score = float(np.mean(list(means.values())))
            results.append({"note_offset": bn, "onset_offset": bo, "score": score, "sets": means})
            print(f"note {bn:+.1f} onset {bo:+.1f}: mean note F1 {score:.4f} "
                  + " ".join(f"{k} {v:.3f}" for k, v in means.items()), flush=True)
    floors = {k: float(v) for k, v in (t.split("=") for t in args.floor.split(",") if t)}
    allowed = [r for r in results if all(r["sets"].get(k, 0.0) >= v for k, v in floors.items())]
    if floors and not allowed:
        print(f"no offsets reach the floors {floors}: choosing among all of them", flush=True)
    best = max(allowed or results, key=lambda r: (r["score"], -abs(r["note_offset"]) - abs(r["onset_offset"])))
    out = os.path.splitext(args.checkpoint)[0] + ".calibration.json"
    with open(out, "w") as f:
        json.dump({"note_offset": best["note_offset"], "onset_offset": best["onset_offset"],
                   "dev_score": best["score"], "dev_sets": best["sets"], "floors": floors,
                   "floors_met": bool(allowed) if floors else None, "grid": results}, f, indent=1)
    print(f"best: note {best['note_offset']:+.1f} onset {best['onset_offset']:+.1f} "
          f"(mean dev note F1 {best['score']:.4f}); wrote {out}")


if __name__ == "__main__":
    main()
