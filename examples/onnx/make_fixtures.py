#!/usr/bin/python3
"""Writes the small ONNX models in this folder, the way a framework exports them.

Run with Debian's python3 (python3-onnx, python3-numpy): /usr/bin/python3 make_fixtures.py [DIR]

encoder_layer.onnx  the layer of examples/encoder_layer.json: LayerNormalization with its scale
                    and bias (ones and zeros, as a freshly initialised model has them), Gemm with
                    weights stored transposed ([out, in], as linear layers keep them), GELU in its
                    Erf form with Constant scalars. The weights are zarn's deterministic encoder
                    weights, wq scaled by 1/8 = 1/sqrt(64): the attention scale folded into the
                    query projection, so that the one-head encoder reference computes the same values.
                    encoder_input.npy is the encoder's deterministic input ((i % 97 - 48) / 64).
mlp_block.onnx      x["batch", 64] -> LayerNormalization (scale and bias not trivial) -> Gemm with
                    bias -> GELU in its tanh form -> Gemm with bias -> residual Add, with a
                    symbolic batch dimension; mlp_x.npy is an input for batch 16 and
                    mlp_expected.npy the output numpy computes for it in float64.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17  # the first with LayerNormalization


def deterministic_matrix(rows, columns, seed):
    """zarn's EncoderWeights::deterministic, value for value in float32."""
    i = np.arange(rows * columns, dtype=np.int64)
    r = ((i * 17 + seed * 31) % 101).astype(np.float32)
    scale = np.sqrt(np.float32(50.0) * np.float32(rows), dtype=np.float32)
    return ((r - np.float32(50.0)) / scale).astype(np.float32).reshape(rows, columns)


def scalar(name, value):
    return helper.make_node("Constant", [], [name], name=name,
                            value=helper.make_tensor(name, TensorProto.FLOAT, [], [value]))


def linear(x, weight, out, bias=None):
    inputs = [x, weight] + ([bias] if bias else [])
    return helper.make_node("Gemm", inputs, [out], name=out, transB=1)


def erf_gelu(x, out):
    return [
        scalar(out + "/sqrt2", math.sqrt(2.0)),
        scalar(out + "/one", 1.0),
        scalar(out + "/half", 0.5),
        helper.make_node("Div", [x, out + "/sqrt2"], [out + "/div"], name=out + "/Div"),
        helper.make_node("Erf", [out + "/div"], [out + "/erf"], name=out + "/Erf"),
        helper.make_node("Add", [out + "/erf", out + "/one"], [out + "/add"], name=out + "/Add"),
        helper.make_node("Mul", [x, out + "/add"], [out + "/mul"], name=out + "/Mul"),
        helper.make_node("Mul", [out + "/mul", out + "/half"], [out], name=out + "/Mul_1"),
    ]


