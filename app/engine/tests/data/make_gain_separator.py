"""Writes gain_separator.onnx, the stand-in separation model of the job
engine's integration test.

It has the separation model's interface ("mix" float32 [1, 2, 343980] in,
"stems" float32 [1, 4, 2, 343980] out) and answers every stem with the mix
times a fixed gain: drums 0, bass 1, other 0, vocals 0.5. So "bass" and
"vocals" carry the song's notes, "other" is silent, and the instrumental
mix (every stem but the vocals) equals the input.

Run with Debian's Python (python3-onnx): /usr/bin/python3 make_gain_separator.py
"""
import os

import onnx
from onnx import TensorProto, helper

SEG = 343980
GAINS = [0.0, 1.0, 0.0, 0.5]
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    inits = [
        helper.make_tensor("shape4", TensorProto.INT64, [4], [1, 1, 2, SEG]),
        helper.make_tensor("gains", TensorProto.FLOAT, [1, len(GAINS), 1, 1], GAINS),
    ]
    nodes = [
        helper.make_node("Reshape", ["mix", "shape4"], ["mix4"]),
        helper.make_node("Mul", ["mix4", "gains"], ["stems"]),
    ]
    graph = helper.make_graph(
        nodes, "gain_separator",
        [helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEG])],
        [helper.make_tensor_value_info("stems", TensorProto.FLOAT, [1, len(GAINS), 2, SEG])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)],
                              producer_name="lirra-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, "gain_separator.onnx"))


if __name__ == "__main__":
    main()
