// The float64 reference against values worked out by hand, its independence
// from the thread count, and the weight encodings against the master values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "graph.hpp"
#include "networks.hpp"
#include "reference.hpp"
#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::pack {
namespace {

// Checks the float64 evaluator on tiny graphs with outputs worked out by hand, compares its
// results across worker counts byte for byte, and reads written weights back to the master values.
// Each hand case builds a graph through the fixture, names an output, evaluates it and returns the
// flat values of output 0 to one shared comparing loop. The encoding tests go the other way: they
// write a graph, parse its JSON and rebuild the numbers from the binary with the decoder below,
// which finds each weight through the offsets and shapes in that JSON.
Value ints(std::initializer_list<std::int64_t> v) {
  List l;
  for (auto x : v) l.emplace_back(x);
  return l;
}

// Values are held as double even for integer tensors; the flag alone marks an array as integer, as
// the padding mask case needs.
Array64 arr(Shape shape, std::vector<double> v, bool integer = false) { return {std::move(shape), std::move(v), integer}; }

// A graph whose weights are fixed float32 values.
struct Fixture {
  Graph g{1};
  // Returns the string that constant() gives back, so the call can sit straight in a node's input
  // list. A braced list is evaluated left to right, so the weight is added before the bias.
  std::string fixed(const std::string& name, Shape shape, const std::vector<float>& values) {
    return g.constant(name, std::move(shape), values);
  }
  // Takes output 0 with at(), which throws on an empty result, so a case has to call g.output()
  // before it runs.
  std::vector<double> run(std::vector<std::pair<std::string, Array64>> inputs, int threads = 1) {
    return evaluate(g, inputs, Workers(threads)).at(0).v;
  }
};

// The graph is built inside the callable, not when the table is made, so a failure while building
// it falls under that case's trace.
struct HandCase {
  const char* name;
  std::function<std::vector<double>()> run;
  std::vector<double> expected;
};

TEST(Reference, SmallLayersMatchHandComputedValues) {
  const std::vector<HandCase> cases = {
      {"linear with bias and relu",
       [] {
         Fixture f;
         f.g.input("x", "float32", {1, 2});
         // y0 = 1*1 + 2*2 + 0.5 = 5.5; y1 = relu(1*-3 + 2*1 + 0) = 0; y2 = 1*0.5 + 2*0.25 - 2 = -1 -> 0
         f.g.node("y", "linear", {"x", f.fixed("w", {3, 2}, {1, 2, -3, 1, 0.5, 0.25}), f.fixed("b", {3}, {0.5, 0, -2})},
                  Map{{"activation", Value("relu")}});
         f.g.output("y");
         return f.run({{"x", arr({1, 2}, {1, 2})}});
       },
       {5.5, 0, 0}},
      {"conv2d 3x3 padding 1 stride 2",
       [] {
         Fixture f;
         // Padding 1 and stride 2 put the four window centres on the corners of the input, so the
         // output is 2x2. The first window sees only rows 0-1 and columns 0-1: 1 + 2 + 4 + 5 = 12.
         f.g.input("x", "float32", {1, 1, 3, 3});
         // All-ones kernel: each output sums the visible 3x3 window of 1..9.
         f.g.node("y", "conv2d", {"x", f.fixed("w", {1, 1, 3, 3}, std::vector<float>(9, 1.0f))},
                  Map{{"stride", ints({2, 2})}, {"padding", ints({1, 1})}});
         f.g.output("y");
         return f.run({{"x", arr({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})}});
       },
       {1 + 2 + 4 + 5, 2 + 3 + 5 + 6, 4 + 5 + 7 + 8, 5 + 6 + 8 + 9}},
      {"depthwise conv2d with dilation 2",
       [] {
         Fixture f;
         // A 2-wide kernel with dilation 2 spans 3 cells, so without padding each channel yields
         // one value. The kernels differ between the channels, so mixing up the groups would
         // change the result.
         f.g.input("x", "float32", {1, 2, 3, 3});
         // Dilated 2x2 kernels reach the corners of the 3x3 input: channel 0 adds
         // the top-left and bottom-right corners, channel 1 doubles the bottom-right.
         f.g.node("y", "conv2d", {"x", f.fixed("w", {2, 1, 2, 2}, {1, 0, 0, 1, 0, 0, 0, 2})},
                  Map{{"dilation", ints({2, 2})}, {"groups", Value(2)}, {"padding", ints({0, 0})}});
         f.g.output("y");
         std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90};
         return f.run({{"x", arr({1, 2, 3, 3}, x)}});
       },
       {1 + 9, 2 * 90}},
      {"max pool 3x3 stride 2 padding 1",
       [] {
         Fixture f;
         // With padding 1 the single 3x3 window covers all four inputs plus a border. Since the
         // inputs are all negative, a border counted as zero would give 0 instead of -1.
         f.g.input("x", "float32", {1, 1, 2, 2});
         f.g.node("y", "max_pool2d", {"x"},
                  Map{{"kernel", ints({3, 3})}, {"stride", ints({2, 2})}, {"padding", ints({1, 1})}});
         f.g.output("y");
         return f.run({{"x", arr({1, 1, 2, 2}, {-4, -3, -2, -1})}});
       },
       {-1}},  // padding never wins, even against negatives
      {"layer norm",
       [] {
         Fixture f;
         // With eps 0 the deviation is exactly 1, giving (1 - 2) * 2 + 0 = -2 and (3 - 2) * 1 + 1
         // = 2. Gain and bias differ per element, so swapping them shows.
         f.g.input("x", "float32", {1, 2});
         f.g.node("y", "layer_norm", {"x", f.fixed("g", {2}, {2, 1}), f.fixed("b", {2}, {0, 1})},
                  Map{{"eps", Value(0.0)}});
         f.g.output("y");
         return f.run({{"x", arr({1, 2}, {1, 3})}});
       },
       {-2, 2}},  // mean 2, variance 1
      {"causal attention over two keys",
       [] {
         Fixture f;
         f.g.input("q", "float32", {1, 1, 2, 1});
         f.g.input("k", "float32", {1, 1, 2, 1});
         f.g.input("v", "float32", {1, 1, 2, 1});
         // Query 0 is zero, so both of its keys would score 0 and average to 15 if the causal mask
         // were not applied; the expected 10 proves that it is.
         f.g.node("y", "attention", {"q", "k", "v"}, Map{{"causal", Value(true)}, {"scale", Value(1.0)}});
         f.g.output("y");
         return f.run({{"q", arr({1, 1, 2, 1}, {0, std::log(3.0)})},
                       {"k", arr({1, 1, 2, 1}, {0, 1})},
                       {"v", arr({1, 1, 2, 1}, {10, 20})}});
       },
       // row 0 sees key 0 only; row 1 weighs e^0 : e^ln3 = 1 : 3
       {10, 0.25 * 10 + 0.75 * 20}},
      {"attention with an integer padding mask",
       [] {
         Fixture f;
         f.g.input("q", "float32", {1, 1, 1, 1});
         f.g.input("kv", "float32", {1, 1, 2, 1});
         // The masked key has the larger product with the query, 5 * 7 against 5 * 3. Ignoring the
         // mask, or adding its 1 and 0 to the scores, would pull the result close to 7 instead of
         // 3.
         f.g.input("m", "int32", {1, 1, 1, 2});
         f.g.node("y", "attention", {"q", "kv", "kv", "m"});
         f.g.output("y");
         return f.run({{"q", arr({1, 1, 1, 1}, {5})}, {"kv", arr({1, 1, 2, 1}, {3, 7})}, {"m", arr({1, 1, 1, 2}, {1, 0}, true)}});
       },
       {3}},
      {"rotary by a quarter turn at position 1",
       [] {
         // Both positions hold the vector (1, 0). Position 0 must come back unchanged, while
         // position 1 turns by one radian.
         Fixture f;
         f.g.input("x", "float32", {1, 1, 2, 2});
         // dims 2: one pair (0, 1), angle p * base^0 = p.
         f.g.node("y", "rotary", {"x"});
         f.g.output("y");
         return f.run({{"x", arr({1, 1, 2, 2}, {1, 0, 1, 0})}});
       },
       {1, 0, std::cos(1.0), std::sin(1.0)}},
      {"bilinear resize 2 -> 4 with half-pixel centres",
       [] {
         Fixture f;
         f.g.input("x", "float32", {1, 1, 1, 2});
         // Output i samples at (i + 0.5) * 2 / 4 - 0.5. For i = 1 that is 0.25, a quarter of the
         // way from 0 to 4, hence 1.
         f.g.node("y", "resize_bilinear", {"x"}, Map{{"size", ints({1, 4})}});
         f.g.output("y");
         return f.run({{"x", arr({1, 1, 1, 2}, {0, 4})}});
       },
       {0, 1, 3, 4}},  // sources -0.25 (clamped), 0.25, 0.75, 1.25 (clamped)
      {"squeeze-excite gate",
       [] {
         Fixture f;
         f.g.input("x", "float32", {1, 1, 1, 2});
         // mean 2 -> relu(1*2 + 0) = 2 -> hardsigmoid(0.5*2 + 0) = (1 + 3) / 6
         f.g.node("y", "squeeze_excite",
                  {"x", f.fixed("w1", {1, 1}, {1}), f.fixed("b1", {1}, {0}), f.fixed("w2", {1, 1}, {0.5}),
                   f.fixed("b2", {1}, {0})});
         f.g.output("y");
         return f.run({{"x", arr({1, 1, 1, 2}, {1, 3})}});
       },
       {1 * 4.0 / 6.0, 3 * 4.0 / 6.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.run();
    // A fatal check, because the loop below indexes both vectors by the size of the first. It ends
    // the whole test, so later cases do not run after a size mismatch.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << "element " << i;
  }
}

TEST(Reference, ResultsDoNotDependOnTheThreadCount) {
  const Graph g = buildPeak(7, 37, 70, 2);  // odd sizes exercise every edge of the tiles
  Rng rng(3);
  Array64 x{{37, 70}, std::vector<double>(37 * 70)};
  // Inputs are multiples of 1/16 from -1 to 1, which binary floating point holds exactly.
  for (double& v : x.v) v = static_cast<double>(rng.uniformInt(-16, 16)) / 16.0;
  const auto one = evaluate(g, {{"x", x}}, Workers(1)).at(0).v;
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const auto many = evaluate(g, {{"x", x}}, Workers(threads)).at(0).v;
    ASSERT_EQ(one.size(), many.size());
    // Comparing bytes is stricter than a tolerance: a last-bit difference from another order of
    // summation fails, and so does a zero of the other sign.
    EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(double)));
  }
}

