// Element-wise, data-movement and transformer operations against float64
// reference code.
#include <gtest/gtest.h>

#include <numeric>

#include "model_builder.hpp"
#include "reference.hpp"

namespace {

using namespace vt;

// Upper bound on maxRelError wherever a result is compared with a float64 reference. Tests of
// copied, rounded or layout-independent values use EXPECT_EQ instead and allow no difference.
constexpr double kTol = 1e-5;

// Compiles the builder's graph afresh on each call and returns the first output of a model with
// one input. The view points into a temporary tensor, which lives until the end of the full
// expression and so outlasts predict.
std::vector<float> run1(ModelBuilder& mb, const cr::Shape& xs, const std::vector<float>& x) {
  return mb.compile()->predict({floatTensor(xs, x).view()})[0].toFloats();
}

// The range -8 to 8 crosses the points where the piecewise functions change, such as 0 and 6 for
// relu6. The 3 x 41 = 123 values are not a multiple of 4, 8 or 16, so loops of those widths leave
// a remainder.
TEST(CpuRuntimeElementwise, UnaryActivations) {
  const char* ops[] = {"relu", "relu6", "hardswish", "hardsigmoid", "sigmoid", "tanh", "silu", "gelu"};
  const cr::Shape xs{3, 41};
  const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 11, -8.0f, 8.0f);
  for (const char* op : ops) {
    SCOPED_TRACE(op);
    ModelBuilder mb;
    mb.input("x", xs).node("u", op, {"x"}, "y").output("y");
    ref::V want;
    for (float v : x) want.push_back(ref::act(op, v));
    EXPECT_LT(maxRelError(run1(mb, xs, x), want), kTol);
  }
  // The same op name with an attribute selects another formula, so this graph is checked against
  // its own reference, gelu_tanh, while the loop above covers gelu without the attribute.
  ModelBuilder mb;
  mb.input("x", xs).node("u", "gelu", {"x"}, "y", Map{{"approximate", "tanh"}}).output("y");
  ref::V want;
  for (float v : x) want.push_back(ref::act("gelu_tanh", v));
  EXPECT_LT(maxRelError(run1(mb, xs, x), want), kTol);
}

TEST(CpuRuntimeElementwise, BinaryBroadcasting) {
  struct Case {
    const char* op;
    // out is the shape the runtime must report for the broadcast of a and b. An empty shape stands
    // for a single value.
    cr::Shape a, b, out;
  };
  const Case cases[] = {
      {"add", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}},
      {"mul", {2, 3, 4, 5}, {1, 3, 1, 1}, {2, 3, 4, 5}},
      {"sub", {4}, {3, 1}, {3, 4}},
      {"div", {2, 1, 5}, {1, 4, 1}, {2, 4, 5}},
      {"add", {}, {2, 2}, {2, 2}},
      {"mul", {3, 1, 2}, {2}, {3, 1, 2}},
      // Long rows that are cut into pieces for the team: one merged row, a
      // per-channel operand, and an operand repeated along the rows.
      {"add", {1, 64, 40, 40}, {1, 64, 40, 40}, {1, 64, 40, 40}},
      {"mul", {1, 3, 200, 200}, {1, 3, 1, 1}, {1, 3, 200, 200}},
      {"sub", {3, 1}, {3, 40000}, {3, 40000}},
      {"div", {2, 40000}, {40000}, {2, 40000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + cr::shapeText(c.a) + " " + cr::shapeText(c.b));
    const auto a = randomFloats(static_cast<std::size_t>(count(c.a)), 12);
    // The right operand stays between 0.5 and 2 so that the div cases never divide by a value near
    // zero, which would blow up the quotients.
    auto b = randomFloats(static_cast<std::size_t>(count(c.b)), 13, 0.5f, 2.0f);
    ModelBuilder mb;
    mb.input("a", c.a).input("b", c.b).node("bin", c.op, {"a", "b"}, "y").output("y");
    auto y = mb.compile()->predict({floatTensor(c.a, a).view(), floatTensor(c.b, b).view()});
    ASSERT_EQ(y[0].shape, c.out);
    // Reference through explicit broadcast indexing.
    ref::V want;
    const std::size_t r = c.out.size();
    // Splits the flat output index into axis indices from the last axis forwards, building an
    // offset and stride for each operand. For sub of {4} and {3, 1}, i = 6 gives index 2 on the
    // last axis and 1 on the first, so ia = 2, ib = 1 and the expected value is a[2] - b[1].
    for (std::int64_t i = 0; i < count(c.out); ++i) {
      std::int64_t rem = i, ia = 0, ib = 0, sa = 1, sb = 1;
      for (std::size_t d = r; d-- > 0;) {
        const std::int64_t idx = rem % c.out[d];
        rem /= c.out[d];
        // Distance from the last axis. Shapes are lined up at their right ends, so an operand with
        // fewer axes is skipped for the leading ones and repeats along them.
        const std::size_t fe = r - 1 - d;
        if (fe < c.a.size()) {
          const auto e = c.a[c.a.size() - 1 - fe];
          // An axis of extent 1 adds nothing to the offset, which repeats its one element along
          // the output axis.
          if (e != 1) ia += idx * sa;
          sa *= e;
        }
        if (fe < c.b.size()) {
          const auto e = c.b[c.b.size() - 1 - fe];
          if (e != 1) ib += idx * sb;
          sb *= e;
        }
      }
      const double x = a[static_cast<std::size_t>(ia)], z = b[static_cast<std::size_t>(ib)];
      const std::string op = c.op;
      want.push_back(op == "add" ? x + z : op == "sub" ? x - z : op == "mul" ? x * z : x / z);
    }
    EXPECT_LT(maxRelError(y[0].toFloats(), want), kTol);
  }
}

