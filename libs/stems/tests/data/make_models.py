"""Writes the small separation models that the stems tests run.

Run with Debian's Python (python3-onnx): /usr/bin/python3 make_models.py

Every model takes "mix", float32 [1, 2, 343980]. The position models answer
with values that name the stem, the channel and the sample:

    stems[0, s, ch, j] = mix[0, ch, j] + j + 1000000 * (2 * s + ch + 1)

All terms are integers below 2^24 for integer input, so every value is exact in
float32 and the tests can compare the overlap-add result bit for bit. The
constants are built inside the graph (Range, Cast, Add), so the files stay
small.

Bag models: model m answers the constant 2^(8 m + 2 s + ch) for stem s and
channel ch (powers of two keep the weighted mean exact).
"""
import os
import random

import onnx
from onnx import TensorProto, helper

SEG = 343980
HERE = os.path.dirname(os.path.abspath(__file__))
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


def i64(name, values, dims=None):
    return helper.make_tensor(name, INT64, [len(values)] if dims is None else dims, values)


def mix_input():
    return helper.make_tensor_value_info("mix", FLOAT, [1, 2, SEG])


def position_nodes(stems, out):
    """Nodes and initialisers computing the position encoding into `out`."""
    code = [1000000.0 * (2 * s + ch + 1) for s in range(stems) for ch in range(2)]
    inits = [
        helper.make_tensor("zero", INT64, [], [0]),
        helper.make_tensor("seg", INT64, [], [SEG]),
        helper.make_tensor("one", INT64, [], [1]),
        i64("mix_shape", [1, 1, 2, SEG]),
        helper.make_tensor("code", FLOAT, [1, stems, 2, 1], code),
    ]
    nodes = [
        helper.make_node("Range", ["zero", "seg", "one"], ["pos_i"]),
        helper.make_node("Cast", ["pos_i"], ["pos"], to=FLOAT),
        helper.make_node("Reshape", ["mix", "mix_shape"], ["mix4"]),
        helper.make_node("Add", ["mix4", "pos"], ["mixpos"]),
        helper.make_node("Add", ["mixpos", "code"], [out]),
    ]
    return nodes, inits


def save(name, nodes, inits, outputs):
    graph = helper.make_graph(nodes, name, [mix_input()], outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)],
                              producer_name="lirra-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))


def position_model(name, stems, out_name="stems", dims=None):
    nodes, inits = position_nodes(stems, out_name)
    if dims is not None and any(isinstance(d, str) for d in dims):
        # Hide the stem count from shape inference and constant folding: the
        # code tensor's shape is computed from the input (plus 0 x max(mix)).
        for t in inits:
            if t.name == "code":
                t.name = "code_flat"
                t.dims[:] = [stems * 2]
        inits += [helper.make_tensor("code_shape_f", FLOAT, [4], [1.0, stems, 2.0, 1.0]),
                  helper.make_tensor("zero_f", FLOAT, [], [0.0])]
        nodes[-1:-1] = [
            helper.make_node("ReduceMax", ["mix"], ["mix_max"], keepdims=0),
            helper.make_node("Mul", ["mix_max", "zero_f"], ["nothing"]),
            helper.make_node("Add", ["code_shape_f", "nothing"], ["code_shape_d"]),
            helper.make_node("Ceil", ["code_shape_d"], ["code_shape_c"]),
            helper.make_node("Cast", ["code_shape_c"], ["code_shape"], to=INT64),
            helper.make_node("Reshape", ["code_flat", "code_shape"], ["code"]),
        ]
    dims = dims if dims is not None else [1, stems, 2, SEG]
    save(name, nodes, inits, [helper.make_tensor_value_info(out_name, FLOAT, dims)])


def generated_weights(name, shape, offset):
    """Nodes filling a float tensor `name` of `shape` with 0.05 sin(k + offset)."""
    count = 1
    for d in shape:
        count *= d
    p = name + "_"
    inits = [helper.make_tensor(p + "start", FLOAT, [], [float(offset)]),
             helper.make_tensor(p + "limit", FLOAT, [], [float(offset + count)]),
             helper.make_tensor(p + "delta", FLOAT, [], [1.0]),
             helper.make_tensor(p + "scale", FLOAT, [], [0.05]),
             i64(p + "shape", shape)]
    nodes = [helper.make_node("Range", [p + "start", p + "limit", p + "delta"], [p + "k"]),
             helper.make_node("Sin", [p + "k"], [p + "sin"]),
             helper.make_node("Mul", [p + "sin", p + "scale"], [p + "flat"]),
             helper.make_node("Reshape", [p + "flat", p + "shape"], [name])]
    return nodes, inits