// Decodes one weight of a written graph as FORMAT.md defines the encodings.
std::vector<double> decodeWeight(const Map& w, const std::vector<std::uint8_t>& bin) {
  std::int64_t n = 1;
  for (const Value& d : w.at("shape").asList()) n *= d.asInt();
  const auto* data = bin.data() + w.at("offset").asInt();
  const std::string enc = w.at("encoding").asString();
  auto floats = [&](const Value& block) {
    // Scale and table blocks carry their own offset from the start of the binary, not from the
    // weight's data. The length comes from the byte count, four bytes a float.
    std::vector<float> f(static_cast<std::size_t>(block["bytes"].asInt() / 4));
    std::memcpy(f.data(), bin.data() + block["offset"].asInt(), f.size() * 4);
    return f;
  };
  std::vector<double> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    double v = 0;
    if (enc == "float32") {
      float f;
      // Copied rather than cast, since a byte buffer gives no promise of float alignment.
      std::memcpy(&f, data + 4 * i, 4);
      v = f;
    } else if (enc == "float16" || enc == "bfloat16") {
      std::uint16_t h;
      std::memcpy(&h, data + 2 * i, 2);
      // A bfloat16 is the upper half of a float32, so shifting it up by 16 bits restores the
      // value: 0x3F80 becomes 0x3F800000, which is 1.0.
      v = enc == "float16" ? halfToDouble(h) : std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
    } else if (enc == "int8") {
      // There is one scale per index of the first axis. For shape {5, 3} a row has 3 elements, so
      // element 7 uses scale 2.
      const std::int64_t rowLen = n / w.at("shape").asList()[0].asInt();
      v = static_cast<std::int8_t>(data[i]) * floats(w.at("scales"))[static_cast<std::size_t>(i / rowLen)];
    } else {
      // Two codes share a byte, the even element in the low half. Byte 0x9F holds 15 and then 9;
      // with 15 elements the last code is the low half of byte 7.
      const int q = (data[i / 2] >> (i % 2 == 0 ? 0 : 4)) & 15;
      // int4 codes are shifted by 8, so code 1 means -7 and code 15 means 7. Scales go by runs of
      // block_size elements in flat order. For lut4 the code is an index into a table of floats.
      if (enc == "int4") v = (q - 8) * floats(w.at("scales"))[static_cast<std::size_t>(i / w.at("block_size").asInt())];
      else v = floats(w.at("lut"))[static_cast<std::size_t>(q)];
    }
    out[static_cast<std::size_t>(i)] = v;
  }
  return out;
}