// A small block, one of a large network's last blocks, whose two dense
// layers are cut into row ranges for the team, and one of its middle blocks,
// whose means the team sums in fixed blocks of pixels (the same bytes on one
// thread).
TEST(CpuRuntimeBlocks, SqueezeExcite) {
  struct Case {
    // r is the width of the hidden layer between the two dense layers: w1 maps c channels to r
    // values and w2 maps them back to c gates.
    std::int64_t n, c, h, w, r;
    const char* gate;
  };
  for (const Case& k : {Case{2, 8, 5, 4, 3, "hardsigmoid"}, Case{2, 8, 5, 4, 3, "sigmoid"},
                        Case{1, 960, 7, 7, 240, "hardsigmoid"}, Case{1, 120, 28, 28, 32, "hardsigmoid"}}) {
    const std::int64_t n = k.n, c = k.c, h = k.h, w = k.w, r = k.r;
    const char* gate = k.gate;
    SCOPED_TRACE(std::string(gate) + " over " + std::to_string(c) + " channels");
    const cr::Shape xs{n, c, h, w};
    const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 14);
    const auto w1 = randomFloats(static_cast<std::size_t>(r * c), 15),
               b1 = randomFloats(static_cast<std::size_t>(r), 16);
    const auto w2 = randomFloats(static_cast<std::size_t>(c * r), 17),
               b2 = randomFloats(static_cast<std::size_t>(c), 18);
    ModelBuilder mb;
    mb.input("x", xs).weight("w1", {r, c}, w1).weight("b1", {r}, b1).weight("w2", {c, r}, w2).weight("b2", {c}, b2);
    mb.node("se", "squeeze_excite", {"x", "w1", "b1", "w2", "b2"}, "y", Map{{"gate", gate}}).output("y");
    ref::V want(x.size());
    // Reference for one batch item at a time: average each channel over its h * w pixels, pass the
    // c means through a relu layer and a gate layer, then multiply every pixel of a channel by
    // that channel's gate.
    for (std::int64_t i = 0; i < n; ++i) {
      ref::V pooled(static_cast<std::size_t>(c));
      for (std::int64_t ch = 0; ch < c; ++ch) {
        double s = 0;
        for (std::int64_t p = 0; p < h * w; ++p) s += x[static_cast<std::size_t>((i * c + ch) * h * w + p)];
        pooled[static_cast<std::size_t>(ch)] = s / static_cast<double>(h * w);
      }
      const auto hid = ref::linear(pooled, toDouble(w1), toDouble(b1), 1, c, r, "relu");
      const auto g = ref::linear(hid, toDouble(w2), toDouble(b2), 1, r, c, gate);
      for (std::int64_t ch = 0; ch < c; ++ch)
        for (std::int64_t p = 0; p < h * w; ++p) {
          const auto at = static_cast<std::size_t>((i * c + ch) * h * w + p);
          want[at] = x[at] * g[static_cast<std::size_t>(ch)];
        }
    }
    const auto got = run1(mb, xs, x);
    EXPECT_LT(maxRelError(got, want), kTol);
    // Compared for equality rather than within kTol: how the work is divided among threads must
    // not change a single value.
    EXPECT_EQ(mb.compile(cr::CompileOptions{1})->predict({floatTensor(xs, x).view()})[0].toFloats(), got);
    // In an fp16 graph the block rounds its own result: the float32 block's
    // result on the input rounded to half, rounded to half.
    ModelBuilder half("fp16");
    // Assigning the graph replaces whatever the constructor put there, so the activation type has
    // to be set after the assignment. The weights sit in a separate file, which must be copied
    // too; copy_file throws if the target already exists.
    half.graph() = mb.graph();
    half.graph()["activation"] = "fp16";
    std::filesystem::copy_file(mb.dir() / "weights.bin", half.dir() / "weights.bin");
    std::vector<float> xh(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) xh[i] = cr::halfToFloat(cr::floatToHalf(x[i]));
    // Runs the float32 graph on the rounded input and rounds once at the end. Equality with the
    // fp16 graph therefore also shows that nothing inside the block, such as the means or the
    // gates, is rounded to half in a way that changes the result.
    auto want16 = run1(mb, xs, xh);
    for (float& v : want16) v = cr::halfToFloat(cr::floatToHalf(v));
    EXPECT_EQ(run1(half, xs, x), want16);
  }
}

