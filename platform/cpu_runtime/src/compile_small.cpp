// Compile functions of the element-wise and data-movement operations
// (kernels_small.cpp builds their kernels).
#include <algorithm>
#include <climits>

#include "compile.hpp"

namespace velkora::cpu_runtime::detail {

void compileGlobalAvgPool(NodeCompile& c) {
  c.arity(1, 1);
  c.needFloat(0, "input");
  c.needRank(0, 4, "input");
  const Shape& x = c.shape(0);
  // An average over no pixels has no value, so a zero height or width is refused before the kernel
  // is built; a batch or channel extent of 0 gets past this test.
  if (x[2] * x[3] == 0) c.fail("empty spatial extent");
  c.out = {x[0], x[1], 1, 1};
  c.info.flops = static_cast<double>(elementCount(x));
  c.node.kernel = makeGlobalAvgPool(x[0], x[1], x[2] * x[3], c.inLayout);
}

void compileBinary(NodeCompile& c) {
  c.arity(2, 2);
  c.needFloat(0, "a");
  c.needFloat(1, "b");
  if (!broadcastShapes(c.shape(0), c.shape(1), c.out))
    c.fail("shapes " + shapeText(c.shape(0)) + " and " + shapeText(c.shape(1)) + " do not broadcast");
  // The table rows that lead here are add, sub, mul and div, so the last branch can only mean div.
  // A further binary operation needs its own test ahead of it, or it would run as a division.
  const BinaryKind k = c.op == "add"   ? BinaryKind::Add
                       : c.op == "sub" ? BinaryKind::Sub
                       : c.op == "mul" ? BinaryKind::Mul
                                       : BinaryKind::Div;
  c.info.flops = static_cast<double>(elementCount(c.out));
  c.node.kernel = makeBinary(k, c.shape(0), c.shape(1), c.out);
  c.outLayout = c.inLayout;  // plain unless matchingPair kept a shared layout
}

// The operation's own name selects the activation through findAct, so a new unary row in
// kOperations also needs an entry in kActs; without one it would run as Act::None and raise no
// error.
void compileUnary(NodeCompile& c) {
  c.arity(1, 1);
  c.needFloat(0, "input");
  Act a = Act::None;
  if (const Act* named = findAct(c.op)) a = *named;
  // The table lookup has already chosen Act::Gelu; the attribute can only swap it for the tanh
  // form or reject the node.
  if (c.op == "gelu") {
    const std::string approx = c.at.text("approximate", "none");
    if (approx == "tanh") a = Act::GeluTanh;
    else if (approx != "none") c.fail("approximate must be \"none\" or \"tanh\"");
  }
  c.out = c.shape(0);
  c.info.flops = static_cast<double>(elementCount(c.out));
  // The kernel is told just how many elements there are, not their shape, so the order they lie in
  // does not matter and the input's layout passes on to the output.
  c.node.kernel = makeUnary(a, elementCount(c.out));
  c.outLayout = c.inLayout;
}

void compileSqueezeExcite(NodeCompile& c) {
  c.arity(5, 5);
  for (std::size_t i = 0; i < 5; ++i) c.needFloat(i, "input");
  c.needRank(0, 4, "input");
  const Shape& x = c.shape(0);
  SqueezeExciteSpec s;
  s.n = x[0];
  s.c = x[1];
  // Height and width matter only as one pixel count here, so a 14 x 14 image gives hw = 196.
  s.hw = x[2] * x[3];
  if (s.hw == 0) c.fail("empty spatial extent");
  c.needRank(1, 2, "w1");
  // R is known from w1 alone, which is why its rank is checked first. The comparison below then
  // holds all four weights to that R and to the channel count of the input, e.g. [16, 64], [16],
  // [64, 16] and [64] for C = 64.
  s.r = c.shape(1)[0];
  if (c.shape(1) != Shape{s.r, s.c} || c.shape(2) != Shape{s.r} || c.shape(3) != Shape{s.c, s.r} ||
      c.shape(4) != Shape{s.c})
    c.fail("weights must be w1 [R, C], b1 [R], w2 [C, R], b2 [C] for C = " + std::to_string(s.c));
  s.inner = c.at.act("inner", Act::Relu);
  s.gate = c.at.act("gate", Act::HardSigmoid);
  s.layout = c.outLayout = c.inLayout;
  c.out = x;
  // Two operations per input element plus four per entry of a C x R matrix and image: for [1, 64,
  // 14, 14] and R = 16 that is 2 * 12544 + 4 * 1024 = 29184.
  c.info.flops = static_cast<double>(2 * elementCount(x) + 4 * s.n * s.c * s.r);
  const Activation a = c.graph.model.activation_;
  if (a == Activation::Float16 || a == Activation::BFloat16) {
    // The kernel is given the precision to round to, and roundsItself keeps compileNode from
    // setting node.round as well, which would ask for the rounding a second time.
    s.round = a;
    c.roundsItself = true;
  }
  c.node.kernel = makeSqueezeExcite(s);
}

void compileResizeBilinear(NodeCompile& c) {
  c.arity(1, 1);
  c.needFloat(0, "input");
  c.needRank(0, 4, "input");
  const Shape& x = c.shape(0);
  const auto size = c.at.ints("size");
  // Both extents must fit 32 bits as well as be positive. A single integer arrives from
  // Attrs::ints as a list of one, so it fails the length test instead of meaning a square.
  if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > INT32_MAX || size[1] > INT32_MAX)
    c.fail("\"size\" must be two extents >= 1");
  if (x[2] < 1 || x[3] < 1) c.fail("empty spatial extent");
  c.out = {x[0], x[1], size[0], size[1]};
  // compileNode tests the output size too, but only after this function returns; testing here
  // stops an oversized request before the kernel is built.
  if (elementCount(c.out) > kMaxElements) c.fail("output is too large");
  c.info.flops = 6.0 * static_cast<double>(elementCount(c.out));
  c.outLayout = c.inLayout;
  c.node.kernel = makeResizeBilinear(planeRuns(x[0], x[1], c.inLayout), x[2], x[3], size[0], size[1],
                                     c.at.flag("align_corners", false));
}

