// Weight encodings and activation precisions against float64 reference code.
// Encoded weights are made from random codes and decoded here from the
// format's definition, independently of the runtime's decoder.
#include <gtest/gtest.h>

#include <bit>

#include "model_builder.hpp"
#include "reference.hpp"

namespace {

using namespace vt;

double halfValue(std::uint16_t h) {
  const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}
double bf16Value(std::uint16_t b) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct Encoded {
  std::string encoding;
  std::vector<unsigned char> data;
  Map extra;
  ref::V values;  // decoded, row-major [N, K]
};

Encoded encode(const std::string& kind, std::int64_t n, std::int64_t k, ModelBuilder& mb, unsigned seed) {
  std::mt19937 rng(seed);
  const auto count = static_cast<std::size_t>(n * k);
  Encoded e;
  e.encoding = kind;
  auto u = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  if (kind == "float16" || kind == "bfloat16") {
    for (std::size_t i = 0; i < count; ++i) {
      // Codes of magnitude around 0.01 .. 2 with random sign.
      const auto h = static_cast<std::uint16_t>(kind == "float16" ? (u(0x2000, 0x3fff) | (u(0, 1) << 15))
                                                                  : (u(0x3c00, 0x3fff) | (u(0, 1) << 15)));
      e.data.push_back(static_cast<unsigned char>(h & 0xff));
      e.data.push_back(static_cast<unsigned char>(h >> 8));
      e.values.push_back(kind == "float16" ? halfValue(h) : bf16Value(h));
    }
  } else if (kind == "int8") {
    const auto scales = randomFloats(static_cast<std::size_t>(n), seed + 1, 0.001f, 0.02f);
    for (std::size_t i = 0; i < count; ++i) {
      const int q = u(-127, 127);
      e.data.push_back(static_cast<unsigned char>(static_cast<std::int8_t>(q)));
      e.values.push_back(q * static_cast<double>(scales[i / static_cast<std::size_t>(k)]));
    }
    e.extra.set("scales", Value(mb.block(scales.data(), scales.size() * 4)));
  } else if (kind == "int4" || kind == "int4 biases") {
    const std::int64_t block = 8;
    const auto blocks = count / block;
    const auto scales = randomFloats(blocks, seed + 2, 0.01f, 0.1f);
    const auto biases = randomFloats(blocks, seed + 3, -0.5f, 0.5f);
    const bool withBiases = kind == "int4 biases";
    e.data.assign((count + 1) / 2, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const int q = u(0, 15);
      e.data[i / 2] = static_cast<unsigned char>(e.data[i / 2] | (q << (4 * (i % 2))));
      const double s = scales[i / block];
      e.values.push_back(withBiases ? q * s + biases[i / block] : (q - 8) * s);
    }
    e.encoding = "int4";
    e.extra.set("block_size", block);
    e.extra.set("scales", Value(mb.block(scales.data(), scales.size() * 4)));
    if (withBiases) e.extra.set("biases", Value(mb.block(biases.data(), biases.size() * 4)));
  } else {  // "lut4", "lut4 per channel"
    const bool perChannel = kind == "lut4 per channel";
    const auto lut = randomFloats(static_cast<std::size_t>(perChannel ? n * 16 : 16), seed + 4);
    e.data.assign((count + 1) / 2, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const int q = u(0, 15);
      e.data[i / 2] = static_cast<unsigned char>(e.data[i / 2] | (q << (4 * (i % 2))));
      e.values.push_back(lut[(perChannel ? i / static_cast<std::size_t>(k) * 16 : 0) + static_cast<std::size_t>(q)]);
    }
    e.encoding = "lut4";
    e.extra.set("lut", Value(mb.block(lut.data(), lut.size() * 4)));
    e.extra.set("lut_per_channel", perChannel);
  }
  return e;
}

TEST(CpuRuntimeWeights, EveryEncodingDecodesToItsDefinition) {
  const char* kinds[] = {"float16", "bfloat16", "int8", "int4", "int4 biases", "lut4", "lut4 per channel"};
  const std::int64_t m = 3, k = 24, n = 5;  // odd element counts exercise the last nibble
  const auto x = randomFloats(static_cast<std::size_t>(m * k), 30);
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ModelBuilder mb;
    Encoded e = encode(kind, n, k, mb, 31);
    mb.input("x", {m, k});
    mb.weightRaw("w", e.encoding, {n, k}, e.data.data(), e.data.size(), e.extra);
    mb.node("fc", "linear", {"x", "w"}, "y").output("y");
    auto model = mb.compile();
    ASSERT_EQ(model->weights().size(), 1u);
    EXPECT_EQ(std::string(cr::weightEncodingName(model->weights()[0].encoding)), e.encoding);
    auto y = model->predict({floatTensor({m, k}, x).view()})[0];
    EXPECT_LT(maxRelError(y.toFloats(), ref::linear(toDouble(x), e.values, {}, m, k, n, "none")), 1e-5);
  }
}