TEST(CpuRuntimeBlocks, ResizeBilinear) {
  struct Case {
    std::int64_t h, w, oh, ow;
    bool align;
  };
  // Besides growing and shrinking, the cases cover a single source pixel and a single output
  // pixel, where in - 1 or out - 1 is zero.
  const Case cases[] = {{4, 5, 8, 10, false}, {4, 5, 8, 10, true}, {7, 3, 3, 5, false}, {1, 1, 3, 2, true}, {6, 6, 1, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w) + " -> " + std::to_string(c.oh) + "x" +
                 std::to_string(c.ow) + (c.align ? " align" : ""));
    const cr::Shape xs{1, 2, c.h, c.w};
    const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 19);
    ModelBuilder mb;
    mb.input("x", xs)
        .node("rs", "resize_bilinear", {"x"}, "y", Map{{"size", List{c.oh, c.ow}}, {"align_corners", c.align}})
        .output("y");
    // Maps an output index to a source coordinate. With aligned corners, 4 to 8 sends index 7 to 7
    // * 3 / 7 = 3, the last pixel; a single output pixel takes 0 because out - 1 would divide by
    // zero. Otherwise pixel centres are matched: index 0 gives -0.25, clamped to 0, and index 7
    // gives 3.25.
    auto src = [&](std::int64_t o, std::int64_t in, std::int64_t out) {
      if (c.align) return out > 1 ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0.0;
      return std::max(0.0, (o + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5);
    };
    ref::V want;
    for (std::int64_t p = 0; p < 2; ++p)
      for (std::int64_t oy = 0; oy < c.oh; ++oy)
        for (std::int64_t ox = 0; ox < c.ow; ++ox) {
          const double sy = src(oy, c.h, c.oh), sx = src(ox, c.w, c.ow);
          // The coordinates are never negative, so the cast rounds down.
          const auto y0 = std::min<std::int64_t>(static_cast<std::int64_t>(sy), c.h - 1), x0 = std::min<std::int64_t>(static_cast<std::int64_t>(sx), c.w - 1);
          // The second neighbour is held at the last row or column. At coordinate 3.25 in 4 rows
          // both neighbours are row 3, so the blend returns the edge value instead of reading past
          // the plane.
          const std::int64_t y1 = std::min(y0 + 1, c.h - 1), x1 = std::min(x0 + 1, c.w - 1);
          const double fy = sy - static_cast<double>(y0), fx = sx - static_cast<double>(x0);
          auto at = [&](std::int64_t yy, std::int64_t xx) { return static_cast<double>(x[static_cast<std::size_t>((p * c.h + yy) * c.w + xx)]); };
          want.push_back((1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) + fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1)));
        }
    EXPECT_LT(maxRelError(run1(mb, xs, x), want), kTol);
  }
}

// Data movement is exact: the expected values are the input values themselves.
TEST(CpuRuntimeMovement, ConcatReshapeTransposeSliceAndKvCache) {
  const cr::Shape as{2, 3, 4}, bs{2, 2, 4};
  std::vector<float> a(24), b(16);
  std::iota(a.begin(), a.end(), 0.0f);
  std::iota(b.begin(), b.end(), 100.0f);
  // Concatenations along the middle axis: a small one, and one large enough
  // for the team to copy in ranges that start and end inside the inputs' runs.
  for (const std::int64_t inner : {4, 7001}) {
    SCOPED_TRACE(inner);
    const cr::Shape xs{2, 3, inner}, zs{2, 5, inner};
    std::vector<float> x(static_cast<std::size_t>(count(xs))), z(static_cast<std::size_t>(count(zs)));
    std::iota(x.begin(), x.end(), 0.0f);
    // The second input starts at one million so that its values cannot be mistaken for the
    // first's, which end at 42005 in the large case. All stay below 2^24, where float32 still
    // holds every integer exactly.
    std::iota(z.begin(), z.end(), 1e6f);
    ModelBuilder mb;
    mb.input("x", xs).input("z", zs).node("cat", "concat", {"x", "z"}, "y", Map{{"axis", -2}}).output("y");
    auto y = mb.compile()->predict({floatTensor(xs, x).view(), floatTensor(zs, z).view()})[0];
    ASSERT_EQ(y.shape, (cr::Shape{2, 8, inner}));
    std::vector<float> want;
    // The output alternates between the inputs once per index of the first axis. With inner = 4
    // that is 12 values of x, 20 of z, then the next 12 and 20.
    for (std::int64_t i = 0; i < 2; ++i) {
      want.insert(want.end(), x.begin() + i * 3 * inner, x.begin() + (i + 1) * 3 * inner);
      want.insert(want.end(), z.begin() + i * 5 * inner, z.begin() + (i + 1) * 5 * inner);
    }
    EXPECT_EQ(y.toFloats(), want);
  }
  {
    ModelBuilder mb;
    // The chain goes from [2, 3, 4] to [4, 2, 3], then to [4, 6] as the -1 is worked out as 24 /
    // 6. The slice start of -3 counts from the end and becomes row 1, and the end of 100 is cut
    // back to 4, leaving 3 rows.
    mb.input("a", as)
        .node("t", "transpose", {"a"}, "t", Map{{"perm", List{2, 0, 1}}})
        .node("r", "reshape", {"t"}, "r", Map{{"shape", List{-1, 6}}})
        .node("s", "slice", {"r"}, "y", Map{{"axis", 0}, {"start", -3}, {"end", 100}})
        .output("y");
    auto y = mb.compile()->predict({floatTensor(as, a).view()})[0];
    ASSERT_EQ(y.shape, (cr::Shape{3, 6}));
    std::vector<float> t;  // transpose [2,3,4] -> [4,2,3]
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) t.push_back(a[static_cast<std::size_t>(i * 12 + j * 4 + k)]);
    // Skipping the first 6 values drops row 0 of the [4, 6] tensor, which the slice leaves out.
    EXPECT_EQ(y.toFloats(), std::vector<float>(t.begin() + 6, t.end()));
  }
  {
    // Moving only an axis of extent 1 leaves every element in place; moving
    // the others around it does not.
    const cr::Shape s3{2, 1, 3};
    const std::vector<float> v{0, 1, 2, 3, 4, 5};
    // The first permutation only relabels the shape as [1, 2, 3]. The second gives [3, 1, 2],
    // which reads the two source rows column by column: 0, 3, then 1, 4, then 2, 5.
    const std::pair<List, std::vector<float>> perms[] = {{List{1, 0, 2}, {0, 1, 2, 3, 4, 5}},
                                                         {List{2, 1, 0}, {0, 3, 1, 4, 2, 5}}};
    for (const auto& [perm, want] : perms) {
      ModelBuilder mb;
      mb.input("a", s3).node("t", "transpose", {"a"}, "y", Map{{"perm", perm}}).output("y");
      EXPECT_EQ(mb.compile()->predict({floatTensor(s3, v).view()})[0].toFloats(), want);
    }
  }
  {
    const cr::Shape past{1, 2, 3, 2}, cur{1, 2, 1, 2};
    std::vector<float> p(12), c(4);
    std::iota(p.begin(), p.end(), 0.0f);
    std::iota(c.begin(), c.end(), 50.0f);
    ModelBuilder mb;
    mb.input("past", past).input("new", cur).node("kv", "kv_cache", {"past", "new"}, "y").output("y");
    auto y = mb.compile()->predict({floatTensor(past, p).view(), floatTensor(cur, c).view()})[0];
    ASSERT_EQ(y.shape, (cr::Shape{1, 2, 4, 2}));
    // The new entries are appended along the third axis, separately for each index of the second:
    // 6 past values and 2 new ones, twice. Joining the buffers end to end would wrongly put 50
    // after 11.
    EXPECT_EQ(y.toFloats(), (std::vector<float>{0, 1, 2, 3, 4, 5, 50, 51, 6, 7, 8, 9, 10, 11, 52, 53}));
  }
}

