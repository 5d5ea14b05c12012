"""Compares checkpoints on the same validation windows (training-side clips
held back from the updates; see train.py), e.g. a grown network before and
after training on.

    python3 validate.py checkpoints/grown.pt checkpoints/band.pt [--windows 192]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import DATA_DIR, quiet_torch_import  # noqa: E402

torch = quiet_torch_import()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--data", default=DATA_DIR)
    ap.add_argument("--windows", type=int, default=192)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    import export as ex
    import train

    torch.set_num_threads(args.threads)
    _, val = train.split_validation(train.load_clips(args.data))
    print(f"{len(val)} validation clips, {args.windows} windows")
    for path in args.checkpoints:
        net, ck = ex.load_checkpoint(path)
        net.note_offset = net.onset_offset = 0.0   # the raw network, as during training
        v = train.evaluate_val(net, val, windows=args.windows)
        print(f"{os.path.basename(path)} (step {ck.get('step', 0)}): loss {v['val_loss']:.4f} "
              f"frame F1 {v['frame_f1']:.3f} onset F1 {v['onset_f1']:.3f}", flush=True)


if __name__ == "__main__":
    main()
