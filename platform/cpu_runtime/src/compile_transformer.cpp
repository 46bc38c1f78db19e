// Compile functions of softmax, the normalisations and the transformer
// operations (kernels_transformer.cpp builds their kernels).
#include <cmath>

#include "compile.hpp"

namespace velkora::cpu_runtime::detail {

void compileSoftmax(NodeCompile& c) {
  c.arity(1, 1);
  c.needFloat(0, "input");
  if (c.shape(0).empty()) c.fail("input must have rank >= 1");
  const std::size_t axis = normAxis(c.fail, c.at.integer("axis", -1), c.shape(0).size());
  c.out = c.shape(0);
  c.info.flops = 3.0 * static_cast<double>(elementCount(c.out));
  // The shape is folded into three extents around the axis: those before it, the axis itself and
  // those after it. For [2, 8, 16, 16] and axis -1 that is 256, 16 and 1, the empty product.
  c.node.kernel = makeSoftmax(product(c.out, 0, axis), c.out[axis], product(c.out, axis + 1, c.out.size()));
}

void compileNorm(NodeCompile& c) {
  const bool ln = c.op == "layer_norm";
  // The third input is optional and exists for layer_norm alone; its presence is passed to
  // makeLayerNorm as a flag below.
  c.arity(2, ln ? 3 : 2);
  for (std::size_t i = 0; i < c.in.size(); ++i) c.needFloat(i, "input");
  if (c.shape(0).empty()) c.fail("input must have rank >= 1");
  const std::int64_t d = c.shape(0).back();
  for (std::size_t i = 1; i < c.in.size(); ++i)
    if (c.shape(i) != Shape{d}) c.fail("'" + c.slot(i).name + "' must have shape [" + std::to_string(d) + "]");
  const double eps = c.at.number("eps", ln ? 1e-5 : 1e-6);
  if (eps < 0) c.fail("eps must be >= 0");
  // This must stay ahead of the division by d that computes the row count. Leading axes may be
  // empty and then simply give 0 rows.
  if (d == 0) c.fail("empty normalised axis");
  c.out = c.shape(0);
  const std::int64_t rows = elementCount(c.out) / d;
  c.info.flops = 5.0 * static_cast<double>(elementCount(c.out));
  c.node.kernel = ln ? makeLayerNorm(rows, d, static_cast<float>(eps), c.in.size() == 3)
                     : makeRmsNorm(rows, d, static_cast<float>(eps));
}

void compileEmbedding(NodeCompile& c) {
  c.arity(2, 2);
  if (c.slot(0).dtype == DType::Float32) c.fail("ids must be integers");
  c.needFloat(1, "table");
  c.needRank(1, 2, "table");
  // The result is the shape of the ids with the table's width appended: ids [2, 5] and a table
  // [1000, 64] give [2, 5, 64].
  c.out = c.shape(0);
  c.out.push_back(c.shape(1)[1]);
  if (elementCount(c.out) > kMaxElements) c.fail("output is too large");
  c.node.kernel = makeEmbedding(elementCount(c.shape(0)), c.slot(0).dtype, c.shape(1)[0], c.shape(1)[1], c.name);
}

void compileAttention(NodeCompile& c) {
  c.arity(3, 4);
  for (std::size_t i = 0; i < 3; ++i) {
    c.needFloat(i, "input");
    c.needRank(i, 4, "input");
  }
  const Shape& q = c.shape(0);
  const Shape& k = c.shape(1);
  const Shape& v = c.shape(2);
  AttentionSpec s;
  s.b = q[0];
  s.hq = q[1];
  s.tq = q[2];
  s.d = q[3];
  s.hk = k[1];
  s.tk = k[2];
  s.dv = v[3];
  // q is [B, Hq, Tq, D], k is [B, Hk, Tk, D] and v is [B, Hk, Tk, Dv]. Only the width of v is
  // free, and it becomes the width of the output.
  if (k[0] != s.b || v[0] != s.b || v[1] != s.hk || v[2] != s.tk || k[3] != s.d)
    c.fail("q " + shapeText(q) + ", k " + shapeText(k) + " and v " + shapeText(v) + " do not match");
  // Several query heads may share one key head, e.g. 32 query heads over 8 key heads in groups of
  // 4. The test for hk < 1 comes first because the remainder by 0 is undefined.
  if (s.hk < 1 || s.hq % s.hk != 0)
    c.fail("query heads " + std::to_string(s.hq) + " are not a multiple of key heads " + std::to_string(s.hk));
  // The default is 1 / sqrt(D), so 0.125 for D = 64; a width of 0 falls back to 1 to avoid
  // dividing by zero.
  s.scale = static_cast<float>(c.at.number("scale", s.d > 0 ? 1.0 / std::sqrt(static_cast<double>(s.d)) : 1.0));
  s.causal = c.at.flag("causal", false);
  if (c.in.size() == 4) {
    const Shape& m = c.shape(3);
    const Shape full{s.b, s.hq, s.tq, s.tk};
    if (m.size() > 4) c.fail("mask rank must be at most 4");
    std::int64_t acc = 1;
    for (std::size_t i = 0; i < m.size(); ++i) {
      // The mask is matched from its last axis backwards, so a mask of lower rank lines up with
      // the trailing axes of [B, Hq, Tq, Tk].
      const std::size_t md = m.size() - 1 - i, fd = 3 - i;
      if (m[md] != 1 && m[md] != full[fd]) c.fail("mask " + shapeText(m) + " does not broadcast to " + shapeText(full));
      // A stride of 0 repeats the same mask entry along a broadcast axis. For mask [1, 1, 6, 6]
      // the strides from the last axis are 1, 6, 0, 0; acc counts the elements the mask really
      // holds.
      s.maskStride[fd] = m[md] == 1 ? 0 : acc;
      acc *= m[md];
    }
    s.hasMask = true;
    s.maskType = c.slot(3).dtype;
    // The element type alone selects the meaning: a Float32 mask is treated as additive, any other
    // type is not.
    s.maskAdditive = s.maskType == DType::Float32;
  }
  c.out = {s.b, s.hq, s.tq, s.dv};
  c.info.flops =
      2.0 * static_cast<double>(s.b * s.hq * s.tq) * static_cast<double>(s.tk) * static_cast<double>(s.d + s.dv);
  c.node.kernel = makeAttention(s);
}

void compileRotary(NodeCompile& c) {
  c.arity(1, 2);
  c.needFloat(0, "input");
  c.needRank(0, 4, "input");
  const Shape& x = c.shape(0);
  RotarySpec s;
  s.b = x[0];
  s.h = x[1];
  s.t = x[2];
  s.d = x[3];
  s.dims = c.at.integer("dims", s.d);
  // The rotation works on pairs, so dims must be even. With dims left out it equals the last
  // extent, which must then itself be even and at least 2.
  if (s.dims < 2 || s.dims > s.d || s.dims % 2 != 0)
    c.fail("dims must be even and between 2 and " + std::to_string(s.d));
  s.base = c.at.number("base", 10000.0);
  if (!(s.base > 0)) c.fail("base must be > 0");
  s.offset = c.at.integer("offset", 0);
  s.interleaved = c.at.flag("interleaved", false);
  if (c.in.size() == 2) {
    if (c.slot(1).dtype == DType::Float32) c.fail("positions must be integers");
    // Positions are either one row shared by the whole batch or one row per image of it. The flag
    // records which, and the shape test leaves no third form.
    if (c.shape(1) == Shape{s.t}) s.positionsPerBatch = false;
    else if (c.shape(1) == Shape{s.b, s.t}) s.positionsPerBatch = true;
    else c.fail("positions must have shape [T] or [B, T]");
    s.hasPositions = true;
    s.positionType = c.slot(1).dtype;
  }
  c.out = x;
  c.info.flops = 4.0 * static_cast<double>(elementCount(x));
  c.node.kernel = makeRotary(s);
}

}  // namespace velkora::cpu_runtime::detail