TEST(CpuRuntimeNorm, SoftmaxLayerNormRmsNorm) {
  const cr::Shape xs{3, 4, 7};
  const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 21, -5.0f, 5.0f);
  const auto g = randomFloats(7, 22), be = randomFloats(7, 23);
  for (std::int64_t axis : {-1, 1, 0}) {
    SCOPED_TRACE("softmax axis " + std::to_string(axis));
    ModelBuilder mb;
    mb.input("x", xs).node("sm", "softmax", {"x"}, "y", Map{{"axis", axis}}).output("y");
    const std::size_t ax = static_cast<std::size_t>(axis < 0 ? axis + 3 : axis);
    // The values of one softmax lie inner elements apart. For axis 1 of [3, 4, 7], outer is 3, len
    // is 4 and inner is 7, so there are 21 separate softmaxes of 4 values.
    std::int64_t outer = 1, inner = 1;
    for (std::size_t d = 0; d < ax; ++d) outer *= xs[d];
    for (std::size_t d = ax + 1; d < 3; ++d) inner *= xs[d];
    const std::int64_t len = xs[ax];
    ref::V want(x.size());
    for (std::int64_t o = 0; o < outer; ++o)
      for (std::int64_t i = 0; i < inner; ++i) {
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow, and the
        // common factor cancels in the division by s.
        double m = -INFINITY, s = 0;
        for (std::int64_t j = 0; j < len; ++j) m = std::max(m, static_cast<double>(x[static_cast<std::size_t>((o * len + j) * inner + i)]));
        for (std::int64_t j = 0; j < len; ++j) s += std::exp(x[static_cast<std::size_t>((o * len + j) * inner + i)] - m);
        for (std::int64_t j = 0; j < len; ++j) {
          const auto at = static_cast<std::size_t>((o * len + j) * inner + i);
          want[at] = std::exp(x[at] - m) / s;
        }
      }
    EXPECT_LT(maxRelError(run1(mb, xs, x), want), kTol);
  }
  for (bool rms : {false, true}) {
    SCOPED_TRACE(rms ? "rms_norm" : "layer_norm");
    ModelBuilder mb;
    mb.input("x", xs).weight("g", {7}, g).weight("b", {7}, be);
    // rms_norm takes only a gain, while layer_norm also takes an offset as its third input.
    if (rms) mb.node("n", "rms_norm", {"x", "g"}, "y", Map{{"eps", 1e-3}});
    else mb.node("n", "layer_norm", {"x", "g", "b"}, "y", Map{{"eps", 1e-3}});
    mb.output("y");
    ref::V want;
    // The leading axes are flattened into 3 * 4 = 12 rows of 7, each normalised by itself. The
    // variance divides by 7, not 6, and eps is added under the square root. The mean must be
    // finished before the second loop uses it.
    for (std::size_t r = 0; r < 12; ++r) {
      double mean = 0, var = 0, ms = 0;
      for (std::size_t j = 0; j < 7; ++j) mean += x[r * 7 + j] / 7.0;
      for (std::size_t j = 0; j < 7; ++j) {
        var += (x[r * 7 + j] - mean) * (x[r * 7 + j] - mean) / 7.0;
        ms += static_cast<double>(x[r * 7 + j]) * x[r * 7 + j] / 7.0;
      }
      for (std::size_t j = 0; j < 7; ++j)
        want.push_back(rms ? x[r * 7 + j] / std::sqrt(ms + 1e-3) * g[j] : (x[r * 7 + j] - mean) / std::sqrt(var + 1e-3) * g[j] + be[j]);
    }
    EXPECT_LT(maxRelError(run1(mb, xs, x), want), kTol);
  }
}