def tanh_gelu(x, out):
    c = {"three": 3.0, "cubic": 0.044715, "scale": math.sqrt(2.0 / math.pi), "one": 1.0, "half": 0.5}
    nodes = [scalar(f"{out}/{k}", v) for k, v in c.items()]
    step = lambda op, ins, name: helper.make_node(op, ins, [f"{out}/{name}"], name=f"{out}/{op}_{name}")
    nodes += [
        step("Pow", [x, f"{out}/three"], "cube"),
        step("Mul", [f"{out}/cube", f"{out}/cubic"], "cubic_term"),
        step("Add", [x, f"{out}/cubic_term"], "inner"),
        step("Mul", [f"{out}/inner", f"{out}/scale"], "scaled"),
        step("Tanh", [f"{out}/scaled"], "tanh"),
        step("Add", [f"{out}/tanh", f"{out}/one"], "one_plus"),
        step("Mul", [x, f"{out}/half"], "half_x"),
        helper.make_node("Mul", [f"{out}/half_x", f"{out}/one_plus"], [out], name=f"{out}/Mul"),
    ]
    return nodes


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder_layer(path):
    s, h, f = 32, 64, 256
    wq, wk, wv, wo = (deterministic_matrix(h, h, seed) for seed in (1, 2, 3, 4))
    w1, w2 = deterministic_matrix(h, f, 5), deterministic_matrix(f, h, 6)
    wq = (wq / np.float32(8.0)).astype(np.float32)
    weights = {"wq": wq, "wk": wk, "wv": wv, "wo": wo, "w1": w1, "w2": w2}
    initialisers = [numpy_helper.from_array(np.ascontiguousarray(w.T), name) for name, w in weights.items()]
    for norm in ("norm1", "norm2"):
        initialisers.append(numpy_helper.from_array(np.ones(h, np.float32), norm + ".weight"))
        initialisers.append(numpy_helper.from_array(np.zeros(h, np.float32), norm + ".bias"))
    layer_norm = lambda x, out: helper.make_node("LayerNormalization", [x, out + ".weight", out + ".bias"], [out],
                                                 name=out, axis=-1, epsilon=1e-5)
    nodes = [
        layer_norm("input", "norm1"),
        linear("norm1", "wq", "q"),
        linear("norm1", "wk", "k"),
        linear("norm1", "wv", "v"),
        helper.make_node("Transpose", ["k"], ["k_transpose"], name="k_transpose", perm=[1, 0]),
        helper.make_node("MatMul", ["q", "k_transpose"], ["attention_scores"], name="attention_scores"),
        helper.make_node("Softmax", ["attention_scores"], ["attention_softmax"], name="attention_softmax", axis=-1),
        helper.make_node("MatMul", ["attention_softmax", "v"], ["attention_context"], name="attention_context"),
        linear("attention_context", "wo", "attention_projection"),
        helper.make_node("Add", ["input", "attention_projection"], ["attention_residual"], name="attention_residual"),
        layer_norm("attention_residual", "norm2"),
        linear("norm2", "w1", "ffn_up"),
        *erf_gelu("ffn_up", "ffn_gelu"),
        linear("ffn_gelu", "w2", "ffn_down"),
        helper.make_node("Add", ["attention_residual", "ffn_down"], ["ffn_residual"], name="ffn_residual"),
    ]
    graph = helper.make_graph(
        nodes, "encoder_layer",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [s, h])],
        [helper.make_tensor_value_info("ffn_residual", TensorProto.FLOAT, [s, h])],
        initialisers)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zarn fixtures"), path)
    i = np.arange(s * h)
    x = ((i % 97).astype(np.float32) - np.float32(48.0)) / np.float32(64.0)
    np.save(os.path.join(os.path.dirname(path), "encoder_input.npy"), x.astype(np.float32).reshape(s, h))


def mlp_block(folder):
    h, f, batch = 64, 128, 16
    rng = np.random.RandomState(19)
    w = lambda *shape: (rng.standard_normal(shape) / math.sqrt(shape[-1])).astype(np.float32)
    params = {
        "norm.weight": (1.0 + 0.1 * rng.standard_normal(h)).astype(np.float32),
        "norm.bias": (0.1 * rng.standard_normal(h)).astype(np.float32),
        "up.weight": w(f, h), "up.bias": (0.1 * rng.standard_normal(f)).astype(np.float32),
        "down.weight": w(h, f), "down.bias": (0.1 * rng.standard_normal(h)).astype(np.float32),
    }
    nodes = [
        helper.make_node("LayerNormalization", ["x", "norm.weight", "norm.bias"], ["norm"], name="norm",
                         epsilon=1e-5),
        linear("norm", "up.weight", "up", "up.bias"),
        *tanh_gelu("up", "act"),
        linear("act", "down.weight", "down", "down.bias"),
        helper.make_node("Add", ["x", "down"], ["y"], name="y"),
    ]
    graph = helper.make_graph(
        nodes, "mlp_block",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", h])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", h])],
        [numpy_helper.from_array(v, k) for k, v in params.items()])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zarn fixtures"),
         os.path.join(folder, "mlp_block.onnx"))

    x = rng.standard_normal((batch, h)).astype(np.float32)
    p = {k: v.astype(np.float64) for k, v in params.items()}
    x64 = x.astype(np.float64)
    mean = x64.mean(axis=1, keepdims=True)
    var = ((x64 - mean) ** 2).mean(axis=1, keepdims=True)
    norm = (x64 - mean) / np.sqrt(var + 1e-5) * p["norm.weight"] + p["norm.bias"]
    up = norm @ p["up.weight"].T + p["up.bias"]
    act = 0.5 * up * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (up + 0.044715 * up ** 3)))
    y = x64 + act @ p["down.weight"].T + p["down.bias"]
    np.save(os.path.join(folder, "mlp_x.npy"), x)
    np.save(os.path.join(folder, "mlp_expected.npy"), y.astype(np.float32))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    encoder_layer(os.path.join(folder, "encoder_layer.onnx"))
    mlp_block(folder)


if __name__ == "__main__":
    main()
