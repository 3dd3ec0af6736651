"""ONNX models shaped like the DINOv2 backbone, built with `onnx.helper`.

Shared by the PatchCore tests and the benchmarks: `tiny_vit` is a few
kilobytes and runs in microseconds; `vit_small` has the layer sizes of
ViT-S/14 with random weights, for timing.

Both take pixels (1, 3, S, S) and return every layer's tokens stacked as
(L, 1, P, C): a class token (and register tokens) first, then the patch
tokens of a 14 x 14 stride-14 convolution in row-major order.
"""

from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
MODEL_FILE = "facebook__dinov2-small.onnx"


def model_path(weights_root, model_file=MODEL_FILE):
    return Path(weights_root) / "patchcore" / model_file


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def _patch_embedding(nodes, inits, channels, rng, pixels, input_dtype):
    if input_dtype == "float16":
        nodes.append(helper.make_node("Cast", [pixels], ["pixels32"], to=TensorProto.FLOAT))
        pixels = "pixels32"
    inits += [_const("patch_w", rng.standard_normal((channels, 3, 14, 14)).astype(np.float32) / 14.0),
              _const("patch_b", rng.standard_normal(channels).astype(np.float32) * 0.1),
              _const("flat_shape", np.array([1, channels, -1], dtype=np.int64))]
    nodes += [helper.make_node("Conv", [pixels, "patch_w", "patch_b"], ["patches"], strides=[14, 14]),
              helper.make_node("Reshape", ["patches", "flat_shape"], ["flat"]),
              helper.make_node("Transpose", ["flat"], ["tokens"], perm=[0, 2, 1])]
    return "tokens"