TEST(CpuRuntimeWeights, Int4WithOddElementCount) {
  // 3 x 5 = 15 elements: the last byte holds one element in its low nibble.
  ModelBuilder mb;
  const unsigned char data[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0x0e};
  const float scale[3] = {1.0f, 2.0f, 0.5f};
  Map extra{{"block_size", 5}, {"scales", Value(mb.block(scale, sizeof scale))}};
  mb.input("ids", {3}, "int32");
  mb.weightRaw("table", "int4", {3, 5}, data, sizeof data, extra);
  mb.node("emb", "embedding", {"ids", "table"}, "y").output("y");
  auto y = mb.compile()->predict({cr::Tensor::fromFloats(cr::DType::Int32, {3}, std::vector<float>{0, 1, 2}).view()})[0];
  EXPECT_EQ(y.toFloats(), (std::vector<float>{-8, -7, -6, -5, -4, -6, -4, -2, 0, 2, 1, 1.5f, 2, 2.5f, 3}));
}

// Outputs of fp16 and bf16 graphs are representable in their precision and
// close to the float64 result; the int8 graph follows the quantised
// definition closely and the float result loosely.
TEST(CpuRuntimePrecision, ActivationFormats) {
  const std::int64_t m = 4, k = 64, n = 16;
  const auto x = randomFloats(static_cast<std::size_t>(m * k), 32);
  const auto b = randomFloats(static_cast<std::size_t>(n), 33);
  struct Case {
    const char* activation;
    double tol;
  };
  for (const Case c : {Case{"fp16", 4e-3}, Case{"bf16", 3e-2}, Case{"int8", 3e-2}}) {
    SCOPED_TRACE(c.activation);
    ModelBuilder mb(c.activation);
    Encoded e = encode("int8", n, k, mb, 34);
    mb.input("x", {m, k});
    mb.weightRaw("w", "int8", {n, k}, e.data.data(), e.data.size(), e.extra);
    mb.weight("b", {n}, b);
    mb.node("fc", "linear", {"x", "w", "b"}, "h").node("act", "gelu", {"h"}, "y").output("y");
    auto model = mb.compile();
    const std::string act = c.activation;
    EXPECT_EQ(model->operations()[0].int8Kernel, act == "int8");
    auto y = model->predict({floatTensor({m, k}, x).view()})[0].toFloats();
    auto lin = ref::linear(toDouble(x), e.values, toDouble(b), m, k, n, "none");
    ref::V want;
    for (double v : lin) want.push_back(ref::act("gelu", v));
    EXPECT_LT(maxRelError(y, want), c.tol);
    for (float v : y) {
      if (act == "fp16") {
        ASSERT_EQ(cr::halfToFloat(cr::floatToHalf(v)), v);
      }
      if (act == "bf16") {
        ASSERT_EQ(cr::bfloat16ToFloat(cr::floatToBFloat16(v)), v);
      }
    }
    if (act == "int8") {
      // The quantised definition: x rounded with one step, its largest
      // magnitude over the processor's levels.
      double maxAbs = 0;
      for (float v : x) maxAbs = std::max(maxAbs, std::fabs(static_cast<double>(v)));
      const int levels = int8Levels();
      const ref::V xq = quantised(x, static_cast<float>(maxAbs) / static_cast<float>(levels), levels);
      auto linq = ref::linear(xq, e.values, toDouble(b), m, k, n, "none");
      ref::V wantq;
      for (double v : linq) wantq.push_back(ref::act("gelu", v));
      EXPECT_LT(maxRelError(y, wantq), 1e-4);
    }
  }
}

