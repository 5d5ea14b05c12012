#!/usr/bin/python3
"""Writes the small ONNX models that the inference tests run.

position.onnx: every output value is a sample of the model's input window, so
a test that feeds samples whose values encode their index can check window
offsets, kept frames, row placement and which output lands in which matrix:
  note[k][c]    =  window[256k + c]
  onset[k][c]   = -window[256k + c]
  contour[k][c] =  window[256k + c] + 0.5
(window samples past the end read as 0). Integers below 2^24 and their halves
are exact in float32.

short_frames.onnx: like position.onnx but with 100 frames per output.
wrong_bins.onnx: like position.onnx but the note output has 80 bins.

Run with Debian's /usr/bin/python3 (python3-onnx); the files are committed.
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
WINDOW = 43844
INPUT = "serving_default_input_2:0"
CONTOUR, NOTE, ONSET = ("StatefulPartitionedCall:0", "StatefulPartitionedCall:1",
                        "StatefulPartitionedCall:2")


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


def position_model(frames=172, note_bins=88, contour_bins=264):
    # Gather window[256k + c] for k < frames, c < contour_bins from the
    # zero-padded window.
    padded = 256 * (frames - 1) + contour_bins
    pad_end = max(0, padded - WINDOW)
    nodes = [
        const("axes2", np.array([2], np.int64)),
        helper.make_node("Squeeze", [INPUT, "axes2"], ["x"]),
        const("pads", np.array([0, 0, 0, pad_end], np.int64)),
        helper.make_node("Pad", ["x", "pads"], ["xp"], mode="constant"),
        const("zero", np.array(0, np.int64)),
        const("one", np.array(1, np.int64)),
        const("nframes", np.array(frames, np.int64)),
        const("nbins", np.array(contour_bins, np.int64)),
        const("hop", np.array(256, np.int64)),
        helper.make_node("Range", ["zero", "nframes", "one"], ["k"]),
        helper.make_node("Mul", ["k", "hop"], ["k256"]),
        const("axes1", np.array([1], np.int64)),
        helper.make_node("Unsqueeze", ["k256", "axes1"], ["kcol"]),
        helper.make_node("Range", ["zero", "nbins", "one"], ["c"]),
        helper.make_node("Add", ["kcol", "c"], ["idx"]),
        helper.make_node("Gather", ["xp", "idx"], ["g"], axis=1),
        const("half", np.array(0.5, np.float32)),
        helper.make_node("Add", ["g", "half"], [CONTOUR]),
        const("s0", np.array([0], np.int64)),
        const("s1", np.array([note_bins], np.int64)),
        helper.make_node("Slice", ["g", "s0", "s1", "axes2"], [NOTE]),
        const("s2", np.array([88], np.int64)),
        helper.make_node("Slice", ["g", "s0", "s2", "axes2"], ["g88"]),
        helper.make_node("Neg", ["g88"], [ONSET]),
    ]
    graph = helper.make_graph(
        nodes, "position",
        [helper.make_tensor_value_info(INPUT, TensorProto.FLOAT, ["batch", WINDOW, 1])],
        [helper.make_tensor_value_info(CONTOUR, TensorProto.FLOAT, ["batch", frames, contour_bins]),
         helper.make_tensor_value_info(NOTE, TensorProto.FLOAT, ["batch", frames, note_bins]),
         helper.make_tensor_value_info(ONSET, TensorProto.FLOAT, ["batch", frames, 88])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)],
                              producer_name="make_test_models")
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    return model


def main():
    for name, model in [("position.onnx", position_model()),
                        ("short_frames.onnx", position_model(frames=100)),
                        ("wrong_bins.onnx", position_model(note_bins=80))]:
        path = os.path.join(HERE, name)
        with open(path + ".tmp", "wb") as f:
            f.write(model.SerializeToString())
        os.replace(path + ".tmp", path)
        print(name, os.path.getsize(path), "bytes")


if __name__ == "__main__":
    main()