TEST(Encodings, EveryEncodingStoresTheMasterValuesExactly) {
  // Odd extents: a 4-bit tensor with an odd element count ends in half a
  // byte; a 3-wide last axis takes blocks of 3.
  Graph g(11);
  g.weight("a", {5, 3}, 0.05);
  g.weight("b", {4, 64}, 1.0 / 64);
  g.weight("c", {3, 2, 3, 3}, 2.0);
  // The one weight here added through plain(); the check on the encoding name below expects
  // weights that are not coded to stay float32 in every variant.
  g.plain("bias", {3}, 1.0, 2, -6);
  for (const char* enc : {"float16", "bfloat16", "int8", "int4", "lut4"}) {
    SCOPED_TRACE(enc);
    const auto written = g.write({enc, "fp16"});
    const Value doc = parseJson(written.graphJson);
    const auto& ws = doc["weights"].asList();
    ASSERT_EQ(ws.size(), g.weights().size());
    for (std::size_t k = 0; k < ws.size(); ++k) {
      const GraphWeight& master = g.weights()[k];
      SCOPED_TRACE(master.name);
      EXPECT_EQ(ws[k]["encoding"].asString(), master.coded ? enc : "float32");
      const auto got = decodeWeight(ws[k].asMap(), written.weightsBin);
      // Equality is exact on purpose: an encoding that merely comes close to the master value
      // fails.
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], master.value(i)) << "element " << i;
    }
  }
}

TEST(Encodings, WeightsAreIntegersInTheFourBitRangeNearTheAskedSpread) {
  Graph g(5);
  for (double sd : {1e-3, 0.02, 0.3, 1.0, 3.0}) {
    SCOPED_TRACE(sd);
    // The spread is part of the name, so the five weights added to this one graph have different
    // names.
    const GraphWeight& w = *g.findWeight(g.weight("w" + std::to_string(sd), {4096}, sd));
    double sum2 = 0;
    for (std::size_t i = 0; i < w.q.size(); ++i) {
      // Staying within -7..7 keeps the shifted 4-bit code within 1..15, so one set of integers
      // fits int4 as well as int8.
      ASSERT_LE(std::abs(w.q[i]), 7);
      sum2 += w.value(i) * w.value(i);
    }
    // This is the root mean square about zero; no mean is subtracted.
    const double got = std::sqrt(sum2 / static_cast<double>(w.q.size()));
    // The spread may miss the request by a factor of 1.3 either way: for 1.0, between about 0.77
    // and 1.3.
    EXPECT_GT(got, sd / 1.3);
    EXPECT_LT(got, sd * 1.3);
  }
}

}  // namespace
}  // namespace velkora::pack
