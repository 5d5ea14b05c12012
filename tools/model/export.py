"""Exports a trained checkpoint to the ONNX interface the program expects and
checks the file.

    python3 export.py [--checkpoint checkpoints/final.pt] [--out export/transcription.onnx]
    python3 export.py --check-only export/transcription.onnx

The check loads the file in ONNX Runtime (the Python package of the same
version the program links), verifies names, shapes, IR version and opset,
runs it on random input and compares it with the PyTorch model.
"""

import argparse
import io
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import (CONTOUR_BINS, EXPORT_DIR, FRAMES, INPUT_NAME, NOTE_BINS, OUT_CONTOUR,  # noqa: E402
                    OUT_NOTE, OUT_ONSET, WINDOW, CKPT_DIR, to_numpy, to_torch)

OPSET = 15
MAX_BYTES = 2 * 1024 * 1024


def load_checkpoint(path):
    from common import quiet_torch_import
    torch = quiet_torch_import()
    from model import TranscriptionNet

    ck = torch.load(path, map_location="cpu")
    net = TranscriptionNet(**ck.get("config", {}))
    net.load_state_dict(ck["model"])
    cal = os.path.splitext(path)[0] + ".calibration.json"
    if os.path.exists(cal):
        import json

        with open(cal) as f:
            c = json.load(f)
        net.note_offset, net.onset_offset = float(c["note_offset"]), float(c["onset_offset"])
        ck["calibration"] = c
    net.eval()
    return net, ck


def fold_batchnorm(net):
    """Folds every BatchNorm into the convolution before it (inference only)."""
    from common import quiet_torch_import
    torch = quiet_torch_import()
    from model import ConvBN

    for m in net.modules():
        if isinstance(m, ConvBN) and isinstance(m.bn, torch.nn.BatchNorm2d):
            conv, bn = m.conv, m.bn
            scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
            w = conv.weight * scale.reshape(-1, 1, 1, 1)
            b = bn.bias - bn.running_mean * scale
            if conv.bias is not None:
                b = b + conv.bias * scale
            conv.weight = torch.nn.Parameter(w.detach())
            conv.bias = torch.nn.Parameter(b.detach())
            m.bn = torch.nn.Identity()
    return net


def export(net, out_path):
    import onnx
    from common import quiet_torch_import
    torch = quiet_torch_import()

    net = fold_batchnorm(net).eval()
    dummy = torch.zeros(1, WINDOW, 1)
    buf = io.BytesIO()
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tracer's notes on constant shapes and folded slices
        torch.onnx.export(
            net, dummy, buf, opset_version=OPSET, do_constant_folding=True,
            input_names=[INPUT_NAME], output_names=[OUT_CONTOUR, OUT_NOTE, OUT_ONSET],
            dynamic_axes={INPUT_NAME: {0: "batch"}, OUT_CONTOUR: {0: "batch"},
                          OUT_NOTE: {0: "batch"}, OUT_ONSET: {0: "batch"}})
    m = onnx.load_from_string(buf.getvalue())
    m.ir_version = 8
    m.producer_name = "quorvel-lirra-model-tools"
    m.doc_string = "Quorvel Lirra transcription model (trained on synthesised audio)"
    onnx.checker.check_model(m)
    data = m.SerializeToString()
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out_path)
    return len(data)