TEST(CpuRuntimePrecision, Int8ConvolutionAndMatmul) {
  const ref::Conv g{1, 4, 6, 6, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const cr::Shape xs{1, 4, 6, 6};
  const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 35);
  const auto b = randomFloats(8, 36);
  ModelBuilder mb("int8");
  Encoded e = encode("int8", 8, 36, mb, 37);  // [8, 4*3*3] rows = output channels
  mb.input("x", xs);
  mb.weightRaw("w", "int8", {8, 4, 3, 3}, e.data.data(), e.data.size(), e.extra);
  mb.weight("b", {8}, b);
  mb.node("conv", "conv2d", {"x", "w", "b"}, "c", Map{{"padding", List{1}}, {"activation", "relu"}});
  mb.node("flat", "reshape", {"c"}, "f", Map{{"shape", List{8, 36}}});
  // matmul with a constant int8 right operand, scales along its N axis.
  Encoded e2 = encode("int8", 36, 5, mb, 38);  // rows = K here, so scales per K row: not per N
  std::vector<unsigned char> q2(36 * 5);
  const auto s2 = randomFloats(5, 39, 0.01f, 0.02f);
  ref::V w2(36 * 5);
  for (std::size_t i = 0; i < q2.size(); ++i) {
    q2[i] = e2.data[i];
    w2[i] = static_cast<std::int8_t>(q2[i]) * static_cast<double>(s2[i % 5]);
  }
  mb.weightRaw("w2", "int8", {36, 5}, q2.data(), q2.size(), Map{{"axis", 1}, {"scales", Value(mb.block(s2.data(), 20))}});
  mb.node("mm", "matmul", {"f", "w2"}, "y").output("y");
  auto model = mb.compile();
  EXPECT_TRUE(model->operations()[0].int8Kernel);
  EXPECT_TRUE(model->operations()[2].int8Kernel);
  auto y = model->predict({floatTensor(xs, x).view()})[0].toFloats();
  auto c = ref::conv(g, toDouble(x), e.values, toDouble(b), "relu");
  ref::V want(8 * 5, 0.0);
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 5; ++j)
      for (std::size_t q = 0; q < 36; ++q) want[i * 5 + j] += c[i * 36 + q] * w2[q * 5 + j];
  EXPECT_LT(maxRelError(y, want), 4e-2);
}

}  // namespace

namespace {

// Inputs large enough to be quantised by several threads follow the same
// single-scale definition.
TEST(CpuRuntimePrecision, Int8LargeInputUsesOneScale) {
  const std::int64_t m = 4, k = 40000, n = 3;
  auto x = randomFloats(static_cast<std::size_t>(m * k), 80);
  x[static_cast<std::size_t>(m * k - 1)] = 3.0f;  // the maximum sits in the last thread's range
  ModelBuilder mb("int8");
  Encoded e = encode("int8", n, k, mb, 81);
  mb.input("x", {m, k});
  mb.weightRaw("w", "int8", {n, k}, e.data.data(), e.data.size(), e.extra);
  mb.node("fc", "linear", {"x", "w"}, "y").output("y");
  auto y = mb.compile()->predict({floatTensor({m, k}, x).view()})[0].toFloats();
  const int levels = int8Levels();
  const ref::V xq = quantised(x, 3.0f / static_cast<float>(levels), levels);
  EXPECT_LT(maxRelError(y, ref::linear(xq, e.values, {}, m, k, n, "none")), 1e-4);
}

}  // namespace