TEST(CpuRuntimeTransformer, EmbeddingGathersRows) {
  const auto table = randomFloats(5 * 3, 24);
  for (const char* idType : {"int32", "int64"}) {
    SCOPED_TRACE(idType);
    ModelBuilder mb;
    mb.input("ids", {2, 2}, idType).weight("table", {5, 3}, table).node("emb", "embedding", {"ids", "table"}, "y").output("y");
    auto model = mb.compile();
    // The ids are out of order, repeat row 4 and include both the first and the last row of the
    // table.
    const std::vector<float> ids{4, 0, 2, 4};
    auto y = model->predict({cr::Tensor::fromFloats(std::string(idType) == "int32" ? cr::DType::Int32 : cr::DType::Int64, {2, 2}, ids).view()})[0];
    ASSERT_EQ(y.shape, (cr::Shape{2, 2, 3}));
    std::vector<float> want;
    for (float id : ids) want.insert(want.end(), table.begin() + static_cast<int>(id) * 3, table.begin() + static_cast<int>(id) * 3 + 3);
    // Rows are copied, not computed, so equality is required.
    EXPECT_EQ(y.toFloats(), want);
  }
}

struct AttnCase {
  const char* label;
  // Batch, query heads, key/value heads, query length, key length and width of one head. hq has to
  // be a multiple of hk, since the reference shares each key/value head among hq / hk query heads.
  std::int64_t b, hq, hk, tq, tk, d;
  bool causal;
  const char* mask;  // "", "float", "bool"
  // Lined up at the right with [b, hq, tq, tk]; extents of 1 are repeated. Left empty when there
  // is no mask.
  cr::Shape maskShape;
};

