// Matmul, linear, convolution and pooling against float64 reference code.
#include <gtest/gtest.h>

#include "model_builder.hpp"
#include "reference.hpp"

namespace {

using namespace vt;

constexpr double kF32Tol = 1e-5;

// The precisions of a float graph, each with its tolerance against float64.
struct Precision {
  const char* activation;
  double tol;
};
constexpr Precision kPrecisions[] = {{"fp32", kF32Tol}, {"fp16", 4e-3}, {"bf16", 3e-2}};

// A graph's two results against float64 and, in an fp16 or bf16 graph,
// every value one of that format.
void expectResults(const std::vector<cr::Tensor>& got, const ref::V& a, const ref::V& y, const Precision& p) {
  EXPECT_LT(maxRelError(got[0].toFloats(), a), p.tol);
  EXPECT_LT(maxRelError(got[1].toFloats(), y), p.tol);
  const std::string act = p.activation;
  for (const auto& t : got)
    for (float v : t.toFloats()) {
      if (act == "fp16") {
        ASSERT_EQ(cr::halfToFloat(cr::floatToHalf(v)), v);
      } else if (act == "bf16") {
        ASSERT_EQ(cr::bfloat16ToFloat(cr::floatToBFloat16(v)), v);
      }
    }
}

struct LinearCase {
  const char* label;
  cr::Shape x;
  std::int64_t n;
  bool bias;
  const char* act;
};

TEST(CpuRuntimeLinear, MatchesReference) {
  const LinearCase cases[] = {
      {"vector", {1, 7}, 5, true, "none"},       {"batch relu", {9, 33}, 17, true, "relu"},
      {"rank 3 no bias", {2, 3, 16}, 8, false, "none"}, {"gelu", {4, 64}, 31, true, "gelu"},
      {"hardswish", {3, 5}, 6, true, "hardswish"}, {"silu", {2, 12}, 3, false, "silu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t k = c.x.back(), m = count(c.x) / k;
    const auto x = randomFloats(static_cast<std::size_t>(m * k), 1);
    const auto w = randomFloats(static_cast<std::size_t>(c.n * k), 2);
    const auto b = randomFloats(static_cast<std::size_t>(c.n), 3);
    ModelBuilder mb;
    mb.input("x", c.x).weight("w", {c.n, k}, w);
    std::vector<std::string> ins{"x", "w"};
    if (c.bias) {
      mb.weight("b", {c.n}, b);
      ins.push_back("b");
    }
    mb.node("fc", "linear", ins, "y", Map{{"activation", c.act}}).output("y");
    auto model = mb.compile();
    cr::Shape yshape = c.x;
    yshape.back() = c.n;
    ASSERT_EQ(model->outputs()[0].shape, yshape);
    auto y = model->predict({floatTensor(c.x, x).view()});
    const auto want = ref::linear(toDouble(x), toDouble(w), c.bias ? toDouble(b) : ref::V{}, m, k, c.n, c.act);
    EXPECT_LT(maxRelError(y[0].toFloats(), want), kF32Tol);
  }
}

// A layer of one row reads its weight as the model stores it (half, or int8
// codes with a scale per output row): the result is that of the same layer
// with the decoded float32 weight, byte for byte, on one thread or the whole
// team. 1315 columns take every vector step and a tail; 300 rows are cut
// into ranges for the team.
TEST(CpuRuntimeLinear, OneRowReadsTheWeightAsStored) {
  struct Case {
    const char* label;
    const char* encoding;
    const char* op;  // linear: weight [N, K]; matmul: weight [K, N]
  };
  const Case cases[] = {{"float32", "float32", "linear"},
                        {"half", "float16", "linear"},
                        {"int8 rows", "int8", "linear"},
                        {"half [K, N]", "float16", "matmul"},
                        {"int8 columns [K, N]", "int8", "matmul"}};
  constexpr std::int64_t k = 1315, n = 300;
  const auto x = randomFloats(k, 11);
  const auto b = randomFloats(n, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bool kn = std::string(c.op) == "matmul";
    const cr::Shape ws = kn ? cr::Shape{k, n} : cr::Shape{n, k};
    auto w = randomFloats(static_cast<std::size_t>(n * k), 13, -0.05f, 0.05f);
    std::vector<std::uint16_t> half(w.size());
    std::vector<std::int8_t> q(w.size());
    const auto scales = randomFloats(n, 14, 0.0002f, 0.0008f);
    for (std::size_t i = 0; i < w.size(); ++i) {
      half[i] = cr::floatToHalf(w[i]);
      q[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
      const std::size_t row = kn ? i % n : i / k;  // the scale's axis: 0 for linear, 1 for [K, N]
      if (std::string(c.encoding) == "float16") w[i] = cr::halfToFloat(half[i]);
      if (std::string(c.encoding) == "int8") w[i] = static_cast<float>(q[i]) * scales[row];
    }
    // The weight of the second model holds the decoded values as float32.
    auto build = [&](ModelBuilder& mb, bool stored) {
      mb.input("x", {1, k});
      if (!stored || std::string(c.encoding) == "float32") {
        mb.weight("w", ws, w);
      } else if (std::string(c.encoding) == "float16") {
        mb.weightRaw("w", "float16", ws, half.data(), half.size() * 2);
      } else {
        mb.weightRaw("w", "int8", ws, q.data(), q.size(),
                     Map{{"axis", kn ? 1 : 0}, {"scales", Value(mb.block(scales.data(), scales.size() * 4))}});
      }
      mb.weight("b", {1, n}, b);
      if (kn) {
        mb.node("mm", "matmul", {"x", "w"}, "p").node("add", "add", {"p", "b"}, "y");
      } else {
        mb.weight("bias", {n}, b);
        mb.node("fc", "linear", {"x", "w", "bias"}, "y", Map{{"activation", "relu"}});
      }
      mb.output("y");
    };
    ModelBuilder stored, decoded;
    build(stored, true);
    build(decoded, false);
    const auto in = floatTensor({1, k}, x);
    const auto got = stored.compile()->predict({in.view()});
    EXPECT_EQ(got[0].data, decoded.compile()->predict({in.view()})[0].data);
    EXPECT_EQ(got[0].data, stored.compile(cr::CompileOptions{1})->predict({in.view()})[0].data);
    std::vector<float> wnk(w.size());
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t col = 0; col < k; ++col)
        wnk[static_cast<std::size_t>(r * k + col)] = w[static_cast<std::size_t>(kn ? col * n + r : r * k + col)];
    const auto want = ref::linear(toDouble(x), toDouble(wnk), toDouble(b), 1, k, n, kn ? "none" : "relu");
    EXPECT_LT(maxRelError(got[0].toFloats(), want), kF32Tol);
  }
}

TEST(CpuRuntimeMatMul, BatchedBroadcastAndTransposes) {
  struct Case {
    const char* label;
    cr::Shape a, b;
    bool ta, tb, constB;
  };
  const Case cases[] = {
      {"plain", {3, 4}, {4, 5}, false, false, false},
      {"batched", {2, 3, 4}, {2, 4, 5}, false, false, false},
      {"broadcast b", {2, 2, 3, 4}, {1, 4, 6}, false, false, false},
      {"broadcast a", {1, 3, 4}, {3, 4, 2}, false, false, false},
      {"transpose a", {2, 4, 3}, {2, 4, 5}, true, false, false},
      {"transpose b", {2, 3, 4}, {2, 5, 4}, false, true, false},
      {"constant b", {2, 3, 4}, {4, 6}, false, false, true},
      {"constant b transposed", {5, 4}, {6, 4}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto a = randomFloats(static_cast<std::size_t>(count(c.a)), 4);
    const auto b = randomFloats(static_cast<std::size_t>(count(c.b)), 5);
    ModelBuilder mb;
    mb.input("a", c.a);
    if (c.constB) mb.weight("b", c.b, b);
    else mb.input("b", c.b);
    mb.node("mm", "matmul", {"a", "b"}, "y", Map{{"transpose_a", c.ta}, {"transpose_b", c.tb}}).output("y");
    auto model = mb.compile();
    std::vector<cr::TensorView> views;
    auto ta = floatTensor(c.a, a), tb = floatTensor(c.b, b);
    views.push_back(ta.view());
    if (!c.constB) views.push_back(tb.view());
    auto y = model->predict(views);
    // Reference: walk the broadcast batch explicitly.
    const std::size_t ra = c.a.size(), rb = c.b.size();
    const std::int64_t m = c.ta ? c.a[ra - 1] : c.a[ra - 2], k = c.ta ? c.a[ra - 2] : c.a[ra - 1];
    const std::int64_t n = c.tb ? c.b[rb - 2] : c.b[rb - 1];
    const std::size_t r = std::max(ra, rb) - 2;
    cr::Shape batch(r);
    auto ext = [&](const cr::Shape& s, std::size_t d) {  // batch extent d of r, right aligned
      const std::size_t off = r - (s.size() - 2);
      return d < off ? std::int64_t{1} : s[d - off];
    };
    for (std::size_t d = 0; d < r; ++d) batch[d] = std::max(ext(c.a, d), ext(c.b, d));
    const std::int64_t nb = count(batch);
    ref::V want(static_cast<std::size_t>(nb * m * n));
    for (std::int64_t bi = 0; bi < nb; ++bi) {
      std::int64_t rem = bi, ia = 0, ib = 0, sa = 1, sb = 1;
      for (std::size_t d = r; d-- > 0;) {
        const std::int64_t idx = rem % batch[d];
        rem /= batch[d];
        if (ext(c.a, d) != 1) ia += idx * sa;
        if (ext(c.b, d) != 1) ib += idx * sb;
        sa *= ext(c.a, d);
        sb *= ext(c.b, d);
      }
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
          double s = 0;
          for (std::int64_t q = 0; q < k; ++q) {
            const double av = a[static_cast<std::size_t>(ia * m * k + (c.ta ? q * m + i : i * k + q))];
            const double bv = b[static_cast<std::size_t>(ib * k * n + (c.tb ? j * k + q : q * n + j))];
            s += av * bv;
          }
          want[static_cast<std::size_t>((bi * m + i) * n + j)] = s;
        }
    }
    cr::Shape yshape = batch;
    yshape.push_back(m);
    yshape.push_back(n);
    EXPECT_EQ(y[0].shape, yshape);
    EXPECT_LT(maxRelError(y[0].toFloats(), want), kF32Tol);
  }
}

TEST(CpuRuntimeConv, MatchesReference) {
  struct Case {
    const char* label;
    ref::Conv g;
    const char* op;
    const char* act;
  };
  const Case cases[] = {
      {"1x1", {1, 3, 5, 5, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, "conv2d", "none"},
      {"3x3 pad relu", {2, 4, 7, 6, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "conv2d", "relu"},
      {"stride 2", {1, 3, 9, 9, 8, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1}, "conv2d", "none"},
      {"asymmetric pad", {1, 2, 6, 7, 3, 3, 2, 1, 1, 2, 1, 1, 0, 1, 2, 0}, "conv2d", "hardswish"},
      {"dilation 2", {1, 4, 10, 10, 4, 3, 3, 1, 1, 1, 2, 2, 2, 2, 2, 2}, "conv2d", "none"},
      // Dilated kernels wider than the input. In 8-channel blocks (without
      // AVX-512) oneDNN has only its reference kernel for them, so these run
      // tap by tap; the last one has more input channels than one chunk's
      // weights keep in cache, so the chunks' sums add up.
      {"atrous wider than input", {1, 16, 10, 10, 16, 3, 3, 1, 1, 1, 12, 12, 12, 12, 12, 12}, "conv2d", "relu"},
      {"atrous batch stride 2 asymmetric", {2, 8, 9, 7, 8, 3, 3, 1, 2, 1, 8, 8, 9, 8, 7, 9}, "conv2d", "hardswish"},
      {"atrous on a large image", {1, 128, 128, 128, 8, 3, 3, 1, 1, 1, 70, 70, 70, 70, 70, 70}, "conv2d", "none"},
      {"atrous deep input", {1, 400, 12, 13, 40, 3, 3, 1, 1, 1, 7, 7, 7, 7, 7, 7}, "conv2d", "relu"},
      // Channel counts that fill no blocks: channels-last, and a plain input
      // into blocks, across stride 2.
      {"atrous channels-last", {1, 12, 9, 11, 21, 3, 3, 1, 1, 1, 10, 10, 10, 10, 10, 10}, "conv2d", "relu6"},
      {"atrous plain input", {1, 5, 8, 9, 24, 3, 3, 1, 1, 2, 9, 9, 9, 9, 9, 9}, "conv2d", "none"},
      // 1x1 onto a small image with many output channels: cut into slices of
      // output channels without AVX-512.
      {"1x1 small image", {1, 64, 7, 7, 512, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, "conv2d", "hardswish"},
      {"1x1 stride 2 onto a small image", {1, 32, 13, 13, 520, 1, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0}, "conv2d", "none"},
      {"groups 2", {1, 4, 6, 6, 6, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1}, "conv2d", "relu6"},
      {"depthwise", {1, 6, 8, 8, 6, 3, 3, 6, 1, 1, 1, 1, 1, 1, 1, 1}, "depthwise_conv2d", "none"},
      {"depthwise x2 stride 2", {2, 3, 9, 9, 6, 5, 5, 3, 2, 2, 1, 1, 2, 2, 2, 2}, "depthwise_conv2d", "relu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto& g = c.g;
    const cr::Shape xs{g.n, g.c, g.h, g.w}, ws{g.o, g.c / g.groups, g.kh, g.kw};
    const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 6);
    const auto w = randomFloats(static_cast<std::size_t>(count(ws)), 7);
    const auto b = randomFloats(static_cast<std::size_t>(g.o), 8);
    ModelBuilder mb;
    mb.input("x", xs).weight("w", ws, w).weight("b", {g.o}, b);
    Map attrs{{"stride", List{g.sh, g.sw}},
              {"dilation", List{g.dh, g.dw}},
              {"padding", List{g.pt, g.pl, g.pb, g.pr}},
              {"activation", c.act}};
    if (std::string(c.op) == "conv2d") attrs.set("groups", g.groups);
    mb.node("conv", c.op, {"x", "w", "b"}, "y", attrs).output("y");
    auto model = mb.compile();
    EXPECT_EQ(model->outputs()[0].shape, (cr::Shape{g.n, g.o, g.oh(), g.ow()}));
    auto y = model->predict({floatTensor(xs, x).view()});
    EXPECT_LT(maxRelError(y[0].toFloats(), ref::conv(g, toDouble(x), toDouble(w), toDouble(b), c.act)), kF32Tol);
  }
}

// A residual block's tail on a small image, the shapes that run as slices
// of output channels or on the runtime's own 1x1 kernel without AVX-512:
// each fuses the activation and the residual add, and in an fp16 or bf16
// graph rounds its own result, which must then hold values of that format.
TEST(CpuRuntimeConv, SmallImageResidualTailInEveryPrecision) {
  // ResNet-50's last 1x1 layers: 512 outputs at 7 x 7, and 1024 at 14 x 14,
  // once with stride 2 as its downsampling layer (slices); a reduction at
  // 14 x 14 and a downsampling onto 14 x 14 from an odd side (the 1x1
  // kernel).
  struct Geometry {
    const char* label;
    std::int64_t c, h, o, stride;
  };
  for (const Geometry gm :
       {Geometry{"7x7, 512 outputs", 64, 7, 512, 1}, Geometry{"14x14, 1024 outputs", 48, 14, 1024, 1},
        Geometry{"28x28 stride 2, 1032 outputs", 40, 28, 1032, 2}, Geometry{"14x14, 256 to 64", 256, 14, 64, 1},
        Geometry{"27x27 stride 2, 32 to 48", 32, 27, 48, 2}}) {
    SCOPED_TRACE(gm.label);
    const ref::Conv g{1, gm.c, gm.h, gm.h, gm.o, 1, 1, 1, gm.stride, gm.stride, 1, 1, 0, 0, 0, 0};
    const cr::Shape xs{1, gm.c, gm.h, gm.h}, ws{gm.o, gm.c, 1, 1};
    const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 60);
    const auto w0 = randomFloats(static_cast<std::size_t>(count(ws)), 61, -0.2f, 0.2f);
    const auto w1 = randomFloats(static_cast<std::size_t>(count(ws)), 62, -0.2f, 0.2f);
    const auto b = randomFloats(static_cast<std::size_t>(gm.o), 63);
    const ref::V a = ref::conv(g, toDouble(x), toDouble(w0), toDouble(b), "relu");
    ref::V y = ref::conv(g, toDouble(x), toDouble(w1), {}, "none");
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::max(0.0, y[i] + a[i]);
    const Map conv{{"stride", List{gm.stride, gm.stride}}};
    Map relu = conv;
    relu.set("activation", "relu");
    for (const Precision& c : kPrecisions) {
      SCOPED_TRACE(c.activation);
      ModelBuilder mb(c.activation);
      mb.input("x", xs).weight("w0", ws, w0).weight("w1", ws, w1).weight("b", {gm.o}, b);
      mb.node("c0", "conv2d", {"x", "w0", "b"}, "a", relu);
      mb.node("c1", "conv2d", {"x", "w1"}, "t", conv)
          .node("add", "add", {"t", "a"}, "s")
          .node("relu", "relu", {"s"}, "y");
      mb.output("a").output("y");
      expectResults(mb.compile()->predict({floatTensor(xs, x).view()}), a, y, c);
    }
  }
}

// 3x3 convolutions of padding 1 on images of 28 x 28 or more (ResNet-50's
// 56 x 56 and 28 x 28 layers), which without AVX-512 run by Winograd's
// F(2x2, 3x3) at stride 1 and tap by tap at stride 2: odd and even sides
// (tiles cut by the edge), two layers in a row (the second, of stride 1,
// reads the first one's blocks of 8 channels), and in an fp16 or bf16 graph
// the kernels' own rounding.
TEST(CpuRuntimeConv, ThreeByThreeOnLargeImagesInEveryPrecision) {
  struct Geometry {
    const char* label;
    std::int64_t c, h, w, o, stride;
  };
  for (const Geometry gm :
       {Geometry{"29 x 30, 24 to 32", 24, 29, 30, 32, 1}, Geometry{"28 x 31, 64 to 16", 64, 28, 31, 16, 1},
        Geometry{"29 x 28 stride 2, 32 to 48", 32, 29, 28, 48, 2}}) {
    SCOPED_TRACE(gm.label);
    const ref::Conv g0{1, gm.c, gm.h, gm.w, gm.o, 3, 3, 1, gm.stride, gm.stride, 1, 1, 1, 1, 1, 1};
    const ref::Conv g1{1, gm.o, g0.oh(), g0.ow(), gm.o, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const cr::Shape xs{1, gm.c, gm.h, gm.w}, w0s{gm.o, gm.c, 3, 3}, w1s{gm.o, gm.o, 3, 3};
    const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 70);
    const auto w0 = randomFloats(static_cast<std::size_t>(count(w0s)), 71, -0.2f, 0.2f);
    const auto w1 = randomFloats(static_cast<std::size_t>(count(w1s)), 72, -0.2f, 0.2f);
    const auto b = randomFloats(static_cast<std::size_t>(gm.o), 73);
    const ref::V a = ref::conv(g0, toDouble(x), toDouble(w0), toDouble(b), "relu");
    const ref::V y = ref::conv(g1, a, toDouble(w1), {}, "hardswish");
    const Map pad{{"padding", List{1, 1, 1, 1}}};
    Map relu = pad, hardswish = pad;
    relu.set("activation", "relu");
    relu.set("stride", List{gm.stride, gm.stride});
    hardswish.set("activation", "hardswish");
    for (const Precision& c : kPrecisions) {
      SCOPED_TRACE(c.activation);
      ModelBuilder mb(c.activation);
      mb.input("x", xs).weight("w0", w0s, w0).weight("w1", w1s, w1).weight("b", {gm.o}, b);
      mb.node("c0", "conv2d", {"x", "w0", "b"}, "a", relu).node("c1", "conv2d", {"a", "w1"}, "y", hardswish);
      mb.output("a").output("y");
      expectResults(mb.compile()->predict({floatTensor(xs, x).view()}), a, y, c);
    }
  }
}

TEST(CpuRuntimePool, MaxAverageAndGlobal) {
  struct Case {
    const char* label;
    const char* op;
    std::int64_t k, s, p;
    bool includePad;
  };
  const Case cases[] = {
      {"max 2x2", "max_pool2d", 2, 2, 0, false},
      {"max 3x3 s2 pad", "max_pool2d", 3, 2, 1, false},
      {"avg 3x3 exclude pad", "avg_pool2d", 3, 1, 1, false},
      {"avg 3x3 include pad", "avg_pool2d", 3, 2, 1, true},
  };
  const cr::Shape xs{2, 3, 7, 7};
  const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModelBuilder mb;
    mb.input("x", xs)
        .node("pool", c.op, {"x"}, "y",
              Map{{"kernel", List{c.k, c.k}}, {"stride", List{c.s, c.s}}, {"padding", List{c.p}},
                  {"count_include_pad", c.includePad}})
        .output("y");
    auto y = mb.compile()->predict({floatTensor(xs, x).view()});
    const std::int64_t o = (7 + 2 * c.p - c.k) / c.s + 1;
    ASSERT_EQ(y[0].shape, (cr::Shape{2, 3, o, o}));
    ref::V want;
    const bool isMax = std::string(c.op) == "max_pool2d";
    for (std::int64_t plane = 0; plane < 6; ++plane)
      for (std::int64_t oy = 0; oy < o; ++oy)
        for (std::int64_t ox = 0; ox < o; ++ox) {
          double acc = isMax ? -INFINITY : 0;
          int taps = 0;
          for (std::int64_t ky = 0; ky < c.k; ++ky)
            for (std::int64_t kx = 0; kx < c.k; ++kx) {
              const std::int64_t iy = oy * c.s - c.p + ky, ix = ox * c.s - c.p + kx;
              if (iy < 0 || iy >= 7 || ix < 0 || ix >= 7) continue;
              const double v = x[static_cast<std::size_t>((plane * 7 + iy) * 7 + ix)];
              acc = isMax ? std::max(acc, v) : acc + v;
              ++taps;
            }
          want.push_back(isMax ? acc : acc / (c.includePad ? static_cast<double>(c.k * c.k) : taps));
        }
    EXPECT_LT(maxRelError(y[0].toFloats(), want), kF32Tol);
  }
  ModelBuilder mb;
  mb.input("x", xs).node("gap", "global_avg_pool", {"x"}, "y").output("y");
  auto y = mb.compile()->predict({floatTensor(xs, x).view()});
  ref::V want;
  for (std::int64_t p = 0; p < 6; ++p) {
    double s = 0;
    for (std::int64_t i = 0; i < 49; ++i) s += x[static_cast<std::size_t>(p * 49 + i)];
    want.push_back(s / 49);
  }
  EXPECT_EQ(y[0].shape, (cr::Shape{2, 3, 1, 1}));
  EXPECT_LT(maxRelError(y[0].toFloats(), want), kF32Tol);
}

// A residual chain whose intermediate values share arena bytes once dead:
// a planning fault that overwrites a live value shows up as a wrong result.
TEST(CpuRuntimePlanning, ResidualChainKeepsLiveValues) {
  const cr::Shape xs{1, 4, 6, 6}, ws{4, 4, 3, 3};
  const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 10);
  ModelBuilder mb;
  mb.input("x", xs);
  std::string cur = "x";
  std::vector<std::vector<float>> weights;
  for (int i = 0; i < 4; ++i) {
    weights.push_back(randomFloats(static_cast<std::size_t>(count(ws)), 20 + static_cast<unsigned>(i), -0.3f, 0.3f));
    const std::string w = "w" + std::to_string(i), c = "c" + std::to_string(i), r = "r" + std::to_string(i);
    mb.weight(w, ws, weights.back());
    mb.node("conv" + std::to_string(i), "conv2d", {cur, w}, c, Map{{"padding", List{1}}, {"activation", "relu"}});
    mb.node("add" + std::to_string(i), "add", {c, cur}, r);
    cur = r;
  }
  mb.output(cur).output("c1");
  auto model = mb.compile();
  auto y = model->predict({floatTensor(xs, x).view()});
  ref::V v = toDouble(x), c1;
  const ref::Conv g{1, 4, 6, 6, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 4; ++i) {
    auto c = ref::conv(g, v, toDouble(weights[static_cast<std::size_t>(i)]), {}, "relu");
    if (i == 1) c1 = c;
    for (std::size_t j = 0; j < v.size(); ++j) v[j] += c[j];
  }
  EXPECT_LT(maxRelError(y[0].toFloats(), v), kF32Tol);
  EXPECT_LT(maxRelError(y[1].toFloats(), c1), kF32Tol);
}

}  // namespace

namespace {

// conv -> add(shortcut) -> relu runs as one fused kernel; results and the
// listed operations must be those of the separate nodes. With 4 channels the
// values travel channels-last, with 8 in blocks of 8 channels, through the
// pooling that follows too.
TEST(CpuRuntimeFusion, ResidualTailMatchesSeparateNodes) {
  struct Case {
    const char* label;
    const char* convAct;
    bool trailingRelu;
    bool shortcutFirst;  // add(shortcut, conv) rather than add(conv, shortcut)
  };
  const Case cases[] = {{"plain tail", "none", true, false}, {"relu conv, no trailing relu", "relu", false, false},
                        {"shortcut first", "none", true, true}};
  for (std::int64_t ch : {4, 8}) {
    const cr::Shape xs{1, ch, 6, 6}, ws{ch, ch, 3, 3};
    const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 70);
    const auto w0 = randomFloats(static_cast<std::size_t>(count(ws)), 71, -0.4f, 0.4f);
    const auto w1 = randomFloats(static_cast<std::size_t>(count(ws)), 72, -0.4f, 0.4f);
    const auto b1 = randomFloats(static_cast<std::size_t>(ch), 73);
    const ref::Conv g{1, ch, 6, 6, ch, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(ch) + " channels");
      ModelBuilder mb;
      mb.input("x", xs).weight("w0", ws, w0).weight("w1", ws, w1).weight("b1", {ch}, b1);
      mb.node("c0", "conv2d", {"x", "w0"}, "a", Map{{"padding", List{1}}, {"activation", "relu"}});
      mb.node("c1", "conv2d", {"a", "w1", "b1"}, "b", Map{{"padding", List{1}}, {"activation", c.convAct}});
      mb.node("sum", "add", c.shortcutFirst ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b", "a"}, "s");
      std::string out = "s";
      if (c.trailingRelu) {
        mb.node("act", "relu", {"s"}, "r");
        out = "r";
      }
      mb.node("pool", "max_pool2d", {out}, "p", Map{{"kernel", List{2}}});
      mb.node("gap", "global_avg_pool", {"p"}, "m");
      mb.output(out).output("m");
      auto model = mb.compile();
      std::vector<std::string> names;
      for (const auto& op : model->operations()) names.push_back(op.name);
      std::vector<std::string> want{"c0", "c1", "sum"};
      if (c.trailingRelu) want.push_back("act");
      want.push_back("pool");
      want.push_back("gap");
      EXPECT_EQ(names, want);
      auto y = model->predict({floatTensor(xs, x).view()});
      const auto a = ref::conv(g, toDouble(x), toDouble(w0), {}, "relu");
      const auto b = ref::conv(g, a, toDouble(w1), toDouble(b1), c.convAct);
      ref::V expect(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) expect[i] = c.trailingRelu ? std::max(0.0, a[i] + b[i]) : a[i] + b[i];
      EXPECT_LT(maxRelError(y[0].toFloats(), expect), kF32Tol);
      ref::V mean(static_cast<std::size_t>(ch), 0.0);
      for (std::int64_t k = 0; k < ch; ++k)
        for (std::int64_t py = 0; py < 3; ++py)
          for (std::int64_t px = 0; px < 3; ++px) {
            double m = -INFINITY;
            for (std::int64_t dy = 0; dy < 2; ++dy)
              for (std::int64_t dx = 0; dx < 2; ++dx)
                m = std::max(m, expect[static_cast<std::size_t>((k * 6 + py * 2 + dy) * 6 + px * 2 + dx)]);
            mean[static_cast<std::size_t>(k)] += m / 9.0;
          }
      EXPECT_LT(maxRelError(y[1].toFloats(), mean), kF32Tol);
    }
  }
}

}  // namespace
