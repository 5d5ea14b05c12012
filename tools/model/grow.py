"""Grows an exported network into a larger one that starts out computing the
same function, so that training on new material starts from what the smaller
network already knows.

    python3 grow.py [--onnx ../../libs/amt/model/transcription.onnx] [--width 48] [--onset-width 24]
                    [--dilations 1,2,4,8,1,2] [--out checkpoints/grown.pt]

The exported convolutions (BatchNorm already folded in) are copied into the
first channels of the larger layers. New channels read the old ones through
small random weights, and nothing old reads them yet (zero weights), so the
old outputs are unchanged; extra residual blocks start with a near-zero scale.
The BatchNorm layers become fixed per-channel scales and shifts
(frozen_bn), so the copied function survives the switch to training mode. The
logit offsets of the export are not copied: calibrate.py chooses new ones.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import CKPT_DIR, quiet_torch_import, to_numpy, to_torch  # noqa: E402

torch = quiet_torch_import()

HERE = os.path.dirname(os.path.abspath(__file__))


def onnx_weights(path):
    import onnx
    from onnx import numpy_helper

    m = onnx.load(path)
    return {i.name: np.array(numpy_helper.to_array(i), dtype=np.float32) for i in m.graph.initializer}


def grow(weights, config, seed=3, scale=0.02):
    from model import ConvBN, TranscriptionNet

    rng = np.random.default_rng(seed)
    net = TranscriptionNet(**config)
    old_cb = weights["b0.conv.weight"].shape[0]
    cb = config["cb"]
    state = net.state_dict()

    def place(name, old, in_map=None):
        new_shape = tuple(state[name].shape)
        if old.shape == new_shape and in_map is None:
            state[name] = to_torch(old)
            return
        w = (rng.standard_normal(new_shape) * scale).astype(np.float32)
        if w.ndim == 4:
            o_out, o_in = old.shape[:2]
            w[:o_out, :] = 0.0                     # old outputs read old inputs only
            idx = in_map if in_map is not None else list(range(o_in))
            for j_old, j_new in enumerate(idx):
                w[:o_out, j_new] = old[:, j_old]
        else:                                      # bias
            w[:] = 0.0
            w[:len(old)] = old
        state[name] = to_torch(w)

    conv_bn = [n for n, m in net.named_modules() if isinstance(m, ConvBN)]
    for name in conv_bn:
        w_key, b_key = f"{name}.conv.weight", f"{name}.conv.bias"
        bn = f"{name}.bn"
        n_out = state[f"{bn}.weight"].shape[0]
        if w_key in weights:
            in_map = None
            if name == "onset_body":               # inputs: trunk channels, then the note probabilities
                in_map = list(range(old_cb)) + [cb]
            place(w_key, weights[w_key], in_map)
            bias = np.zeros(n_out, np.float32)
            bias[:len(weights[b_key])] = weights[b_key]
            gamma = np.ones(n_out, np.float32)
        else:                                      # an extra residual block: starts nearly silent
            bias = np.zeros(n_out, np.float32)
            gamma = np.full(n_out, 1e-3, np.float32)
        eps = net.get_submodule(bn).eps
        state[f"{bn}.weight"] = to_torch(gamma)
        state[f"{bn}.bias"] = to_torch(bias)
        state[f"{bn}.running_mean"] = to_torch(np.zeros(n_out, np.float32))
        state[f"{bn}.running_var"] = to_torch(np.full(n_out, 1.0 - eps, np.float32))
    for head in ("contour_head", "note_head", "onset_head"):
        old_w = weights[f"{head}.weight"]
        new_shape = tuple(state[f"{head}.weight"].shape)
        w = np.zeros(new_shape, np.float32)
        w[:, :old_w.shape[1]] = old_w              # new channels are not read yet
        state[f"{head}.weight"] = to_torch(w)
        state[f"{head}.bias"] = to_torch(weights[f"{head}.bias"])
    net.load_state_dict(state)
    return net


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--onnx", default=os.path.join(HERE, "..", "..", "libs", "amt", "model", "transcription.onnx"))
    ap.add_argument("--width", type=int, default=48)
    ap.add_argument("--onset-width", type=int, default=24)
    ap.add_argument("--dilations", default="1,2,4,8,1,2",
                    help="time dilations of the trunk's residual blocks, or TIMExPITCH (e.g. 1x12)")
    ap.add_argument("--onset-dilations", default="", help="residual blocks added to the onset branch")
    ap.add_argument("--out", default=os.path.join(CKPT_DIR, "grown.pt"))
    args = ap.parse_args()
    from model import parse_dilations

    weights = onnx_weights(args.onnx)
    config = {"ca": weights["a1.conv.weight"].shape[0], "cb": args.width, "co": args.onset_width,
              "dilations": parse_dilations(args.dilations), "frozen_bn": True}
    if args.onset_dilations:
        config["onset_dilations"] = parse_dilations(args.onset_dilations)
    net = grow(weights, config)
    # the grown network must compute what the export computes (before the export's logit offsets)
    import onnxruntime as ort
    from common import FRAMES, WINDOW

    net.eval()
    x = np.zeros((2, WINDOW, 1), np.float32)
    r = np.random.default_rng(5)
    x[0, :, 0] = r.standard_normal(WINDOW).astype(np.float32) * 0.1
    t = np.arange(WINDOW) / 22050.0
    x[1, :, 0] = (0.3 * np.sin(2 * np.pi * 330 * t) + 0.2 * np.sin(2 * np.pi * 523 * t)).astype(np.float32)
    with torch.no_grad():
        _, nl, ol = net.features(net.front(to_torch(x)))
    sess = ort.InferenceSession(args.onnx, providers=["CPUExecutionProvider"])
    names = [o.name for o in sess.get_outputs()]
    _, note, onset = sess.run(names, {sess.get_inputs()[0].name: x})
    ours_n = 1 / (1 + np.exp(-to_numpy(nl)))
    diffs = {}
    for off in (0.0, -0.5, -1.0, -1.5):     # the export carries an unknown note offset
        diffs[off] = float(np.abs(1 / (1 + np.exp(-(to_numpy(nl) + off))) - note).max())
    best = min(diffs, key=diffs.get)
    print(f"grown: {sum(p.numel() for p in net.parameters())} parameters, config {config}; "
          f"max note difference from the export {diffs[best]:.2e} (export note offset {best:+.1f}), "
          f"shapes {ours_n.shape} / {note.shape}")
    if diffs[best] > 5e-3:
        sys.exit("the grown network does not match the export")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    torch.save({"model": net.state_dict(), "config": config, "step": 0, "source": os.path.basename(args.onnx)},
               args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