def _save(nodes, inits, outputs, input_dtype, size, input_name, path):
    elem = TensorProto.FLOAT16 if input_dtype == "float16" else TensorProto.FLOAT
    side = size if size is not None else "S"
    graph = helper.make_graph(nodes, "vit", [helper.make_tensor_value_info(input_name, elem, [1, 3, side, side])],
                              outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return path


def tiny_vit(path, *, layers=3, channels=8, registers=0, input_dtype="float32", size=None, last_dim="declared",
             drop_tokens=0, input_name="pixels", seed=0):
    """A linear stand-in: layer i is the tokens times (i + 1) / layers, so every layer differs.

    size: None for a symbolic side, or a fixed side. last_dim: "declared" (C), "none"
    (undeclared) or "symbolic" (a name). drop_tokens: patch tokens left out, so the
    output has fewer tokens than grid^2.
    """
    rng = np.random.default_rng(seed)
    nodes, inits = [], []
    tokens = _patch_embedding(nodes, inits, channels, rng, input_name, input_dtype)
    if drop_tokens:
        inits += [_const("drop_from", np.array([drop_tokens], dtype=np.int64)),
                  _const("drop_to", np.array([2**62], dtype=np.int64)),
                  _const("drop_axis", np.array([1], dtype=np.int64))]
        nodes.append(helper.make_node("Slice", [tokens, "drop_from", "drop_to", "drop_axis"], ["kept"]))
        tokens = "kept"
    inits.append(_const("prefix", rng.standard_normal((1, 1 + registers, channels)).astype(np.float32)))
    nodes.append(helper.make_node("Concat", ["prefix", tokens], ["sequence"], axis=1))
    inits.append(_const("axis0", np.array([0], dtype=np.int64)))
    stacked = []
    for i in range(layers):
        inits.append(_const(f"scale{i}", np.array((i + 1) / layers, dtype=np.float32)))
        nodes += [helper.make_node("Mul", ["sequence", f"scale{i}"], [f"layer{i}"]),
                  helper.make_node("Unsqueeze", [f"layer{i}", "axis0"], [f"stacked{i}"])]
        stacked.append(f"stacked{i}")
    if last_dim == "declared":
        nodes.append(helper.make_node("Concat", stacked, ["hidden_states"], axis=0))
    else:
        # The width goes through a value known only at run time (S - S + C), so
        # that no shape inference can fill in what the output leaves open.
        inits += [_const("side_at", np.array([2], dtype=np.int64)),
                  _const("width", np.array([channels], dtype=np.int64)),
                  _const("lead", np.array([layers, 1, -1], dtype=np.int64))]
        nodes += [helper.make_node("Concat", stacked, ["stacked"], axis=0),
                  helper.make_node("Shape", [input_name], ["in_shape"]),
                  helper.make_node("Gather", ["in_shape", "side_at"], ["side"]),
                  helper.make_node("Sub", ["side", "side"], ["nothing"]),
                  helper.make_node("Add", ["nothing", "width"], ["dyn_width"]),
                  helper.make_node("Concat", ["lead", "dyn_width"], ["out_shape"], axis=0),
                  helper.make_node("Reshape", ["stacked", "out_shape"], ["hidden_states"])]
    last = {"declared": channels, "none": None, "symbolic": "C"}[last_dim]
    output = helper.make_tensor_value_info("hidden_states", TensorProto.FLOAT, [layers, 1, "P", last])
    return _save(nodes, inits, [output], input_dtype, size, input_name, path)


def vit_small(path, *, depth=12, channels=384, heads=6, mlp=1536, size=224, seed=0):
    """ViT-S/14 layer sizes, random weights, every hidden state out (embedding output first)."""
    rng = np.random.default_rng(seed)
    nodes, inits = [], []
    x = _patch_embedding(nodes, inits, channels, rng, "pixel_values", "float32")
    inits.append(_const("cls", rng.standard_normal((1, 1, channels)).astype(np.float32) * 0.02))
    nodes.append(helper.make_node("Concat", ["cls", x], ["h0"], axis=1))
    head = channels // heads
    inits += [_const("axis0", np.array([0], dtype=np.int64)),
              _const("split_heads", np.array([1, -1, heads, head], dtype=np.int64)),
              _const("merge_heads", np.array([1, -1, channels], dtype=np.int64)),
              _const("ln_scale", np.ones(channels, dtype=np.float32)),
              _const("ln_bias", np.zeros(channels, dtype=np.float32)),
              _const("inv_sqrt", np.array(1.0 / np.sqrt(head), dtype=np.float32))]

    def weight(name, shape):
        inits.append(_const(name, (rng.standard_normal(shape) / np.sqrt(shape[0])).astype(np.float32)))
        return name

    def linear(inp, name, shape):
        nodes.append(helper.make_node("MatMul", [inp, weight(f"{name}_w", shape)], [name]))
        return name

    hidden = ["h0"]
    for b in range(depth):
        h = hidden[-1]
        p = f"b{b}_"
        nodes.append(helper.make_node("LayerNormalization", [h, "ln_scale", "ln_bias"], [p + "ln1"], axis=-1))
        heads_of = {}
        for part in ("q", "k", "v"):
            linear(p + "ln1", p + part, (channels, channels))
            nodes += [helper.make_node("Reshape", [p + part, "split_heads"], [p + part + "_s"]),
                      helper.make_node("Transpose", [p + part + "_s"], [p + part + "_t"],
                                       perm=[0, 2, 3, 1] if part == "k" else [0, 2, 1, 3])]
            heads_of[part] = p + part + "_t"
        nodes += [helper.make_node("MatMul", [heads_of["q"], heads_of["k"]], [p + "scores"]),
                  helper.make_node("Mul", [p + "scores", "inv_sqrt"], [p + "scaled"]),
                  helper.make_node("Softmax", [p + "scaled"], [p + "attn"], axis=-1),
                  helper.make_node("MatMul", [p + "attn", heads_of["v"]], [p + "ctx"]),
                  helper.make_node("Transpose", [p + "ctx"], [p + "ctx_t"], perm=[0, 2, 1, 3]),
                  helper.make_node("Reshape", [p + "ctx_t", "merge_heads"], [p + "ctx_m"])]
        linear(p + "ctx_m", p + "proj", (channels, channels))
        nodes += [helper.make_node("Add", [h, p + "proj"], [p + "res1"]),
                  helper.make_node("LayerNormalization", [p + "res1", "ln_scale", "ln_bias"], [p + "ln2"], axis=-1)]
        linear(p + "ln2", p + "fc1", (channels, mlp))
        nodes.append(helper.make_node("Gelu" if OPSET >= 20 else "Relu", [p + "fc1"], [p + "act"]))
        linear(p + "act", p + "fc2", (mlp, channels))
        nodes.append(helper.make_node("Add", [p + "res1", p + "fc2"], [f"h{b + 1}"]))
        hidden.append(f"h{b + 1}")
    for name in hidden:
        nodes.append(helper.make_node("Unsqueeze", [name, "axis0"], [name + "_u"]))
    nodes.append(helper.make_node("Concat", [name + "_u" for name in hidden], ["hidden_states"], axis=0))
    output = helper.make_tensor_value_info("hidden_states", TensorProto.FLOAT, [depth + 1, 1, "P", channels])
    return _save(nodes, inits, [output], "float32", size, "pixel_values", path)