namespace {

// A calibrated input ("activation_ranges") is coded with the fixed step
// and zero code of its range, whatever it holds: values beyond it are
// clipped. 7-bit codes keep the range with half the steps. A linear layer
// and a padded convolution (whose padding must hold the zero code) read it.
TEST(CpuRuntimePrecision, CalibratedRangesFixTheCodes) {
  const ref::Conv g{1, 4, 5, 5, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const cr::Shape xs{1, 4, 5, 5};
  const auto x = randomFloats(static_cast<std::size_t>(count(xs)), 40);
  const float lo = -0.25f, hi = 0.5f;  // most inputs are clipped
  ModelBuilder mb("int8");
  Encoded conv = encode("int8", 3, 36, mb, 41);
  Encoded fc = encode("int8", 6, 100, mb, 42);
  mb.input("x", xs);
  mb.weightRaw("cw", "int8", {3, 4, 3, 3}, conv.data.data(), conv.data.size(), conv.extra);
  mb.weightRaw("fw", "int8", {6, 100}, fc.data.data(), fc.data.size(), fc.extra);
  mb.node("conv", "conv2d", {"x", "cw"}, "c", Map{{"padding", List{1}}});
  mb.node("flat", "reshape", {"x"}, "f", Map{{"shape", List{1, 100}}});
  mb.node("fc", "linear", {"f", "fw"}, "y");
  mb.output("c").output("y");
  // Ranges belong to values: the reshaped input is a value of its own.
  const List range{static_cast<double>(lo), static_cast<double>(hi)};
  mb.graph()["activation_ranges"] = Map{{"x", range}, {"f", range}};
  const auto model = mb.compile();
  const auto y = model->predict({floatTensor(xs, x).view()});
  const ref::V xq = quantisedRange(x, lo, hi, 2 * int8Levels() + 1);
  EXPECT_LT(maxRelError(y[0].toFloats(), ref::conv(g, xq, conv.values, {}, "none")), 1e-4);
  EXPECT_LT(maxRelError(y[1].toFloats(), ref::linear(xq, fc.values, {}, 1, 100, 6, "none")), 1e-4);
}

// Weight codes within [-64, 64] cannot saturate a pair of products even
// with 8-bit input codes: every processor uses them.
TEST(CpuRuntimePrecision, SmallWeightCodesTakeEightBitInputs) {
  constexpr std::int64_t m = 3, k = 200, n = 5;
  const auto x = randomFloats(static_cast<std::size_t>(m * k), 43);
  std::mt19937 rng(44);
  std::vector<std::int8_t> q(static_cast<std::size_t>(n * k));
  for (auto& v : q) v = static_cast<std::int8_t>(std::uniform_int_distribution<int>(-64, 64)(rng));
  q[7] = -64;
  const std::vector<float> scales(n, 0.01f);
  ModelBuilder mb("int8");
  mb.input("x", {m, k});
  mb.weightRaw("w", "int8", {n, k}, q.data(), q.size(), Map{{"scales", Value(mb.block(scales.data(), n * 4))}});
  mb.node("fc", "linear", {"x", "w"}, "y").output("y");
  const auto y = mb.compile()->predict({floatTensor({m, k}, x).view()})[0].toFloats();
  double maxAbs = 0;
  for (float v : x) maxAbs = std::max(maxAbs, std::fabs(static_cast<double>(v)));
  ref::V w;
  for (auto v : q) w.push_back(v * 0.01);
  const ref::V xq = quantised(x, static_cast<float>(maxAbs) / 127.0f, 127);
  EXPECT_EQ(int8Levels(true), 127);
  EXPECT_LT(maxRelError(y, ref::linear(xq, w, {}, m, k, n, "none")), 1e-4);
}

// Inputs at the top code against the largest weights of either sign: the
// products of a pair exceed 16 bits with 8-bit codes, so a processor whose
// int8 instructions saturate must code these inputs in 7 bits to stay exact.
TEST(CpuRuntimePrecision, ExtremeInt8CodesStayExact) {
  constexpr std::int64_t k = 256, c = 64;
  const cr::Shape xs{1, c, 4, 4};
  std::vector<std::int8_t> fq(2 * k), cq(2 * c * 9);
  for (std::int64_t i = 0; i < k; ++i)
    fq[static_cast<std::size_t>(i)] = 127, fq[static_cast<std::size_t>(k + i)] = -128;
  for (std::int64_t i = 0; i < c * 9; ++i)
    cq[static_cast<std::size_t>(i)] = 127, cq[static_cast<std::size_t>(c * 9 + i)] = -128;
  const std::vector<float> scales{1.0f / 128.0f, 1.0f / 128.0f};
  ModelBuilder mb("int8");
  mb.input("x", {1, k}).input("img", xs);
  mb.weightRaw("fw", "int8", {2, k}, fq.data(), fq.size(), Map{{"scales", Value(mb.block(scales.data(), 8))}});
  mb.weightRaw("cw", "int8", {2, c, 3, 3}, cq.data(), cq.size(), Map{{"scales", Value(mb.block(scales.data(), 8))}});
  mb.node("fc", "linear", {"x", "fw"}, "y").node("conv", "conv2d", {"img", "cw"}, "z", Map{{"padding", List{1}}});
  mb.output("y").output("z");
  const auto model = mb.compile();
  // All ones: the step is 1 / levels and every code the top one.
  const auto out =
      model->predict({floatTensor({1, k}, std::vector<float>(k, 1.0f)).view(),
                      floatTensor(xs, std::vector<float>(static_cast<std::size_t>(count(xs)), 1.0f)).view()});
  const auto y = out[0].toFloats(), z = out[1].toFloats();
  EXPECT_NEAR(y[0], k * 127.0 / 128.0, 1e-3);
  EXPECT_NEAR(y[1], -static_cast<double>(k), 1e-3);
  // Pixel (1, 1) of each output channel sees no padding.
  EXPECT_NEAR(z[5], c * 9 * 127.0 / 128.0, 1e-3);
  EXPECT_NEAR(z[16 + 5], -c * 9.0, 1e-3);
}

// A product of one row (each of a decoder's layers for one token) against
// the float64 product of its coded input: rows four at a time and the rest
// one by one, K a multiple of 64 or not, the weight stored [N, K] or [K, N],
// a calibrated input's zero code or an uncalibrated input's own step.
TEST(CpuRuntimePrecision, Int8OneRowMatchesTheReference) {
  struct Case {
    const char* op;
    std::int64_t k;
    bool calibrated;
  };
  constexpr std::int64_t n = 7;
  const float lo = -0.6f, hi = 0.9f;
  for (const Case c :
       {Case{"linear", 200, true}, Case{"linear", 256, false}, Case{"matmul", 200, false}, Case{"matmul", 256, true}}) {
    SCOPED_TRACE(std::string(c.op) + " k " + std::to_string(c.k) + (c.calibrated ? " calibrated" : ""));
    const bool kn = std::string(c.op) == "matmul";
    const auto x = randomFloats(static_cast<std::size_t>(c.k), 90);
    const auto scales = randomFloats(n, 91, 0.001f, 0.02f);
    const auto b = kn ? std::vector<float>{} : randomFloats(n, 92);
    std::mt19937 rng(93);
    std::vector<std::int8_t> stored(static_cast<std::size_t>(n * c.k));
    ref::V w(stored.size());  // [N, K]
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t i = 0; i < c.k; ++i) {
        const auto q = static_cast<std::int8_t>(std::uniform_int_distribution<int>(-128, 127)(rng));
        w[static_cast<std::size_t>(j * c.k + i)] = q * static_cast<double>(scales[static_cast<std::size_t>(j)]);
        stored[static_cast<std::size_t>(kn ? i * n + j : j * c.k + i)] = q;
      }
    ModelBuilder mb("int8");
    mb.input("x", {1, c.k});
    Map extra{{"scales", Value(mb.block(scales.data(), n * 4))}};
    if (kn) extra.set("axis", 1);
    mb.weightRaw("w", "int8", kn ? cr::Shape{c.k, n} : cr::Shape{n, c.k}, stored.data(), stored.size(), extra);
    if (kn) {
      mb.node("mm", "matmul", {"x", "w"}, "y", Map{{"activation", "relu"}});
    } else {
      mb.weight("b", {n}, b);
      mb.node("fc", "linear", {"x", "w", "b"}, "y", Map{{"activation", "relu"}});
    }
    mb.output("y");
    if (c.calibrated)
      mb.graph()["activation_ranges"] = Map{{"x", List{static_cast<double>(lo), static_cast<double>(hi)}}};
    const auto model = mb.compile();
    EXPECT_TRUE(model->operations()[0].int8Kernel);
    const auto y = model->predict({floatTensor({1, c.k}, x).view()})[0].toFloats();
    float maxAbs = 0;
    for (float v : x) maxAbs = std::max(maxAbs, std::fabs(v));
    const int levels = int8Levels();
    const ref::V xq = c.calibrated ? quantisedRange(x, lo, hi, 2 * levels + 1)
                                   : quantised(x, maxAbs / static_cast<float>(levels), levels);
    EXPECT_LT(maxRelError(y, ref::linear(xq, w, toDouble(b), 1, c.k, n, "relu")), 1e-4);
    EXPECT_GT(std::count_if(y.begin(), y.end(), [](float v) { return v > 0.01f; }), 1);
  }
}

}  // namespace