namespace {
// Images of one non-plain layout joined along their channels (axis 1).
bool channelConcat(const NodeCompile& c, Layout& layout) {
  // This runs from concatInputs, before compileConcat has checked the number of inputs, so an
  // empty list must be ruled out before slot(0) is read. kv_cache shares compileConcat but is
  // turned away here.
  if (c.op != "concat" || c.in.empty()) return false;
  layout = c.slot(0).layout;
  if (layout == Layout::Plain || c.slot(0).shape.size() != 4) return false;
  const std::int64_t axis = c.at.integer("axis", 0);
  // For the rank 4 just established, -3 and 1 are the same axis (-3 + 4). The raw attribute is
  // compared because normAxis has not run yet.
  if (axis != 1 && axis != -3) return false;
  for (std::size_t i = 0; i < c.in.size(); ++i)
    if (c.slot(i).layout != layout || c.slot(i).shape.size() != 4 || c.slot(i).dtype != DType::Float32) return false;
  return true;
}
}  // namespace

// compileConcat asks channelConcat the same question again after this step. The answers agree:
// inputs that qualified are left untouched, and otherwise slot 0 is plain by then, which makes the
// second answer false.
void concatInputs(NodeCompile& c) {
  Layout layout;
  if (!channelConcat(c, layout)) plainInputs(c);
}

