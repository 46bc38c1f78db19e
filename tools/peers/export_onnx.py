#!/usr/bin/python3
"""Writes an ONNX model of one graph of the CPU runtime's format
(platform/cpu_runtime/FORMAT.md) with the graph's own weights decoded to
float32, so that ONNX Runtime runs the same network on the same numbers.

    export_onnx.py <model folder or graph.json> <out.onnx>

Activation precisions are not exported: the ONNX model computes in float32.
Operations of the format without a counterpart here fail the export.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


def decode_weight(entry, folder):
    """The weight's values as float32 (or its integers), from FORMAT.md's encodings."""
    def block(b, default_file):
        path = os.path.join(folder, b.get("file", default_file))
        with open(path, "rb") as f:
            f.seek(b["offset"])
            return f.read(b["bytes"])

    shape = entry["shape"]
    n = int(np.prod(shape)) if shape else 1
    enc = entry["encoding"]
    data = block(entry, entry["file"])
    if enc == "float32":
        return np.frombuffer(data, "<f4").reshape(shape)
    if enc == "float16":
        return np.frombuffer(data, "<f2").astype(np.float32).reshape(shape)
    if enc == "bfloat16":
        bits = np.frombuffer(data, "<u2").astype(np.uint32) << 16
        return bits.view(np.float32).reshape(shape)
    if enc in ("int32", "int64"):
        return np.frombuffer(data, "<i4" if enc == "int32" else "<i8").reshape(shape)
    if enc == "int8":
        q = np.frombuffer(data, np.int8).astype(np.float32).reshape(shape)
        scales = np.frombuffer(block(entry["scales"], entry["file"]), "<f4")
        axis = entry.get("axis", 0)
        view = [1] * len(shape)
        view[axis] = shape[axis]
        return q * scales.reshape(view)
    if enc in ("int4", "lut4"):
        packed = np.frombuffer(data, np.uint8)
        nib = np.empty(packed.size * 2, np.uint8)
        nib[0::2] = packed & 15
        nib[1::2] = packed >> 4
        q = nib[:n].astype(np.float32)
        if enc == "int4":
            bs = entry.get("block_size", 32)
            scales = np.frombuffer(block(entry["scales"], entry["file"]), "<f4").repeat(bs)
            if "biases" in entry:
                biases = np.frombuffer(block(entry["biases"], entry["file"]), "<f4").repeat(bs)
                return (q * scales + biases).reshape(shape)
            return ((q - 8) * scales).reshape(shape)
        lut = np.frombuffer(block(entry["lut"], entry["file"]), "<f4")
        if entry.get("lut_per_channel", False):
            rows = np.arange(n) // (n // shape[0])
            return lut.reshape(shape[0], 16)[rows, q.astype(np.int64)].reshape(shape)
        return lut[q.astype(np.int64)].reshape(shape)
    raise SystemExit("unsupported weight encoding " + enc)


class Exporter:
    def __init__(self, graph, folder):
        self.g = graph
        self.folder = folder
        self.nodes = []
        self.inits = []
        self.weights = {w["name"]: w for w in graph.get("weights", [])}
        self.serial = 0

    def fresh(self, base):
        self.serial += 1
        return "%s/%d" % (base, self.serial)

    def const(self, base, array):
        name = self.fresh(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def add(self, op, inputs, output=None, **attrs):
        output = output or self.fresh(op)
        self.nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def weight(self, name):
        return decode_weight(self.weights[name], self.folder)

    def act(self, x, name, out):
        """The graph format's fused or stand-alone activation `name` on x."""
        if name in (None, "none"):
            return self.add("Identity", [x], out)
        if name == "relu":
            return self.add("Relu", [x], out)
        if name == "relu6":
            return self.add("Clip", [x, self.const("zero", np.float32(0)), self.const("six", np.float32(6))], out)
        if name == "hardswish":
            return self.add("HardSwish", [x], out)
        if name == "hardsigmoid":
            return self.add("HardSigmoid", [x], out, alpha=1.0 / 6.0, beta=0.5)
        if name == "sigmoid":
            return self.add("Sigmoid", [x], out)
        if name == "tanh":
            return self.add("Tanh", [x], out)
        if name == "silu":
            return self.add("Mul", [x, self.add("Sigmoid", [x])], out)
        if name == "gelu":
            e = self.add("Erf", [self.add("Mul", [x, self.const("rsqrt2", np.float32(0.7071067811865476))])])
            h = self.add("Add", [e, self.const("one", np.float32(1))])
            return self.add("Mul", [self.add("Mul", [x, h]), self.const("half", np.float32(0.5))], out)
        raise SystemExit("unsupported activation " + name)

    def pairs(self, v, default):
        if v is None:
            return [default, default]
        if isinstance(v, int):
            return [v, v]
        return list(v) * (2 // len(v))

    def pads(self, v):
        if v is None:
            return [0, 0, 0, 0]
        if isinstance(v, int):
            v = [v]
        if len(v) == 1:
            return [v[0]] * 4
        if len(v) == 2:
            return [v[0], v[1], v[0], v[1]]
        return [v[0], v[1], v[2], v[3]]  # top, left, bottom, right = ONNX's begin, begin, end, end

    def node(self, n):
        op, ins, out, at = n["op"], n["inputs"], n["outputs"][0], n.get("attrs") or {}
        if op == "linear":
            w = self.weight(ins[1])
            y = self.add("MatMul", [ins[0], self.const(ins[1], np.ascontiguousarray(w.T))])
            if len(ins) > 2:
                y = self.add("Add", [y, self.const(ins[2], self.weight(ins[2]))])
            return self.act(y, at.get("activation"), out)
        if op in ("conv2d", "depthwise_conv2d"):
            w = self.weight(ins[1])
            groups = self.shapes[ins[0]][1] if op == "depthwise_conv2d" else at.get("groups", 1)
            args = [ins[0], self.const(ins[1], w)]
            if len(ins) > 2:
                args.append(self.const(ins[2], self.weight(ins[2])))
            y = self.add("Conv", args, strides=self.pairs(at.get("stride"), 1), dilations=self.pairs(at.get("dilation"), 1),
                         pads=self.pads(at.get("padding")), group=groups, kernel_shape=list(w.shape[2:]))
            return self.act(y, at.get("activation"), out)
        if op in ("max_pool2d", "avg_pool2d"):
            kernel = self.pairs(at["kernel"], 1)
            stride = self.pairs(at.get("stride"), None) if at.get("stride") is not None else kernel
            extra = {"count_include_pad": int(at.get("count_include_pad", False))} if op == "avg_pool2d" else {}
            return self.add("MaxPool" if op == "max_pool2d" else "AveragePool", [ins[0]], out, kernel_shape=kernel,
                            strides=stride, pads=self.pads(at.get("padding")), **extra)
        if op == "global_avg_pool":
            return self.add("GlobalAveragePool", [ins[0]], out)
        if op in ("add", "sub", "mul", "div"):
            return self.add(op.capitalize(), [self.value(i) for i in ins], out)
        if op in ("relu", "relu6", "hardswish", "hardsigmoid", "sigmoid", "tanh", "silu"):
            return self.act(ins[0], op, out)
        if op == "gelu":
            if at.get("approximate", "none") != "none":
                raise SystemExit("unsupported: gelu approximate " + at["approximate"])
            return self.act(ins[0], "gelu", out)
        if op == "squeeze_excite":
            # As a block of 1x1 convolutions on the pooled [N, C, 1, 1] vector.
            w1, w2 = self.weight(ins[1]), self.weight(ins[3])
            p = self.add("GlobalAveragePool", [ins[0]])
            h = self.add("Conv", [p, self.const(ins[1], w1.reshape(w1.shape + (1, 1))), self.const(ins[2], self.weight(ins[2]))])
            h = self.act(h, at.get("inner", "relu"), None)
            g = self.add("Conv", [h, self.const(ins[3], w2.reshape(w2.shape + (1, 1))), self.const(ins[4], self.weight(ins[4]))])
            g = self.act(g, at.get("gate", "hardsigmoid"), None)
            return self.add("Mul", [ins[0], g], out)
        if op == "resize_bilinear":
            size = self.shapes[ins[0]][:2] + list(at["size"])
            mode = "align_corners" if at.get("align_corners", False) else "pytorch_half_pixel"
            return self.add("Resize", [ins[0], "", "", self.const("size", np.array(size, np.int64))], out, mode="linear",
                            coordinate_transformation_mode=mode)
        if op == "concat":
            return self.add("Concat", [self.value(i) for i in ins], out, axis=at.get("axis", 0))
        if op == "reshape":
            return self.add("Reshape", [self.value(ins[0]), self.const("shape", np.array(at["shape"], np.int64))], out)
        if op == "transpose":
            return self.add("Transpose", [self.value(ins[0])], out, perm=at["perm"])
        if op == "softmax":
            return self.add("Softmax", [ins[0]], out, axis=at.get("axis", -1))
        raise SystemExit("unsupported operation " + op)

    def value(self, name):
        """A node input: a value of the graph or one of its weights."""
        if name in self.weights and name not in self.exported:
            self.exported.add(name)
            self.inits.append(numpy_helper.from_array(self.weight(name).astype(np.float32), name))
        return name

    def shape_of(self, n):
        """The shape of the node's result, by the format's rules."""
        op, ins, at = n["op"], n["inputs"], n.get("attrs") or {}
        x = self.shapes.get(ins[0]) if ins else None
        if x is None and ins[0] in self.weights:
            x = self.weights[ins[0]]["shape"]
        if op == "linear":
            return x[:-1] + [self.weights[ins[1]]["shape"][0]]
        if op in ("conv2d", "depthwise_conv2d", "max_pool2d", "avg_pool2d"):
            if op in ("conv2d", "depthwise_conv2d"):
                w = self.weights[ins[1]]["shape"]
                o, kernel, dil = w[0], w[2:], self.pairs(at.get("dilation"), 1)
            else:
                o, kernel, dil = x[1], self.pairs(at["kernel"], 1), [1, 1]
            stride = self.pairs(at.get("stride"), 1) if at.get("stride") is not None or op[0] == "c" else kernel
            p = self.pads(at.get("padding"))
            oh = (x[2] + p[0] + p[2] - dil[0] * (kernel[0] - 1) - 1) // stride[0] + 1
            ow = (x[3] + p[1] + p[3] - dil[1] * (kernel[1] - 1) - 1) // stride[1] + 1
            return [x[0], o, oh, ow]
        if op in ("global_avg_pool",):
            return [x[0], x[1], 1, 1]
        if op in ("add", "sub", "mul", "div"):
            other = self.shapes.get(ins[1]) or self.weights[ins[1]]["shape"]
            return list(np.broadcast_shapes(tuple(x), tuple(other)))
        if op == "resize_bilinear":
            return x[:2] + list(at["size"])
        if op == "concat":
            axis = at.get("axis", 0) % len(x)
            return x[:axis] + [sum(self.shapes[i][axis] for i in ins)] + x[axis + 1:]
        if op == "reshape":
            shape = list(at["shape"])
            if -1 in shape:
                known = int(np.prod([d for d in shape if d != -1]))
                shape[shape.index(-1)] = int(np.prod(x)) // known
            return shape
        if op == "transpose":
            return [x[p] for p in at["perm"]]
        return list(x)

    def build(self):
        self.exported = set()
        self.shapes = {i["name"]: i["shape"] for i in self.g["inputs"]}
        for n in self.g["nodes"]:
            self.node(n)
            self.shapes[n["outputs"][0]] = self.shape_of(n)
        types = {"float32": TensorProto.FLOAT, "int32": TensorProto.INT32, "int64": TensorProto.INT64}
        inputs = [helper.make_tensor_value_info(i["name"], types[i["dtype"]], i["shape"]) for i in self.g["inputs"]]
        outputs = [helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, None) for o in self.g["outputs"]]
        graph = helper.make_graph(self.nodes, "velkora", inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="velkora")
        return model


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    src, out = sys.argv[1], sys.argv[2]
    path = os.path.join(src, "graph.json") if os.path.isdir(src) else src
    with open(path) as f:
        graph = json.load(f)
    model = Exporter(graph, os.path.dirname(path)).build()
    onnx.save(model, out)


if __name__ == "__main__":
    main()
