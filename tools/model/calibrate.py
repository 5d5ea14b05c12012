"""Chooses two output offsets (added to the note and onset logits before their
sigmoids) so that the program's fixed thresholds (note 0.3, onset peaks 0.5)
suit the trained network. Searched on the development sets only (training-side
pieces, a training sound font: make_data.py --only dev), never on the held-out
sets.

    python3 calibrate.py [--checkpoint checkpoints/final.pt]

Writes checkpoints/<name>.calibration.json, which export.py applies.
"""

import argparse
import glob
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import CKPT_DIR, DATA_DIR, LEAD_ZEROS, WINDOW, WINDOW_HOP, quiet_torch_import, read_wav_mono, to_numpy, to_torch  # noqa: E402
import evaluate  # noqa: E402
import pipeline  # noqa: E402

torch = quiet_torch_import()

GRID_NOTE = (-3.0, -2.5, -2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0)
GRID_ONSET = (-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0)


def logits_for(net, x):
    """The host's windowing, returning stitched logits (note, onset) before the sigmoid."""
    n = len(x)
    w_count = math.ceil((n + LEAD_ZEROS) / WINDOW_HOP)
    padded = np.concatenate([np.zeros(LEAD_ZEROS, np.float32), x, np.zeros(WINDOW, np.float32)])
    wins = np.stack([padded[w * WINDOW_HOP: w * WINDOW_HOP + WINDOW] for w in range(w_count)])
    with torch.no_grad():
        _, nl, ol = net.features(net.front(to_torch(wins).unsqueeze(-1)))
    nl, ol = to_numpy(nl)[:, 15:157], to_numpy(ol)[:, 15:157]
    rows = n * 86 // 22050
    return nl.reshape(-1, 88)[:rows], ol.reshape(-1, 88)[:rows]


def sigmoid(z):
    return (1.0 / (1.0 + np.exp(-z))).astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default=os.path.join(CKPT_DIR, "final.pt"))
    ap.add_argument("--data", default=DATA_DIR)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--floor", default="",
                    help="SET=F1,...: only offsets whose dev note F1 reaches these figures on those sets "
                         "(e.g. the built-in model's own dev figures, so that nothing it does well gets worse)")
    args = ap.parse_args()
    import export as ex

    torch.set_num_threads(args.threads)
    net, _ = ex.load_checkpoint(args.checkpoint)
    clips = []
    for set_name in evaluate.SETS:
        for wav in sorted(glob.glob(os.path.join(args.data, "dev", set_name, "*.wav"))):
            with open(os.path.splitext(wav)[0] + ".json") as f:
                meta = json.load(f)
            x, _ = read_wav_mono(wav)
            nl, ol = logits_for(net, x)
            ref = [{"start": n["start"], "end": n["end"], "pitch": n["pitch"], "amplitude": 1.0}
                   for n in meta["notes"]]
            clips.append((set_name, nl, ol, ref, meta["seconds"]))
    if not clips:
        sys.exit(f"no development clips in {args.data}/dev: run make_data.py --only dev")
    results = []
    for bn in GRID_NOTE:
        for bo in GRID_ONSET:
            per_set = {}
            for set_name, nl, ol, ref, secs in clips:
                est = pipeline.create_notes(sigmoid(nl + bn), sigmoid(ol + bo))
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