void compileConcat(NodeCompile& c) {
  if (c.op == "kv_cache") {
    c.arity(2, 2);
    c.needRank(0, 4, "past");
    c.needRank(1, 4, "new");
  } else {
    c.arity(1, 64);
  }
  // kv_cache appends along axis 2 whatever its attributes say. For concat, normAxis also turns
  // away scalars, since no axis lies inside rank 0, so c.out[axis] below exists.
  const std::size_t axis = c.op == "kv_cache" ? 2 : normAxis(c.fail, c.at.integer("axis", 0), c.shape(0).size());
  std::vector<Shape> shapes;
  c.out = c.shape(0);
  // The joined extent starts at 0 because the loop adds every input's share, the first one's
  // included: [1, 8, 5, 64] and [1, 8, 1, 64] give 5 + 1 = 6 on axis 2.
  c.out[axis] = 0;
  for (std::size_t i = 0; i < c.in.size(); ++i) {
    if (c.slot(i).dtype != c.slot(0).dtype) c.fail("inputs differ in element type");
    const Shape& s = c.shape(i);
    bool same = s.size() == c.out.size();
    // The rank test comes first and guards the indexing; extents must then agree on every axis but
    // the joined one.
    for (std::size_t d = 0; same && d < s.size(); ++d) same = d == axis || s[d] == c.out[d];
    if (!same)
      c.fail("shape " + shapeText(s) + " does not match " + shapeText(c.shape(0)) + " outside axis " +
             std::to_string(axis));
    c.out[axis] += s[axis];
    shapes.push_back(s);
  }
  c.outType = c.slot(0).dtype;
  // Joining creates no new numbers, so moves tells compileNode not to have the result rounded.
  c.moves = true;
  Layout layout;
  if (channelConcat(c, layout)) {
    // Channels-last: each pixel's channels are a row of the join; blocks
    // of 8 channels: each image's blocks are.
    std::vector<Shape> rows;
    // The shapes are restated in the order the data lies in memory, so that the join is always on
    // axis 1 of a matrix. Channels-last images [1, 24, 7, 7] and [1, 40, 7, 7] become [49, 24] and
    // [49, 40], and each of the 49 rows of the result holds 64 channels.
    for (const Shape& s : shapes)
      rows.push_back(layout == Layout::Nhwc ? Shape{s[0] * s[2] * s[3], s[1]} : Shape{s[0], s[1] * s[2] * s[3]});
    c.outLayout = layout;
    c.node.kernel = makeConcat(rows, 1, dtypeSize(c.outType));
    return;
  }
  c.node.kernel = makeConcat(shapes, axis, dtypeSize(c.outType));
}

void compileReshape(NodeCompile& c) {
  c.arity(1, 1);
  const auto target = c.at.ints("shape");
  // Attrs::ints returns an empty list both for a missing attribute and for an empty one. An empty
  // list is a valid target, the scalar shape, so has() must tell the two apart.
  if (!c.at.has("shape")) c.fail("needs \"shape\"");
  const std::int64_t n = elementCount(c.shape(0));
  std::int64_t known = 1;
  int wild = -1;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == -1) {
      if (wild >= 0) c.fail("at most one extent may be -1");
      wild = static_cast<int>(i);
    } else if (target[i] < 0) {
      c.fail("extents must be >= 0 or -1");
    } else {
      // Dividing the limit instead of multiplying first keeps the running product from
      // overflowing; an extent of 0 is exempt because it cannot be divided by.
      if (target[i] != 0 && known > kMaxElements / target[i]) c.fail("shape is too large");
      known *= target[i];
    }
  }
  c.out.assign(target.begin(), target.end());
  if (wild >= 0) {
    // With 24 elements and target [4, -1], known is 4 and the open extent becomes 6. A known
    // product of 0 would fit any extent, so it is refused, and this also guards the division.
    if (known == 0 || n % known != 0) c.fail("cannot infer -1 for " + std::to_string(n) + " elements");
    c.out[static_cast<std::size_t>(wild)] = n / known;
  }
  if (elementCount(c.out) != n)
    c.fail("shape " + shapeText(c.out) + " does not hold the " + std::to_string(n) + " elements of " +
           shapeText(c.shape(0)));
  c.outType = c.slot(0).dtype;
  c.moves = true;
  c.node.kernel = makeCopy(static_cast<std::size_t>(n) * dtypeSize(c.outType));
}