def compute_model():
    """The six-stem position model plus the work of a real separation network.

    A strided convolution to 128 channels at 1/8 of the sample rate and eight
    128-channel convolutions (about 100 GFLOP per segment, the order of a real
    separation network's cost) whose result is multiplied by 0 and added to the
    position values, so the output is exactly that of "six_stems". Only the
    separation benchmark uses it, to weigh the library's own work against
    model runs of a realistic cost. The weights are computed inside the graph.
    """
    width, layers = 128, 8
    nodes, inits = position_nodes(6, "positions")
    n, i = generated_weights("w_in", [width, 2, 16], 0)
    nodes += n
    inits += i
    nodes.append(helper.make_node("Conv", ["mix", "w_in"], ["h0"], strides=[8]))
    h = "h0"
    for layer in range(layers):
        w = "w_%d" % layer
        n, i = generated_weights(w, [width, width, 9], 200000 * (layer + 1))
        nodes += n
        inits += i
        nodes.append(helper.make_node("Conv", [h, w], [h + "c"], pads=[4, 4]))
        nodes.append(helper.make_node("Relu", [h + "c"], ["h%d" % (layer + 1)]))
        h = "h%d" % (layer + 1)
    inits.append(helper.make_tensor("nought", FLOAT, [], [0.0]))
    nodes += [helper.make_node("ReduceSum", [h], ["work"], keepdims=1),
              helper.make_node("Mul", ["work", "nought"], ["no_change"]),
              helper.make_node("Add", ["positions", "no_change"], ["stems"])]
    save("six_stems_compute", nodes, inits,
         [helper.make_tensor_value_info("stems", FLOAT, [1, 6, 2, SEG])])


def main():
    position_model("four_stems", 4)
    position_model("six_stems", 6)
    position_model("five_stems", 5)
    position_model("symbolic_stems", 4, dims=[1, "stem_count", 2, SEG])
    position_model("other_output_name", 4, out_name="separated")

    # "stems" holds too few values: [1, 4, 2, 1000].
    nodes, inits = position_nodes(4, "full")
    inits += [i64("starts", [0]), i64("ends", [1000]), i64("axes", [3])]
    nodes.append(helper.make_node("Slice", ["full", "starts", "ends", "axes"], ["stems"]))
    save("short_stems", nodes, inits, [helper.make_tensor_value_info("stems", FLOAT, [1, 4, 2, 1000])])

    # "stems" of rank 1.
    nodes, inits = position_nodes(4, "full")
    inits.append(i64("flat", [-1]))
    nodes.append(helper.make_node("Reshape", ["full", "flat"], ["stems"]))
    save("rank1_stems", nodes, inits, [helper.make_tensor_value_info("stems", FLOAT, [4 * 2 * SEG])])

    # "stems" that is a sequence, not a tensor.
    nodes, inits = position_nodes(4, "full")
    nodes.append(helper.make_node("SequenceConstruct", ["full"], ["stems"]))
    save("sequence_stems", nodes, inits,
         [helper.make_tensor_sequence_value_info("stems", FLOAT, [1, 4, 2, SEG])])

    # A bag of four constant models.
    for m in range(4):
        values = [float(2 ** (8 * m + 2 * s + ch)) for s in range(4) for ch in range(2)]
        inits = [helper.make_tensor("value", FLOAT, [1, 4, 2, 1], values),
                 i64("shape", [1, 4, 2, SEG])]
        nodes = [helper.make_node("Expand", ["value", "shape"], ["stems"])]
        save("bag_%d" % m, nodes, inits, [helper.make_tensor_value_info("stems", FLOAT, [1, 4, 2, SEG])])

    compute_model()

    # Not a model at all.
    rng = random.Random(20240611)
    with open(os.path.join(HERE, "random_bytes.onnx"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(4096)))


if __name__ == "__main__":
    main()