namespace {

// A bf16 graph's linear layer with bfloat16 weights: on processors with
// AVX512_BF16 it multiplies on the bfloat16 units and rounds each column
// block itself. Its results are bfloat16 values, close to the float64
// product of the bfloat16-rounded input, and the same bytes for every
// thread count.
TEST(CpuRuntimePrecision, Bf16LinearOnBfloat16Weights) {
  constexpr std::int64_t m = 64, k = 256, n = 1000;
  const auto x = randomFloats(static_cast<std::size_t>(m * k), 45);
  ModelBuilder mb("bf16");
  Encoded e = encode("bfloat16", n, k, mb, 46);
  const auto b = randomFloats(static_cast<std::size_t>(n), 47);
  mb.input("x", {m, k});
  mb.weightRaw("w", "bfloat16", {n, k}, e.data.data(), e.data.size(), e.extra);
  mb.weight("b", {n}, b);
  mb.node("fc", "linear", {"x", "w", "b"}, "y", Map{{"activation", "relu"}}).output("y");
  const auto y = mb.compile()->predict({floatTensor({m, k}, x).view()})[0];
  const auto one = mb.compile(cr::CompileOptions{1})->predict({floatTensor({m, k}, x).view()})[0];
  EXPECT_EQ(y.data, one.data);
  ref::V xr;
  for (float v : x) xr.push_back(cr::bfloat16ToFloat(cr::floatToBFloat16(v)));
  const auto got = y.toFloats();
  for (float v : got) ASSERT_EQ(cr::bfloat16ToFloat(cr::floatToBFloat16(v)), v);
  EXPECT_LT(maxRelError(got, ref::linear(xr, e.values, toDouble(b), m, k, n, "relu")), 1e-2);
}

// Rows and width of a chain of products.
struct ChainCase {
  std::int64_t m, k;
};

// Builds a graph of two outputs twice, with build(mb, everyValueOut): as it
// is, and with every value also an output (which keeps them all float32).
// Both must give the same bytes, and the first output must not be mostly
// zero (relu and gelu leave a part of it so).
template <typename Build>
void expectSameAsFloatValues(const char* activation, Build& build, const cr::Shape& xs, const std::vector<float>& x) {
  ModelBuilder packed(activation), plain(activation);
  build(packed, false);
  build(plain, true);
  const auto p = packed.compile()->predict({floatTensor(xs, x).view()});
  const auto u = plain.compile()->predict({floatTensor(xs, x).view()});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].data, u[0].data);
  EXPECT_EQ(p[1].data, u[1].data);
  const auto got = p[0].toFloats();
  EXPECT_GT(std::count_if(got.begin(), got.end(), [](float v) { return std::fabs(v) > 1e-3f; }),
            static_cast<std::ptrdiff_t>(got.size() / 4));
}