void compileTranspose(NodeCompile& c) {
  c.arity(1, 1);
  const auto perm = c.at.ints("perm");
  const std::size_t r = c.shape(0).size();
  if (perm.size() != r) c.fail("perm must list " + std::to_string(r) + " axes");
  std::vector<std::size_t> p;
  std::vector<bool> seen(r, false);
  for (auto a : perm) {
    // The range test must precede the lookup in seen. Since perm has exactly r entries, being in
    // range and free of repeats is enough to make it a permutation.
    if (a < 0 || static_cast<std::size_t>(a) >= r || seen[static_cast<std::size_t>(a)])
      c.fail("perm is not a permutation");
    seen[static_cast<std::size_t>(a)] = true;
    p.push_back(static_cast<std::size_t>(a));
  }
  for (auto a : p) c.out.push_back(c.shape(0)[a]);
  c.outType = c.slot(0).dtype;
  c.moves = true;
  // Moving only axes of extent 1 (a decoder's heads of one token) keeps
  // every element where it was: a copy.
  std::vector<std::size_t> kept;
  for (auto a : p)
    if (c.shape(0)[a] != 1) kept.push_back(a);
  // Axes of extent 1 are dropped and the rest must still be in rising order. Shape [1, 1, 8, 64]
  // with perm [0, 2, 1, 3] keeps axes 2 and 3, so it is a copy; with 5 in place of the second 1,
  // the kept axes are 2, 1, 3 and a real transpose is needed.
  if (std::is_sorted(kept.begin(), kept.end())) {
    c.node.kernel = makeCopy(static_cast<std::size_t>(elementCount(c.out)) * dtypeSize(c.outType));
    return;
  }
  c.node.kernel = makeTranspose(c.shape(0), p, dtypeSize(c.outType));
}

void compileSlice(NodeCompile& c) {
  c.arity(1, 1);
  if (c.shape(0).empty()) c.fail("input must have rank >= 1");
  const std::size_t axis = normAxis(c.fail, c.at.integer("axis", 0), c.shape(0).size());
  const std::int64_t len = c.shape(0)[axis];
  // Negative indices count from the end, and whatever is still outside is pulled to the nearest
  // bound rather than rejected: for len = 10, -3 becomes 7, -20 becomes 0 and 99 becomes 10.
  auto clampIdx = [&](std::int64_t v) {
    if (v < 0) v += len;
    return std::min(len, std::max<std::int64_t>(0, v));
  };
  const std::int64_t start = clampIdx(c.at.integer("start", 0));
  // An end before the start gives an empty slice, never a negative extent: start 8 and end 2 yield
  // 8 to 8.
  const std::int64_t end = std::max(start, clampIdx(c.at.integer("end", len)));
  c.out = c.shape(0);
  c.out[axis] = end - start;
  c.outType = c.slot(0).dtype;
  c.moves = true;
  c.node.kernel = makeSlice(c.shape(0), axis, start, end, dtypeSize(c.outType));
}

void compileCast(NodeCompile& c) {
  c.arity(1, 1);
  DType to;
  if (!parseDType(c.at.text("dtype", ""), to)) c.fail("\"dtype\" names no element type");
  if (to != DType::Float32 && to != DType::Float16 && to != DType::BFloat16 && to != DType::Int32 && to != DType::Int64)
    throw UnsupportedError(c.fail.label() + ": cast to " + std::string(dtypeName(to)) + " is not supported");
  c.out = c.shape(0);
  // A cast to a half precision type still yields a Float32 slot, as internalType decides; the
  // kernel receives the requested type itself, so the two must not be confused.
  c.outType = internalType(to);
  c.node.kernel = makeCast(elementCount(c.out), c.slot(0).dtype, to);
}

}  // namespace velkora::cpu_runtime::detail