TEST(CpuRuntimeTransformer, AttentionMatchesReference) {
  const AttnCase cases[] = {
      {"plain", 1, 2, 2, 3, 3, 4, false, "", {}},
      {"causal prefill", 2, 2, 2, 5, 5, 8, true, "", {}},
      {"causal decode with cache", 1, 2, 2, 1, 6, 4, true, "", {}},
      {"decode, heads wider than a vector", 1, 8, 2, 1, 40, 72, true, "", {}},
      {"grouped heads", 1, 4, 2, 3, 4, 4, true, "", {}},
      {"float mask broadcast", 2, 2, 2, 3, 4, 4, false, "float", {2, 1, 1, 4}},
      {"bool mask full", 1, 2, 1, 2, 3, 4, false, "bool", {1, 2, 2, 3}},
      {"fully masked row", 1, 1, 1, 2, 2, 4, false, "bool", {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const cr::Shape qs{c.b, c.hq, c.tq, c.d}, ks{c.b, c.hk, c.tk, c.d};
    const auto q = randomFloats(static_cast<std::size_t>(count(qs)), 25), k = randomFloats(static_cast<std::size_t>(count(ks)), 26),
               v = randomFloats(static_cast<std::size_t>(count(ks)), 27);
    const std::string mk = c.mask;
    std::vector<float> mask;
    if (mk == "float") mask = randomFloats(static_cast<std::size_t>(count(c.maskShape)), 28, -3.0f, 0.0f);
    if (mk == "bool") {
      mask.resize(static_cast<std::size_t>(count(c.maskShape)));
      // Zeroes positions 1, 4, 7 and so on. The fully masked case replaces this with {0, 0, 1, 0}:
      // the first query may look at no key and the second only at key 0.
      for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i % 3 != 1) ? 1.0f : 0.0f;
      if (std::string(c.label) == "fully masked row") mask = {0, 0, 1, 0};
    }
    ModelBuilder mb;
    mb.input("q", qs).input("k", ks).input("v", ks);
    std::vector<std::string> ins{"q", "k", "v"};
    // The mask is an optional fourth input. The tensors in ts must be added in the same order as
    // the inputs are declared here.
    if (!mk.empty()) {
      mb.input("m", c.maskShape, mk == "float" ? "float32" : "bool");
      ins.push_back("m");
    }
    mb.node("att", "attention", ins, "y", Map{{"causal", c.causal}}).output("y");
    std::vector<cr::Tensor> ts{floatTensor(qs, q), floatTensor(ks, k), floatTensor(ks, v)};
    if (!mk.empty()) ts.push_back(cr::Tensor::fromFloats(mk == "float" ? cr::DType::Float32 : cr::DType::Bool, c.maskShape, mask));
    // The views are taken only once ts is complete, because push_back may move the tensors, and ts
    // has to stay alive until predict returns.
    std::vector<cr::TensorView> views;
    for (auto& t : ts) views.push_back(t.view());
    auto y = mb.compile()->predict(views)[0];
    const double scale = 1 / std::sqrt(static_cast<double>(c.d));
    // Finds the mask value for a full index by walking the axes from the right. For shape {2, 1,
    // 1, 4} and index (1, 1, 2, 3), the last axis gives 3, the two of extent 1 add nothing and the
    // first adds 1 * 4, so the offset is 7.
    auto maskAt = [&](std::int64_t b, std::int64_t h, std::int64_t i, std::int64_t j) {
      const cr::Shape full{c.b, c.hq, c.tq, c.tk};
      const std::int64_t idx[4] = {b, h, i, j};
      std::int64_t off = 0, stride = 1;
      for (std::size_t t = 0; t < c.maskShape.size(); ++t) {
        const std::size_t md = c.maskShape.size() - 1 - t, fd = 3 - t;
        if (c.maskShape[md] != 1) off += idx[fd] * stride;
        stride *= c.maskShape[md];
      }
      (void)full;
      return static_cast<double>(mask[static_cast<std::size_t>(off)]);
    };
    ref::V want;
    for (std::int64_t b = 0; b < c.b; ++b)
      for (std::int64_t h = 0; h < c.hq; ++h)
        for (std::int64_t i = 0; i < c.tq; ++i) {
          // Neighbouring query heads share a key/value head. With 8 and 2 heads, query heads 0 to
          // 3 use head 0 and 4 to 7 use head 1.
          const std::int64_t kh = h / (c.hq / c.hk);
          std::vector<double> s;
          std::vector<std::int64_t> keys;
          for (std::int64_t j = 0; j < c.tk; ++j) {
            // The queries are the last tq of the tk positions, so query i sits at i + tk - tq and
            // sees keys up to there. With 1 query and 6 keys it sees all 6; in the prefill of 5 by
            // 5, query 0 sees only key 0.
            if (c.causal && j > i + c.tk - c.tq) continue;
            double dot = 0;
            for (std::int64_t e = 0; e < c.d; ++e)
              dot += q[static_cast<std::size_t>(((b * c.hq + h) * c.tq + i) * c.d + e)] * k[static_cast<std::size_t>(((b * c.hk + kh) * c.tk + j) * c.d + e)];
            dot *= scale;
            // A float mask is added to the score after scaling, whereas a zero in a bool mask
            // removes the key altogether.
            if (mk == "float") dot += maskAt(b, h, i, j);
            if (mk == "bool" && maskAt(b, h, i, j) == 0) continue;
            s.push_back(dot);
            keys.push_back(j);
          }
          // The softmax runs over the remaining keys only. If none remain, no loop over s runs, so
          // nothing is divided by the zero sum and the expected output for that query is 0.
          double m = -INFINITY, sum = 0;
          for (double x : s) m = std::max(m, x);
          for (double x : s) sum += std::exp(x - m);
          for (std::int64_t e = 0; e < c.d; ++e) {
            double acc = 0;
            for (std::size_t t = 0; t < s.size(); ++t)
              acc += std::exp(s[t] - m) / sum * v[static_cast<std::size_t>(((b * c.hk + kh) * c.tk + keys[t]) * c.d + e)];
            want.push_back(acc);
          }
        }
    EXPECT_LT(maxRelError(y.toFloats(), want), kTol);
  }
}

TEST(CpuRuntimeTransformer, RotaryEmbedding) {
  struct Case {
    const char* label;
    bool interleaved, positions;
    // dims is how many leading values of each row are rotated; offset is the position of the first
    // time step when no positions are passed in.
    std::int64_t dims, offset;
    bool perBatch = false;  // positions [B, T] rather than [T]
  };
  const Case cases[] = {{"half split", false, false, 8, 0},
                        {"interleaved", true, false, 8, 0},
                        {"partial dims offset", false, false, 4, 5},
                        {"positions input", false, true, 8, 0},
                        {"positions per batch", false, true, 8, 0, true}};
  const cr::Shape xs{2, 2, 3, 8};
  const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 29);
  // Deliberately not in ascending order. One set per batch item reads these as {7, 2, 11} and {0,
  // 5, 3}; shared positions use just the first three.
  const std::vector<float> pos{7, 2, 11, 0, 5, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const cr::Shape ps = c.perBatch ? cr::Shape{2, 3} : cr::Shape{3};
    ModelBuilder mb;
    mb.input("x", xs);
    std::vector<std::string> ins{"x"};
    if (c.positions) {
      mb.input("p", ps, "int32");
      ins.push_back("p");
    }
    mb.node("rope", "rotary", ins, "y", Map{{"dims", c.dims}, {"offset", c.offset}, {"interleaved", c.interleaved}, {"base", 500.0}})
        .output("y");
    auto model = mb.compile();
    auto xt = floatTensor(xs, x);
    auto pt = cr::Tensor::fromFloats(cr::DType::Int32, ps, std::vector<float>(pos.begin(), pos.begin() + count(ps)));
    auto y = c.positions ? model->predict({xt.view(), pt.view()})[0] : model->predict({xt.view()})[0];
    // Starting from a copy of the input leaves the values beyond dims as they were: with dims = 4,
    // the last 4 of each row of 8 must pass through unchanged.
    ref::V want = toDouble(x);
    for (std::int64_t b = 0; b < 2; ++b)
      for (std::int64_t h = 0; h < 2; ++h)
        for (std::int64_t t = 0; t < 3; ++t) {
          const double p = !c.positions ? static_cast<double>(c.offset + t)
                                        : pos[static_cast<std::size_t>(c.perBatch ? b * 3 + t : t)];
          const std::size_t row = static_cast<std::size_t>(((b * 2 + h) * 3 + t) * 8);
          // Each pair turns by its own angle, slower as i grows: with dims = 8, pair 1 has the
          // factor 500^-0.25, about 0.211, so position 2 turns it by about 0.423 radians.
          for (std::int64_t i = 0; i < c.dims / 2; ++i) {
            const double ang = p * std::pow(500.0, -2.0 * static_cast<double>(i) / static_cast<double>(c.dims));
            // The two layouts differ only in which values form a pair. For i = 1 and dims = 8,
            // interleaved takes elements 2 and 3, half split takes 1 and 5.
            const std::size_t i0 = row + static_cast<std::size_t>(c.interleaved ? 2 * i : i);
            const std::size_t i1 = row + static_cast<std::size_t>(c.interleaved ? 2 * i + 1 : i + c.dims / 2);
            // Both lines read from x, not want, since the second needs the value that the first
            // has just replaced.
            want[i0] = x[i0] * std::cos(ang) - x[i1] * std::sin(ang);
            want[i1] = x[i1] * std::cos(ang) + x[i0] * std::sin(ang);
          }
        }
    EXPECT_LT(maxRelError(y.toFloats(), want), kTol);
  }
}

