#!/usr/bin/env python3
"""Tiny ONNX models for the face-swap tests, written to the folder given.

embedding.onnx      "input.1" [1,3,112,112] -> a fixed 4-value embedding
swapper.onnx        "target" [1,3,128,128], "source" [1,3] -> the target,
                    with the 4 x 3 latent matrix "buff2fs"
swapper_neg1to1.onnx  the same, output 2 * target - 1 (a -1...1 model)
swapper_invert.onnx   the same, output 1 - target (inverted colours)
swapper_one_input.onnx  only "target"
swapper_no_inputs.onnx  a constant output, no inputs
swapper_no_matrix.onnx  without "buff2fs"
swapper_bad_matrix.onnx "buff2fs" of 5 values (not a multiple of 4)
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

EMBEDDING = [3.0, 0.0, 4.0, 0.0]  # unit length after normalising: 0.6, 0, 0.8, 0
PIXELS = 3 * 128 * 128
MATRIX = [1.0, 0.0, 0.0,
          0.0, 1.0, 0.0,
          0.0, 0.0, 1.0,
          0.5, 0.5, 0.5]  # D = 4 rows of C = 3


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, path)


def embedding(path):
    nodes = [
        helper.make_node("GlobalAveragePool", ["input.1"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["flat"]),
        helper.make_node("MatMul", ["flat", "weights"], ["weighted"]),
        helper.make_node("Add", ["weighted", "bias"], ["embedding"]),
    ]
    inits = [
        helper.make_tensor("weights", TensorProto.FLOAT, [3, 4], [0.0] * 12),
        helper.make_tensor("bias", TensorProto.FLOAT, [1, 4], EMBEDDING),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 4])], inits)
    save(graph, path)


def swapper(path, scale=1.0, shift=0.0, inputs=("target", "source"), matrix=MATRIX):
    target = helper.make_tensor_value_info("target", TensorProto.FLOAT, [1, 3, 128, 128])
    source = helper.make_tensor_value_info("source", TensorProto.FLOAT, [1, 3])
    inits = [
        helper.make_tensor("scale", TensorProto.FLOAT, [1], [scale]),
        helper.make_tensor("shift", TensorProto.FLOAT, [1], [shift]),
    ]
    nodes = [
        helper.make_node("Mul", ["target", "scale"], ["scaled"]),
        helper.make_node("Add", ["scaled", "shift"], ["output"]),
    ]
    declared = [target]
    if "source" in inputs:
        # The latent reaches the output with weight 0, so the model uses it.
        declared.append(source)
        inits.append(helper.make_tensor("mix", TensorProto.FLOAT, [3, PIXELS], [0.0] * (3 * PIXELS)))
        nodes = [
            helper.make_node("MatMul", ["source", "mix"], ["mixed"]),
            helper.make_node("Reshape", ["mixed", "shape"], ["mixed4"]),
            helper.make_node("Mul", ["target", "scale"], ["scaled"]),
            helper.make_node("Add", ["scaled", "shift"], ["shifted"]),
            helper.make_node("Add", ["shifted", "mixed4"], ["output"]),
        ]
        inits.append(helper.make_tensor("shape", TensorProto.INT64, [4], [1, 3, 128, 128]))
    if matrix is not None:
        inits.append(helper.make_tensor("buff2fs", TensorProto.FLOAT, [len(matrix) // 3 or 1, 3]
                                        if len(matrix) % 3 == 0 else [len(matrix)], matrix))
    graph = helper.make_graph(
        nodes, "swapper", declared,
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, 128, 128])], inits)
    save(graph, path)


def no_inputs(path):
    nodes = [helper.make_node("Constant", [], ["output"],
                              value=helper.make_tensor("c", TensorProto.FLOAT, [1, 3, 128, 128],
                                                       [0.5] * (3 * 128 * 128)))]
    graph = helper.make_graph(
        nodes, "swapper", [],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, 128, 128])],
        [helper.make_tensor("buff2fs", TensorProto.FLOAT, [4, 3], MATRIX)])
    save(graph, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    swapper(os.path.join(out, "swapper.onnx"))
    swapper(os.path.join(out, "swapper_neg1to1.onnx"), scale=2.0, shift=-1.0)
    swapper(os.path.join(out, "swapper_invert.onnx"), scale=-1.0, shift=1.0)
    swapper(os.path.join(out, "swapper_one_input.onnx"), inputs=("target",))
    no_inputs(os.path.join(out, "swapper_no_inputs.onnx"))
    swapper(os.path.join(out, "swapper_no_matrix.onnx"), matrix=None)
    swapper(os.path.join(out, "swapper_bad_matrix.onnx"), matrix=[1.0, 2.0, 3.0, 4.0, 5.0])
    # Written last: the build's stamp that the set is complete.
    embedding(os.path.join(out, "embedding.onnx"))


main()