def check(path, net=None, threads=2, runs=5):
    """Interface check; returns a dict of facts. Raises AssertionError on a mismatch."""
    import onnx

    try:
        import onnxruntime as ort
    except ImportError:
        sys.exit("the interface check needs ONNX Runtime for Python: pip install onnxruntime==1.27.0")

    size = os.path.getsize(path)
    m = onnx.load(path)
    assert m.ir_version == 8, f"IR version {m.ir_version}, want 8"
    opsets = {o.domain or "ai.onnx": o.version for o in m.opset_import}
    assert opsets.get("ai.onnx", 0) <= 17, f"opset {opsets}"
    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.inter_op_num_threads = 1
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_EXTENDED
    with open(path, "rb") as f:
        sess = ort.InferenceSession(f.read(), so, providers=["CPUExecutionProvider"])
    ins = sess.get_inputs()
    assert [i.name for i in ins] == [INPUT_NAME], [i.name for i in ins]
    assert ins[0].type == "tensor(float)"
    assert ins[0].shape[1:] == [WINDOW, 1] and not isinstance(ins[0].shape[0], int), ins[0].shape
    outs = {o.name: o for o in sess.get_outputs()}
    want = {OUT_CONTOUR: CONTOUR_BINS, OUT_NOTE: NOTE_BINS, OUT_ONSET: NOTE_BINS}
    assert set(outs) == set(want), list(outs)
    for name, bins in want.items():
        assert outs[name].type == "tensor(float)"
        assert outs[name].shape[1:] == [FRAMES, bins], (name, outs[name].shape)

    rng = np.random.default_rng(1)
    x = np.zeros((2, WINDOW, 1), dtype=np.float32)
    x[0, :, 0] = rng.standard_normal(WINDOW).astype(np.float32) * 0.1
    t = np.arange(WINDOW) / 22050.0
    x[1, :, 0] = (0.3 * np.sin(2 * np.pi * 440 * t) * (t > 0.5)).astype(np.float32)
    res = sess.run([OUT_CONTOUR, OUT_NOTE, OUT_ONSET], {INPUT_NAME: x})
    for name, r in zip([OUT_CONTOUR, OUT_NOTE, OUT_ONSET], res):
        assert r.shape == (2, FRAMES, want[name]), (name, r.shape)
        assert r.dtype == np.float32
        assert np.all(np.isfinite(r)) and r.min() >= 0.0 and r.max() <= 1.0, name
    # silence must stay silent
    zero = sess.run([OUT_NOTE, OUT_ONSET], {INPUT_NAME: np.zeros((1, WINDOW, 1), np.float32)})
    facts = {"bytes": size, "opsets": opsets, "silence_note_max": float(zero[0].max()),
             "silence_onset_max": float(zero[1].max())}
    if net is not None:
        from common import quiet_torch_import
        torch = quiet_torch_import()

        with torch.no_grad():
            ref = [to_numpy(a) for a in net(to_torch(x))]
        diff = max(float(np.abs(a - b).max()) for a, b in zip(ref, res))
        facts["max_abs_diff_vs_torch"] = diff
        assert diff < 1e-3, f"ONNX and PyTorch differ by {diff}"
    one = x[:1]
    sess.run(None, {INPUT_NAME: one})
    t0 = time.perf_counter()
    for _ in range(runs):
        sess.run(None, {INPUT_NAME: one})
    facts["ms_per_window"] = (time.perf_counter() - t0) / runs * 1000
    # a window covers 36164 new samples at 22050 Hz
    facts["x_real_time_model_only"] = 36164 / 22050 / (facts["ms_per_window"] / 1000)
    return facts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default=os.path.join(CKPT_DIR, "final.pt"))
    ap.add_argument("--out", default=os.path.join(EXPORT_DIR, "transcription.onnx"))
    ap.add_argument("--check-only", metavar="ONNX")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    if args.check_only:
        facts = check(args.check_only, threads=args.threads)
    else:
        net, ck = load_checkpoint(args.checkpoint)
        n = export(net, args.out)
        net, _ = load_checkpoint(args.checkpoint)
        facts = check(args.out, net=net, threads=args.threads)
        here = os.path.dirname(os.path.abspath(__file__))
        train_args = {k: (os.path.relpath(v, here) if isinstance(v, str) and os.path.isabs(v) else v)
                      for k, v in (ck.get("args") or {}).items()}
        card = {"file": os.path.basename(args.out), "bytes": n, "steps": ck.get("step"),
                "train_args": train_args, "validation": (ck.get("validation") or [None])[-1],
                "note_logit_offset": net.note_offset, "onset_logit_offset": net.onset_offset,
                "max_abs_diff_vs_torch": facts.get("max_abs_diff_vs_torch")}
        summary = os.path.splitext(args.checkpoint)[0] + ".summary.json"
        if os.path.exists(summary):
            import json as _json

            with open(summary) as f:
                card["training"] = _json.load(f)
        import json as _json

        with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
            _json.dump(card, f, indent=1)
            f.write("\n")
        print(f"exported {args.out} ({n} bytes) from {args.checkpoint} (step {ck.get('step')}, "
              f"logit offsets note {net.note_offset:+.2f} onset {net.onset_offset:+.2f})")
    for k, v in facts.items():
        print(f"  {k}: {v}")
    if facts["bytes"] > MAX_BYTES:
        sys.exit(f"model file too large: {facts['bytes']} bytes > {MAX_BYTES}")
    print("interface check passed")


if __name__ == "__main__":
    main()