TEST(CpuRuntimeCast, RoundsTruncatesAndConvertsOutputs) {
  const cr::Shape xs{6};
  // Edge values for the three casts: 1/4096 is less than half a float16 step above 1, 65519 lies
  // just below the point where float16 rounds to infinity, and 1e-8 is under half of the smallest
  // float16 subnormal.
  const std::vector<float> x{1.0f + 1.0f / 4096, -2.7f, 3.9f, 65519.0f, -0.5f, 1e-8f};
  ModelBuilder mb;
  mb.input("x", xs)
      .node("h", "cast", {"x"}, "h", Map{{"dtype", "float16"}})
      .node("i", "cast", {"x"}, "i", Map{{"dtype", "int32"}})
      .node("b", "cast", {"x"}, "b", Map{{"dtype", "bfloat16"}})
      .output("h", "float16")
      .output("i", "int64")
      .output("b", "float32");
  auto y = mb.compile()->predict({floatTensor(xs, x).view()});
  ASSERT_EQ(y[0].dtype, cr::DType::Float16);
  // 65519 rounds to 65504, the largest finite float16 value, and 1e-8 to zero.
  EXPECT_EQ(y[0].toFloats(), (std::vector<float>{1.0f, -2.69921875f, 3.900390625f, 65504.0f, -0.5f, 0.0f}));
  ASSERT_EQ(y[1].dtype, cr::DType::Int64);
  // The cast to int32 drops the fraction towards zero, so -2.7 becomes -2 and not -3; widening the
  // output to int64 keeps the values.
  EXPECT_EQ(y[1].toFloats(), (std::vector<float>{1, -2, 3, 65519, 0, 0}));
  // bfloat16 has float32's exponent range but fewer mantissa bits. So 1e-8 survives, while 65519
  // moves up to 65536, as neighbouring values below that are 256 apart.
  EXPECT_EQ(y[2].toFloats(), (std::vector<float>{1.0f, -2.703125f, 3.90625f, 65536.0f, -0.5f, 1.0011717677116394e-08f}));
}

// Results are written by their nodes straight into the output tensors, whose
// storage goes round from one prediction to the next: a value handed out
// twice, one a later node still reads, an input handed straight out and one
// converted to float16 must all hold their own values, and outputs still
// held must keep theirs while later predictions run. 300 Ki values: large
// enough for the kept blocks.
TEST(CpuRuntimeOutputs, EveryOutputHoldsItsValueAcrossPredictions) {
  const cr::Shape xs{3, 100000};
  const auto n = static_cast<std::size_t>(count(xs));
  ModelBuilder mb;
  mb.input("x", xs)
      .node("h", "relu", {"x"}, "h")
      .node("g", "add", {"h", "x"}, "g")
      .output("h")
      .output("g")
      .output("h")
      .output("x")
      .output("g", "float16");
  const auto model = mb.compile();
  // Recomputes the expected outputs in float32, as the graph does, so they can be compared for
  // equality. Since g is relu(x) + x, an input of 1.5 gives 3 and -1.5 gives -1.5. A failing
  // ASSERT_EQ leaves only this lambda, not the test.
  auto check = [&](const std::vector<cr::Tensor>& y, const std::vector<float>& x) {
    ASSERT_EQ(y.size(), 5u);
    std::vector<float> h(n), g(n), g16(n);
    for (std::size_t i = 0; i < n; ++i) {
      h[i] = std::max(x[i], 0.0f);
      g[i] = h[i] + x[i];
      g16[i] = cr::halfToFloat(cr::floatToHalf(g[i]));
    }
    EXPECT_EQ(y[0].toFloats(), h);
    EXPECT_EQ(y[1].toFloats(), g);
    EXPECT_EQ(y[2].toFloats(), h);
    EXPECT_EQ(y[3].toFloats(), x);
    EXPECT_EQ(y[4].toFloats(), g16);
  };
  // Different seeds give different contents, so values left over from an earlier prediction would
  // not pass for the current ones.
  const auto x1 = randomFloats(n, 31), x2 = randomFloats(n, 32), x3 = randomFloats(n, 33);
  const auto held = model->predict({floatTensor(xs, x1).view()});
  check(held, x1);
  // x2 returns after x3, so the same input must give the same values again whatever the storage
  // held in between.
  for (const auto& x : {x2, x3, x2}) {
    check(model->predict({floatTensor(xs, x).view()}), x);  // freed at once: its blocks go round
    check(held, x1);
  }
}