// Between two bfloat16 products a value passes packed, as bfloat16, when
// only products read it (a model input too); a product that cannot take it
// so (float32 weights) reads it widened. The results must be the bytes of
// the same graph whose values all stay float32 (there every value, the
// input too, is also an output). Column blocks, and the whole product of a
// large layer.
TEST(CpuRuntimePrecision, Bf16ProductsPassPackedValuesUnchanged) {
  for (const ChainCase c : {ChainCase{64, 48}, ChainCase{256, 1024}}) {
    SCOPED_TRACE(c.k);
    const auto x = randomFloats(static_cast<std::size_t>(c.m * c.k), 51);
    auto build = [&](ModelBuilder& mb, bool everyValueOut) {
      Encoded w1 = encode("bfloat16", 2 * c.k, c.k, mb, 52), w2 = encode("bfloat16", c.k, 2 * c.k, mb, 53),
              w3 = encode("bfloat16", 2 * c.k, c.k, mb, 54);
      mb.input("x", {c.m, c.k});
      mb.weightRaw("w1", "bfloat16", {2 * c.k, c.k}, w1.data.data(), w1.data.size(), w1.extra);
      mb.weightRaw("w2", "bfloat16", {c.k, 2 * c.k}, w2.data.data(), w2.data.size(), w2.extra);
      mb.weightRaw("w3", "bfloat16", {2 * c.k, c.k}, w3.data.data(), w3.data.size(), w3.extra);
      mb.weight("wf", {c.k, 2 * c.k}, randomFloats(static_cast<std::size_t>(2 * c.k * c.k), 55, -0.05f, 0.05f));
      mb.weight("b1", {2 * c.k}, randomFloats(static_cast<std::size_t>(2 * c.k), 56));
      mb.node("fc1", "linear", {"x", "w1", "b1"}, "h1", Map{{"activation", "relu"}})
          .node("fc2", "linear", {"h1", "w2"}, "h2")
          .node("fcf", "linear", {"h1", "wf"}, "f")
          .node("fc3", "linear", {"h2", "w3"}, "h3", Map{{"activation", "gelu"}})
          .node("sum", "add", {"h3", "h3"}, "s")
          .output("s")
          .output("f");
      if (everyValueOut) mb.output("x").output("h1").output("h2").output("h3");
    };
    expectSameAsFloatValues("bf16", build, {c.m, c.k}, x);
  }
}

