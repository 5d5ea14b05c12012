"""Exports a trained checkpoint to the ONNX interface the program expects and
checks the file.

    python3 export.py [--checkpoint checkpoints/final.pt] [--out export/transcription.onnx]
                      [--split-onset] [--int8]
    python3 export.py --check-only export/transcription.onnx

--split-onset: the onset branch's first convolution, which reads the trunk's
64 channels joined with the note activations, becomes two convolutions whose
sums are added (no Concat; the same outputs up to rounding).
--int8: static int8 quantisation of the trunk: every convolution between the
front end and the heads that reads more than one channel, with its ReLU, runs
on uint8 activations and per-channel int8 weights (QuantizeLinear /
DequantizeLinear pairs that ONNX Runtime turns into integer convolutions).
Activation ranges come from windows of the development clips (training-side
pieces and font: make_data.py --only dev). A convolution that reads a Concat
stays in float: the first one, over the stacked harmonics (quantised, the
contour moves by up to 0.3), and the onset branch's, over the trunk joined
with the note activations (one scale for both loses the notes); with
--split-onset the onset branch's 64-channel part is quantised.
The front end, the residual additions, the heads and the sigmoids stay in
float, and so do the model's inputs and outputs.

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

from common import (CONTOUR_BINS, DATA_DIR, EXPORT_DIR, FRAMES, INPUT_NAME, NOTE_BINS, OUT_CONTOUR,  # noqa: E402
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


def _consumers(graph, name):
    return [n for n in graph.node if name in n.input]


def _constant(graph, name):
    """The value of an initializer, also when the exporter reached it through
    Identity nodes (it shares equal tensors that way); None when not constant."""
    from onnx import numpy_helper

    inits = {i.name: i for i in graph.initializer}
    producers = {o: n for n in graph.node for o in n.output}
    while name not in inits:
        p = producers.get(name)
        if p is None or p.op_type != "Identity":
            return None
        name = p.input[0]
    return numpy_helper.to_array(inits[name])


def _drop_unused_initializers(graph):
    used = {i for n in graph.node for i in n.input}
    for old in [i for i in graph.initializer if i.name not in used]:
        graph.initializer.remove(old)


def _channels(model):
    """Channel count (dimension 1) of every tensor whose shape is inferred."""
    import onnx

    inferred = onnx.shape_inference.infer_shapes(model)
    out = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        dims = vi.type.tensor_type.shape.dim
        if len(dims) >= 2 and dims[1].HasField("dim_value"):
            out[vi.name] = dims[1].dim_value
    return out


def split_concat_convs(model):
    """Every convolution that alone reads a two-way channel Concat becomes one
    convolution per part, their sums added (the bias goes with the first part)."""
    import onnx
    from onnx import helper, numpy_helper

    g = model.graph
    channels = _channels(model)
    producers = {o: n for n in g.node for o in n.output}
    done = 0
    for conv in [n for n in g.node if n.op_type == "Conv"]:
        cat = producers.get(conv.input[0])
        if cat is None or cat.op_type != "Concat" or len(cat.input) != 2:
            continue
        if [a.i for a in cat.attribute if a.name == "axis"] != [1] or len(_consumers(g, cat.output[0])) != 1:
            continue
        first = channels.get(cat.input[0])
        if first is None:
            raise RuntimeError(f"channels of {cat.input[0]} unknown: cannot split {conv.name}")
        w = _constant(g, conv.input[1])
        if w is None:
            continue
        parts = []
        for i, (src, ws) in enumerate(((cat.input[0], w[:, :first]), (cat.input[1], w[:, first:]))):
            wname = f"{conv.name}_weight_part{i}"
            g.initializer.append(numpy_helper.from_array(np.ascontiguousarray(ws), wname))
            ins = [src, wname] + (list(conv.input[2:]) if i == 0 else [])
            parts.append(helper.make_node("Conv", ins, [f"{conv.output[0]}_part{i}"], name=f"{conv.name}_part{i}"))
            parts[-1].attribute.extend(conv.attribute)
        add = helper.make_node("Add", [p.output[0] for p in parts], [conv.output[0]], name=f"{conv.name}_sum")
        at = list(g.node).index(conv)
        for k, node in enumerate(parts + [add]):
            g.node.insert(at + k, node)
        g.node.remove(conv)
        g.node.remove(cat)
        done += 1
    _drop_unused_initializers(g)
    onnx.checker.check_model(model)
    return done


def calibration_windows(data_dir, count, seed=7):
    """`count` model windows from the clips under data_dir (all sets), spread over
    the clips and their lengths."""
    import glob

    from common import read_wav_mono

    wavs = sorted(glob.glob(os.path.join(data_dir, "*", "*.wav")))
    if not wavs:
        sys.exit(f"no clips in {data_dir}: run make_data.py --only dev")
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        x, _ = read_wav_mono(wavs[(i * len(wavs)) // count])
        start = int(rng.integers(0, max(1, len(x) - WINDOW)))
        w = np.zeros(WINDOW, np.float32)
        piece = x[start:start + WINDOW]
        w[:len(piece)] = piece
        out.append(w)
    return np.stack(out)[:, :, None]


def quantize_trunk(model, windows):
    """Static QDQ quantisation of the trunk (see the module's notes); returns the
    number of convolutions quantised."""
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper

    g = model.graph
    producers = {o: n for n in g.node for o in n.output}
    targets = []
    for conv in g.node:
        if conv.op_type != "Conv" or conv.name.startswith("/front/") or _constant(g, conv.input[1]) is None:
            continue
        dims = list(_constant(g, conv.input[1]).shape)
        src = producers.get(conv.input[0])
        if len(dims) != 4 or dims[0] < 2 or dims[1] < 2 or (src is not None and src.op_type == "Concat"):
            continue
        after = _consumers(g, conv.output[0])
        relu = after[0] if len(after) == 1 and after[0].op_type == "Relu" else None
        targets.append((conv, relu))
    # activation ranges, from the float model on the calibration windows
    watched = sorted({c.input[0] for c, _ in targets} | {(r or c).output[0] for c, r in targets})
    probe = onnx.ModelProto()
    probe.CopyFrom(model)
    have = {o.name for o in probe.graph.output}
    for name in watched:
        if name not in have:
            probe.graph.output.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, None))
    so = ort.SessionOptions()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    sess = ort.InferenceSession(probe.SerializeToString(), so, providers=["CPUExecutionProvider"])
    lo = {n: 0.0 for n in watched}
    hi = {n: 0.0 for n in watched}
    for w in windows:
        for name, v in zip(watched, sess.run(watched, {INPUT_NAME: w[None]})):
            lo[name] = min(lo[name], float(v.min()))
            hi[name] = max(hi[name], float(v.max()))

    def act_params(name):
        scale = max(hi[name] - lo[name], 1e-8) / 255.0
        zero = int(np.clip(round(-lo[name] / scale), 0, 255))
        return np.float32(scale), np.uint8(zero)

    new_inits, made, by_dq = [], {}, {}

    def qdq(name, tag):
        """The name of `name` after a QuantizeLinear / DequantizeLinear pair (one pair per tensor)."""
        if name in made:
            return made[name]
        if name in by_dq:  # already the dequantised side of a pair
            return by_dq[name]
        scale, zero = act_params(name)
        s, z = f"{name}_scale", f"{name}_zero"
        new_inits.extend([numpy_helper.from_array(np.array(scale, np.float32), s),
                          numpy_helper.from_array(np.array(zero, np.uint8), z)])
        nodes = [helper.make_node("QuantizeLinear", [name, s, z], [f"{name}_q"], name=f"{tag}_q"),
                 helper.make_node("DequantizeLinear", [f"{name}_q", s, z], [f"{name}_dq"], name=f"{tag}_dq")]
        made[name] = by_dq[f"{name}_dq"] = (f"{name}_dq", nodes, scale)
        return made[name]

    for conv, relu in targets:
        x_dq, x_nodes, x_scale = qdq(conv.input[0], conv.name + "_in")
        w = _constant(g, conv.input[1]).astype(np.float32)
        w_scale = np.maximum(np.abs(w).reshape(w.shape[0], -1).max(axis=1), 1e-12) / 127.0
        wq = np.clip(np.round(w / w_scale[:, None, None, None]), -127, 127).astype(np.int8)
        base = conv.name + "_weight"
        new_inits.extend([numpy_helper.from_array(wq, base + "_q"),
                          numpy_helper.from_array(w_scale.astype(np.float32), base + "_scale"),
                          numpy_helper.from_array(np.zeros(len(w_scale), np.int8), base + "_zero")])
        dq = [helper.make_node("DequantizeLinear", [base + "_q", base + "_scale", base + "_zero"],
                               [base + "_dq"], name=conv.name + "_w_dq", axis=0)]
        ins = [x_dq, base + "_dq"]
        if len(conv.input) > 2 and conv.input[2]:
            b = _constant(g, conv.input[2]).astype(np.float64)
            b_scale = (np.float64(x_scale) * w_scale.astype(np.float64)).astype(np.float32)
            bq = np.round(b / b_scale).astype(np.int32)
            bn = conv.name + "_bias"
            new_inits.extend([numpy_helper.from_array(bq, bn + "_q"),
                              numpy_helper.from_array(b_scale, bn + "_scale"),
                              numpy_helper.from_array(np.zeros(len(bq), np.int32), bn + "_zero")])
            dq.append(helper.make_node("DequantizeLinear", [bn + "_q", bn + "_scale", bn + "_zero"],
                                       [bn + "_dq"], name=conv.name + "_b_dq", axis=0))
            ins.append(bn + "_dq")
        del conv.input[:]
        conv.input.extend(ins)
        at = list(g.node).index(conv)
        for k, node in enumerate([n for n in x_nodes if n not in g.node] + dq):
            g.node.insert(at + k, node)
        # the output (after the ReLU when there is one) is quantised for whoever reads it
        last = relu or conv
        out = last.output[0]
        readers = _consumers(g, out)
        o_dq, o_nodes, _ = qdq(out, last.name + "_out")
        at = list(g.node).index(last) + 1
        for k, node in enumerate([n for n in o_nodes if n not in g.node]):
            g.node.insert(at + k, node)
        for r in readers:
            for i, name in enumerate(r.input):
                if name == out:
                    r.input[i] = o_dq
    g.initializer.extend(new_inits)
    _drop_unused_initializers(g)
    onnx.checker.check_model(model)
    return len(targets)


def export(net, out_path, split_onset=False, int8_windows=None, logits=False):
    """Writes the ONNX file; returns its size. int8_windows: calibration windows
    [n, WINDOW, 1] for the int8 trunk, or None for a float model. logits: the
    note and onset outputs are the logits before the offsets and sigmoids (for
    calibrate.py; not a model the program can use)."""
    import onnx
    from common import quiet_torch_import
    torch = quiet_torch_import()

    net = fold_batchnorm(net).eval()
    if logits:
        class Logits(torch.nn.Module):
            def __init__(self, inner):
                super().__init__()
                self.inner = inner

            def forward(self, x):
                contour, note, onset = self.inner.features(self.inner.front(x))
                return torch.sigmoid(contour), note, onset

        net = Logits(net).eval()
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
    if split_onset and not split_concat_convs(m):
        raise RuntimeError("no convolution reads a Concat: nothing to split")
    if int8_windows is not None:
        quantize_trunk(m, int8_windows)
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


def check(path, net=None, threads=2, runs=5, tolerance=1e-3):
    """Interface check; returns a dict of facts. Raises AssertionError on a mismatch
    (outputs further than `tolerance` from the PyTorch model's, when it is given)."""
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
        assert diff < tolerance, f"ONNX and PyTorch differ by {diff}"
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
    ap.add_argument("--split-onset", action="store_true",
                    help="split the onset branch's convolution over the trunk and the note activations")
    ap.add_argument("--int8", action="store_true", help="int8 trunk (static, per-channel weights)")
    ap.add_argument("--int8-data", default=os.path.join(DATA_DIR, "dev"),
                    help="clips whose windows set the activation ranges (training side)")
    ap.add_argument("--int8-windows", type=int, default=64)
    args = ap.parse_args()
    if args.check_only:
        facts = check(args.check_only, threads=args.threads)
    else:
        net, ck = load_checkpoint(args.checkpoint)
        windows = calibration_windows(args.int8_data, args.int8_windows) if args.int8 else None
        n = export(net, args.out, split_onset=args.split_onset, int8_windows=windows)
        net, _ = load_checkpoint(args.checkpoint)
        # an int8 trunk moves the outputs by a few hundredths; the held-out sets judge it
        facts = check(args.out, net=net, threads=args.threads, tolerance=0.1 if args.int8 else 1e-3)
        here = os.path.dirname(os.path.abspath(__file__))
        train_args = {k: (os.path.relpath(v, here) if isinstance(v, str) and os.path.isabs(v) else v)
                      for k, v in (ck.get("args") or {}).items()}
        card = {"file": os.path.basename(args.out), "bytes": n, "steps": ck.get("step"),
                "split_onset": args.split_onset, "int8": args.int8,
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