// A freed large block is handed to the next tensor of its size; a tensor made
// zero-filled is zero even on a block that held other values.
TEST(CpuRuntimeOutputs, KeptStorageIsReusedAndZeroFilledWhenAskedFor) {
  const cr::Shape s{1 << 19};  // 2 MiB of float32
  const std::byte* first = nullptr;
  {
    auto t = cr::Tensor::uninitialised(cr::DType::Float32, s);
    // A non-zero pattern is needed here: without it, the zero check below could pass on a block
    // that nobody had cleared.
    std::fill(t.data.begin(), t.data.end(), std::byte{0x5a});
    first = t.data.data();
  }
  cr::Tensor z(cr::DType::Float32, s);
  // first is only compared as an address; the tensor it came from is gone, so it must not be read
  // through.
  EXPECT_EQ(z.data.data(), first);
  EXPECT_TRUE(std::all_of(z.data.begin(), z.data.end(), [](std::byte b) { return b == std::byte{0}; }));
  // One value longer than the freed size, and created while z still occupies the block.
  cr::Tensor other(cr::DType::Float32, {(1 << 19) + 1});
  EXPECT_NE(other.data.data(), first);
}

}  // namespace

namespace {

// Convolutions hand their results on in the processor's layout (channels-last
// or blocks of 8 channels); squeeze-excite, bilinear resizing, channel
// concatenation and global pooling take them as they are and must give the
// bytes they give for the same values laid out plain. 16 and 24 channels:
// whole blocks of 8, and (with 24) channels-last where blocks are not 16.
TEST(CpuRuntimeLayouts, OperationsAfterConvolutionsMatchPlainInputs) {
  for (const std::int64_t ch : {16, 24}) {
    SCOPED_TRACE(std::to_string(ch) + " channels");
    // A 3 x 3 kernel with padding 1 keeps the 9 x 9 extent, so both convolutions turn 8 channels
    // into ch channels of the same size.
    const cr::Shape xs{1, 8, 9, 9}, ws{ch, 8, 3, 3};
    const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 110);
    const auto w0 = randomFloats(static_cast<std::size_t>(count(ws)), 111, -0.3f, 0.3f);
    const auto w1 = randomFloats(static_cast<std::size_t>(count(ws)), 112, -0.3f, 0.3f);
    const std::int64_t r = 8;
    const auto s1 = randomFloats(static_cast<std::size_t>(r * ch), 113),
               b1 = randomFloats(static_cast<std::size_t>(r), 114);
    const auto s2 = randomFloats(static_cast<std::size_t>(ch * r), 115),
               b2 = randomFloats(static_cast<std::size_t>(ch), 116);
    // The operations under test, on values a and b of shape [1, ch, 9, 9].
    auto tail = [&](ModelBuilder& mb) {
      // Adds the same weights and nodes to whichever builder it is given, which must already
      // define a and b. That leaves the origin of a and b, convolution results or model inputs, as
      // the only difference between the two graphs.
      mb.weight("s1", {r, ch}, s1).weight("b1", {r}, b1).weight("s2", {ch, r}, s2).weight("b2", {ch}, b2);
      mb.node("se", "squeeze_excite", {"a", "s1", "b1", "s2", "b2"}, "e");
      mb.node("up", "resize_bilinear", {"e"}, "u", Map{{"size", List{14, 11}}});
      // Joins two convolution results with a value computed from one of them, giving 3 * ch
      // channels (48 or 72), which the pooling then reduces to one mean each.
      mb.node("cat", "concat", {"a", "b", "e"}, "k", Map{{"axis", 1}});
      mb.node("gap", "global_avg_pool", {"k"}, "g");
      mb.output("u").output("k").output("g");
    };
    ModelBuilder convs;
    convs.input("x", xs).weight("w0", ws, w0).weight("w1", ws, w1);
    // Only this convolution has a relu, so a has no negative values while b may have some.
    convs.node("c0", "conv2d", {"x", "w0"}, "a", Map{{"padding", List{1}}, {"activation", "relu"}});
    convs.node("c1", "conv2d", {"x", "w1"}, "b", Map{{"padding", List{1}}});
    tail(convs);
    const auto got = convs.compile()->predict({floatTensor(xs, x).view()});
    // The same values as plain model inputs.
    ModelBuilder first;
    // Runs just the convolutions and hands a and b out as model outputs. The comparison relies on
    // these being the same bytes that the joined graph computes internally, hence the same weights
    // and attributes.
    first.input("x", xs).weight("w0", ws, w0).weight("w1", ws, w1);
    first.node("c0", "conv2d", {"x", "w0"}, "a", Map{{"padding", List{1}}, {"activation", "relu"}});
    first.node("c1", "conv2d", {"x", "w1"}, "b", Map{{"padding", List{1}}});
    first.output("a").output("b");
    const auto ab = first.compile()->predict({floatTensor(xs, x).view()});
    ModelBuilder plain;
    plain.input("a", {1, ch, 9, 9}).input("b", {1, ch, 9, 9});
    tail(plain);
    const auto want = plain.compile()->predict({ab[0].view(), ab[1].view()});
    ASSERT_EQ(got.size(), want.size());
    // Compares the raw bytes instead of the floats, which also tells 0.0 from -0.0.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, want[i].data) << "output " << i;
  }
}

}  // namespace