// Between two int8 products of an a8w8 graph a calibrated value passes as
// the codes the second multiplies, quantised by the first; a value another
// kind of layer reads too stays float. The results must be the bytes of the
// same graph whose values are all outputs (and so all float). Two layer
// widths: one column block, and several with row parts.
TEST(CpuRuntimePrecision, Int8ProductsPassCodesUnchanged) {
  for (const ChainCase c : {ChainCase{8, 40}, ChainCase{512, 512}}) {
    SCOPED_TRACE(c.k);
    const auto x = randomFloats(static_cast<std::size_t>(c.m * c.k), 61);
    auto build = [&](ModelBuilder& mb, bool everyValueOut) {
      Encoded w1 = encode("int8", c.k, c.k, mb, 62), w2 = encode("int8", c.k, c.k, mb, 63),
              w3 = encode("int8", c.k, c.k, mb, 64);
      mb.input("x", {c.m, c.k});
      mb.weightRaw("w1", "int8", {c.k, c.k}, w1.data.data(), w1.data.size(), w1.extra);
      mb.weightRaw("w2", "int8", {c.k, c.k}, w2.data.data(), w2.data.size(), w2.extra);
      mb.weightRaw("w3", "int8", {c.k, c.k}, w3.data.data(), w3.data.size(), w3.extra);
      mb.weight("wf", {c.k, c.k}, randomFloats(static_cast<std::size_t>(c.k * c.k), 65, -0.05f, 0.05f));
      mb.weight("b2", {c.k}, randomFloats(static_cast<std::size_t>(c.k), 66));
      mb.node("fc1", "linear", {"x", "w1"}, "h1", Map{{"activation", "relu"}})
          .node("fcf", "linear", {"h1", "wf"}, "f")
          .node("fc2", "linear", {"h1", "w2", "b2"}, "h2", Map{{"activation", "gelu"}})
          .node("fc3", "matmul", {"h2", "w3"}, "h3", Map{{"transpose_b", true}})
          .output("h3")
          .output("f");
      if (everyValueOut) mb.output("h1").output("h2");
      // Ranges that clip a part of each value.
      const double r = std::sqrt(static_cast<double>(c.k));
      mb.graph()["activation_ranges"] =
          Map{{"x", List{-0.8, 0.8}}, {"h1", List{0.0, r / 4}}, {"h2", List{-0.5, r / 8}}};
    };
    expectSameAsFloatValues("int8", build, {c.m, c.k}, x);
  }
}

}  // namespace

namespace {

// fp16 and bf16 graphs round their values with the processor's vector
// units; every value must round as the scalar conversions do (ties to even,
// overflow to infinity, subnormals, NaN kept NaN).
TEST(CpuRuntimePrecision, VectorRoundingMatchesScalarConversions) {
  std::vector<float> x = randomFloats(1000, 48, -70000.0f, 70000.0f);
  const auto small = randomFloats(1000, 49, -1e-6f, 1e-6f);
  x.insert(x.end(), small.begin(), small.end());
  for (float v : {0.0f, -0.0f, 65504.0f, 65520.0f, 1.0009765625f, 1.00048828125f, 3.0e-8f, 1e-45f, 1.00390625f,
                  INFINITY, -INFINITY, NAN})
    x.push_back(v);
  // Ties to even both ways, the largest float rounding up to infinity, and
  // NaNs whose payload lies only in the bits a rounding drops.
  for (std::uint32_t b : {0x3f808000u, 0x3f818000u, 0xbf808000u, 0x477ff000u, 0x7f7fffffu, 0x00000001u, 0x807fffffu,
                          0x7f800001u, 0xff800001u, 0x7f80ffffu, 0xffffffffu})
    x.push_back(std::bit_cast<float>(b));
  const auto n = static_cast<std::int64_t>(x.size());
  for (const char* act : {"fp16", "bf16"}) {
    SCOPED_TRACE(act);
    ModelBuilder mb(act);
    mb.input("x", {n}).node("r", "reshape", {"x"}, "y", Map{{"shape", List{n}}}).output("y");
    const auto y = mb.compile()->predict({floatTensor({n}, x).view()})[0].toFloats();
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float want = std::string(act) == "fp16" ? cr::halfToFloat(cr::floatToHalf(x[i]))
                                                    : cr::bfloat16ToFloat(cr::floatToBFloat16(x[i]));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(y[i])) << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(want)) << i << ": " << x[i];
      }
    }
  }
}

}  // namespace
