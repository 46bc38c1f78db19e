/*
 * Checks how model outputs are scored against a reference and how the scores are judged.
 * outputFidelity compares one set of outputs with its reference and passesGate judges the result,
 * while evalMetrics scores many samples against stacked reference rows and checkGate judges with a
 * margin. Expected figures come from an oracle file computed with NumPy and from small examples
 * worked out by hand. The tests keep three outcomes apart: a null or empty result when there is
 * nothing to compare or judge, a failed verdict, and an exception for malformed input.
 */
#include "velkora/stats/fidelity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

NDArray f64(Shape shape, std::vector<double> values) { return NDArray(DType::float64, std::move(shape), std::move(values)); }
// Takes doubles and rounds them to float32, so a value such as 0.1 is no longer exactly the
// literal; use f64 where a test needs the exact figure.
NDArray f32(Shape shape, const std::vector<double>& values) {
  return NDArray::fromDoubles(DType::float32, std::move(shape), values);
}
NDArray u8(Shape shape, std::vector<std::uint8_t> values) { return NDArray(DType::uint8, std::move(shape), std::move(values)); }

// Keys come back in map order, so comparing them with a list checks the order of the figures as
// well as their presence.
std::vector<std::string> keysOf(const Value& v) { return v.asMap().keys(); }

// ---------------------------------------------------------------------------
// NumPy oracle on seeded random data.

struct OracleCase {
  // Used only to name the case when an expectation fails.
  std::string label;
  // "fidelity" selects outputFidelity, and any other word selects evalMetrics.
  std::string function;
  std::string kind;
  // Shared by both functions, whereas out serves outputFidelity alone, and samples and inputs
  // serve evalMetrics alone.
  ArrayMap ref;
  ArrayMap out;
  std::vector<ArrayMap> samples;
  ArrayMap inputs;
  // Kept as text in file order, because the spelling of a figure decides how it is compared, and
  // the order is checked too.
  std::vector<std::pair<std::string, std::string>> expect;
};

// Reads the oracle line by line, the first word choosing the action. A "case" line opens a case,
// and the "array" and "expect" lines after it fill the latest one, so it has to come first. Lines
// with another first word are skipped. A file that cannot be opened gives an empty list, which the
// test using it turns into a failure.
std::vector<OracleCase> readFidelityOracle() {
  std::ifstream in(test_support::sourceDir() / "velkora_core/stats/tests/oracles/fidelity_oracle.txt");
  std::vector<OracleCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string op;
    f >> op;
    if (op == "case") {
      cases.emplace_back();
      f >> cases.back().label >> cases.back().function >> cases.back().kind;
    } else if (op == "array") {
      std::string group, name, dtype, tok;
      f >> group >> name >> dtype;
      // Dimensions run up to a lone ":" and values follow it: "1 3 : 4 5 6" is a 1 x 3 array. With
      // no dimension before the colon the array is 0-d.
      Shape shape;
      while (f >> tok && tok != ":") shape.push_back(std::stoll(tok));
      // Values are read as words and converted by strtod, which also accepts hexadecimal floats
      // and nan.
      std::vector<double> values;
      while (f >> tok) values.push_back(std::strtod(tok.c_str(), nullptr));
      // Any type other than uint8 becomes float32.
      NDArray a = dtype == "uint8" ? NDArray::fromDoubles(DType::uint8, shape, values) : f32(shape, values);
      OracleCase& c = cases.back();
      if (group == "ref") {
        c.ref.set(name, a);
      } else if (group == "out") {
        c.out.set(name, a);
      } else if (group == "in") {
        c.inputs.set(name, a);
      } else {
        // What remains is a three-character prefix and a sample index, so a group ending in 2
        // after its prefix fills samples[2]. The list grows as needed, so samples may come in any
        // order, and an index that is skipped leaves an empty map.
        const std::size_t i = std::stoul(group.substr(3));
        if (c.samples.size() <= i) c.samples.resize(i + 1);
        c.samples[i].set(name, a);
      }
    } else if (op == "expect") {
      std::string key, value;
      f >> key >> value;
      cases.back().expect.emplace_back(key, value);
    }
  }
  return cases;
}

TEST(FidelityOracle, AgreesWithNumPyOnRandomOutputs) {
  const std::vector<OracleCase> cases = readFidelityOracle();
  // Without this check a missing file would give no cases, and the loop below would pass without
  // testing anything.
  ASSERT_GE(cases.size(), 13u) << "fidelity_oracle.txt missing or short";
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Value got = c.function == "fidelity" ? outputFidelity(&c.ref, c.out, c.kind)
                                               : evalMetrics(c.kind, c.ref, c.samples, c.inputs);
    ASSERT_TRUE(got.isMap());
    std::vector<std::string> wantKeys;
    for (const auto& [key, text] : c.expect) {
      SCOPED_TRACE(key);
      wantKeys.push_back(key);
      const Value& v = got[key];
      // The text shows its own type: true or false is a bool, a figure without "p" is an integer,
      // and one with "p" is a hexadecimal float, where the letter starts the exponent.
      if (text == "true" || text == "false") {
        EXPECT_EQ(Value(text == "true"), v);
      } else if (text.find('p') == std::string::npos) {
        EXPECT_EQ(Value(std::stoll(text)), v);
      } else {
        // NumPy sums in its own order; the figures agree to rounding.
        const double want = std::strtod(text.c_str(), nullptr);
        ASSERT_TRUE(v.isDouble());
        // The tolerance is relative above 1 and absolute below it: 1.2e-10 for a wanted 120, and
        // 1e-12 for a wanted 0.5.
        EXPECT_NEAR(want, v.asDouble(), 1e-12 * std::max(1.0, std::fabs(want)));
      }
    }
    // The loop looks up only the wanted keys, so this is what catches an extra figure or a changed
    // order.
    EXPECT_EQ(wantKeys, keysOf(got));
  }
}

// ---------------------------------------------------------------------------
// outputFidelity

TEST(OutputFidelity, NoComparablePairGivesNull) {
  // A pair needs the same name on both sides, a comparable element type and an equal number of
  // elements. The int32 case holds the very same numbers as the reference and still does not
  // count.
  const ArrayMap ref{{"y", f32({1, 3}, {1, 2, 3})}};
  struct Case {
    const char* name;
    ArrayMap out;
  };
  const Case cases[] = {
      {"missing output", ArrayMap{{"z", f32({1, 3}, {1, 2, 3})}}},
      {"int32 output", ArrayMap{{"y", NDArray(DType::int32, {1, 3}, std::vector<std::int32_t>{1, 2, 3})}}},
      {"different count", ArrayMap{{"y", f32({1, 4}, {1, 2, 3, 4})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(outputFidelity(&ref, c.out, "logits").isNull());
  }
  // The cast says which kind of map is absent; elsewhere the same function takes pointers to
  // OutputValues.
  EXPECT_TRUE(outputFidelity(static_cast<const ArrayMap*>(nullptr), ref, "logits").isNull());
  // Arrays without elements agree trivially, but must not be reported as a perfect match.
  const ArrayMap empty{{"y", f32({0}, {})}};
  EXPECT_TRUE(outputFidelity(&empty, empty, "logits").isNull());
}

TEST(OutputFidelity, IdenticalZeroAndNonFiniteOutputs) {
  const ArrayMap ref{{"y", f32({4}, {0.5, -1, 2, 0.25})}};
  const Value same = outputFidelity(&ref, ref, "other");
  // Zero noise would make the ratio infinite, so identical outputs report 120 dB.
  EXPECT_EQ(120.0, same["snr_db"].asDouble());
  EXPECT_NEAR(1.0, same["cosine"].asDouble(), 1e-15);
  EXPECT_EQ(Value(true), same["top1"]);
  EXPECT_EQ((std::vector<std::string>{"snr_db", "cosine", "top1"}), keysOf(same));

  // Two zero outputs still match perfectly in SNR, but a zero vector has no direction, so their
  // cosine is 0 and not 1. With a zero reference and a nonzero output no ratio can be formed, and
  // the whole result is null.
  const ArrayMap zeros{{"y", f32({4}, {0, 0, 0, 0})}};
  const Value z = outputFidelity(&zeros, zeros, "logits");
  EXPECT_EQ(120.0, z["snr_db"].asDouble());
  EXPECT_EQ(0.0, z["cosine"].asDouble());
  EXPECT_TRUE(outputFidelity(&zeros, ref, "logits").isNull());

  // One non-finite element on either side voids the whole comparison, so no figure is worked out
  // from the remaining elements.
  for (double bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    const ArrayMap out{{"y", f32({4}, {0.5, bad, 2, 0.25})}};
    EXPECT_TRUE(outputFidelity(&ref, out, "logits").isNull());
    EXPECT_TRUE(outputFidelity(&out, ref, "logits").isNull());
  }
}

// The noise is [0.1, -0.1, 0] with norm √0.02, about 0.1414, against a reference norm of 1. The
// ratio is about 7.07, or 16.99 dB. The plain number is checked beside the formula so that a slip
// made in both places would still show.
TEST(OutputFidelity, WorkedSnrExample) {
  const ArrayMap ref{{"y", f64({3}, {1, 0, 0})}};
  const ArrayMap out{{"y", f64({3}, {0.9, 0.1, 0})}};
  const Value m = outputFidelity(&ref, out, "logits");
  EXPECT_NEAR(20.0 * std::log10(1.0 / std::sqrt(0.02)), m["snr_db"].asDouble(), 1e-9);
  EXPECT_NEAR(16.9897, m["snr_db"].asDouble(), 5e-5);
  EXPECT_EQ(Value(true), m["top1"]);
  // Three values are too few for the margin, even for logits; the kind-specific cases show it
  // present at six values and absent at five.
  EXPECT_FALSE(m.contains("top1_margin"));
}

TEST(OutputFidelity, AllPairsForSnrLargestPairForTop1) {
  std::vector<double> big(1000, 0.0);
  // The peak moves from index 7 to 8, so "b" disagrees on its argmax while "a" matches fully. The
  // SNR comes to 10 log10(35 / 50), about -1.55 dB: noise stronger than the signal gives a
  // negative figure, not an error.
  big[7] = 5.0;
  std::vector<double> bigOut = big;
  bigOut[7] = 0.0;
  bigOut[8] = 5.0;  // argmax moves
  const ArrayMap ref{{"a", f64({10}, std::vector<double>(10, 1.0))}, {"b", f64({1000}, big)}};
  const ArrayMap out{{"a", f64({10}, std::vector<double>(10, 1.0))}, {"b", f64({1000}, bigOut)}};
  const Value m = outputFidelity(&ref, out, "other");
  // Noise 5√2 against the norm of all 1010 reference values, √(10 + 25).
  EXPECT_NEAR(20.0 * std::log10(std::sqrt(35.0) / std::sqrt(50.0)), m["snr_db"].asDouble(), 1e-12);
  // "b" decides because it has 1000 values against the 10 of "a".
  EXPECT_EQ(Value(false), m["top1"]);

  // Of two pairs of equal size, the first is the largest.
  const ArrayMap ref2{{"first", f64({3}, {0, 3, 1})}, {"second", f64({3}, {0, 3, 1})}};
  const ArrayMap out2{{"first", f64({3}, {0, 3, 1})}, {"second", f64({3}, {4, 3, 1})}};
  // Here only the second pair disagrees, and it is ignored; in out3 the first one does, and top1
  // turns false.
  EXPECT_EQ(Value(true), outputFidelity(&ref2, out2, "other")["top1"]);
  const ArrayMap out3{{"first", f64({3}, {4, 3, 1})}, {"second", f64({3}, {0, 3, 1})}};
  EXPECT_EQ(Value(false), outputFidelity(&ref2, out3, "other")["top1"]);

  // A single value leaves nothing to rank, so top1 is null and not true.
  const ArrayMap one{{"y", f64({1}, {2.0})}};
  EXPECT_TRUE(outputFidelity(&one, one, "logits")["top1"].isNull());
}

TEST(OutputFidelity, NumbersPairsFromMaps) {
  // Entries are matched by key, not by position. "c" holds text and "d" has no partner, so both
  // drop out.
  const OutputValues ref{{"scores", Map{{"b", 2}, {"a", 1}, {"c", "text"}}}};
  const OutputValues out{{"scores", Map{{"a", 1.5}, {"b", 2}, {"d", 4}}}};
  const Value m = outputFidelity(&ref, out, "other");
  // Keys a, b: reference [1, 2], output [1.5, 2].
  EXPECT_NEAR(20.0 * std::log10(std::sqrt(5.0) / 0.5), m["snr_db"].asDouble(), 1e-12);
  // The dot product is 1 × 1.5 + 2 × 2 = 5.5, and the squared norms are 5 and 6.25.
  EXPECT_NEAR(5.5 / (std::sqrt(5.0) * std::sqrt(6.25)), m["cosine"].asDouble(), 1e-15);
  EXPECT_EQ(Value(true), m["top1"]);

  // Common keys sort by UTF-16 code units: U+1F600 (0xD83D 0xDE00) before
  // U+FF21, although its UTF-8 bytes sort after. The order shows in "top1"
  // when the reference ties: its first maximum is the first key's.
  const std::string emoji = "\xF0\x9F\x98\x80", fullwidthA = "\xEF\xBC\xA1";
  const OutputValues tiedRef{{"scores", Map{{fullwidthA, 5.0}, {emoji, 5.0}}}};
  const OutputValues tiedOut{{"scores", Map{{fullwidthA, 5.0}, {emoji, 6.0}}}};
  // With the emoji first the reference is [5, 5] and the output [6, 5], so both peak at index 0.
  // In byte order the output would be [5, 6], its peak would move to index 1, and top1 would be
  // false.
  EXPECT_EQ(Value(true), outputFidelity(&tiedRef, tiedOut, "other")["top1"]);

  // Only "a" is shared, and one common number is not enough for a comparison.
  const OutputValues single{{"scores", Map{{"a", 1.0}, {"z", true}}}};
  EXPECT_TRUE(outputFidelity(&single, out, "other").isNull());
  // An array against a map forms no pair either.
  const OutputValues arr{{"scores", f64({2}, {1, 2})}};
  EXPECT_TRUE(outputFidelity(&arr, out, "other").isNull());
}

TEST(OutputFidelity, KindSpecificMetrics) {
  struct Case {
    const char* name;
    const char* kind;
    NDArray ref;
    NDArray out;
    std::vector<std::string> keys;
    // Null means that only the list of keys is checked.
    const char* extra;  // key of the extra figure checked below
    double want;
  };
  // [1, 3, 2, 2]: classes on axis 1 at 4 positions; position 3 disagrees.
  const std::vector<double> seg = {1, 0, 0, 0, /* class 1 */ 0, 1, 0, 0, /* class 2 */ 0, 0, 1, 1};
  // Index 3 is class 0 at position 3, where 5 now beats the 1 of class 2. Three of four positions
  // still agree, which gives 0.75.
  std::vector<double> segOut = seg;
  segOut[3] = 5;  // position 3 now picks class 0
  // [1, 4, 10]: 4 positions on the last axis; 2 of them disagree.
  std::vector<double> lm(40, 0.0), lmOut(40, 0.0);
  // Each position peaks at its own index in the reference. The output keeps that for positions 0
  // and 1 and peaks at 9 for the others, so 0.5 agree.
  for (int p = 0; p < 4; ++p) {
    lm[p * 10 + p] = 1;
    lmOut[p * 10 + (p < 2 ? p : 9)] = 1;
  }
  // Four rows of 8 with a single 1 each. Row 0 is kept, for a cosine of 1; in the others the 1
  // moves from column 0 to column 1, for a cosine of 0. The mean is 0.25.
  std::vector<double> tok(32), tokOut(32);
  for (int i = 0; i < 32; ++i) {
    tok[i] = (i % 8 == 0) ? 1.0 : 0.0;
    tokOut[i] = (i < 8) ? tok[i] : ((i % 8 == 1) ? 1.0 : 0.0);  // rows 1..3 orthogonal
  }
  const std::vector<double> six = {0.1, 2, 0.3, 0.2, 1.9, 0.0};
  // For "dense" the rank picks the extra figure: argmax agreement at rank 4, token cosine at rank
  // 3 and none at rank 2. For "logits" the margin and top5 appear at six values but not at five,
  // where every class would be among the top five.
  const Case cases[] = {
      {"logits 6", "logits", f64({1, 6}, six), f64({1, 6}, six),
       {"snr_db", "cosine", "top1", "top1_margin", "top5"}, nullptr, 0},
      {"logits 5", "logits", f64({1, 5}, {1, 2, 3, 4, 5}), f64({1, 5}, {1, 2, 3, 4, 5}), {"snr_db", "cosine", "top1"},
       nullptr, 0},
      {"dense rank 4", "dense", f64({1, 3, 2, 2}, seg), f64({1, 3, 2, 2}, segOut),
       {"snr_db", "cosine", "top1", "argmax_agree"}, "argmax_agree", 0.75},
      {"dense rank 3", "dense", f64({1, 4, 8}, tok), f64({1, 4, 8}, tokOut),
       {"snr_db", "cosine", "top1", "token_cosine"}, "token_cosine", 0.25},
      {"dense rank 2", "dense", f64({2, 8}, std::vector<double>(tok.begin(), tok.begin() + 16)),
       f64({2, 8}, std::vector<double>(tok.begin(), tok.begin() + 16)), {"snr_db", "cosine", "top1"}, nullptr, 0},
      {"lm_logits", "lm_logits", f64({1, 4, 10}, lm), f64({1, 4, 10}, lmOut),
       {"snr_db", "cosine", "top1", "argmax_agree"}, "argmax_agree", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayMap ref{{"y", c.ref}};
    const ArrayMap out{{"y", c.out}};
    const Value m = outputFidelity(&ref, out, c.kind);
    ASSERT_TRUE(m.isMap());
    EXPECT_EQ(c.keys, keysOf(m));
    if (c.extra != nullptr) {
      EXPECT_DOUBLE_EQ(c.want, m[c.extra].asDouble());
    }
  }
}

TEST(OutputFidelity, Top1MarginIsTheReferenceSoftmaxGap) {
  const ArrayMap ref{{"y", f64({6}, {0, 0, 0, 0, std::log(3.0), std::log(4.0)})}};
  // softmax: 1/11 each for four, 3/11 and 4/11.
  const ArrayMap out{{"y", f64({6}, {9, 0, 0, 0, 0, 0})}};
  // The margin is 4/11 - 3/11 and comes from the reference alone. The output peaks sharply at
  // index 0, so a margin taken from it would be close to 1.
  const Value m = outputFidelity(&ref, out, "logits");
  EXPECT_NEAR(1.0 / 11.0, m["top1_margin"].asDouble(), 1e-15);
  EXPECT_EQ(Value(false), m["top1"]);
  // Index 0 ties with 1, 2 and 3 at the cut of the top five, and the higher
  // indices stay: 0 is out.
  EXPECT_EQ(Value(false), m["top5"]);
}

// ---------------------------------------------------------------------------
// passesGate

TEST(PassesGate, BoundsAndTop1Forgiveness) {
  // require_top1 is switched off here so that these cases depend on the SNR bound alone.
  const Value snrGate = Map{{"min_snr_db", 12.0}, {"require_top1", false}};
  struct Case {
    const char* name;
    Value metrics;
    Value gate;
    // Empty means no verdict, because there is no SNR to judge; it is neither a pass nor a
    // failure.
    std::optional<bool> want;
  };
  // Bounds are inclusive, a null bound is skipped, and a bound whose metric is absent, null or
  // non-finite fails. A wrong top1 is forgiven only for a near tie that stays in the top five: a
  // margin of 0.05 passes, while 0.1 already fails, as does a missing or NaN margin. A null top1
  // passes. require_top1 is read by truthiness, so 1 switches it on and an empty string switches
  // it off.
  const Case cases[] = {
      {"at the bound", Map{{"snr_db", 12.0}}, snrGate, true},
      {"below the bound", Map{{"snr_db", 11.99}}, snrGate, false},
      {"integer bound", Map{{"snr_db", 12.0}}, Map{{"min_snr_db", 12}}, true},
      {"null bound skipped", Map{{"snr_db", 1.0}}, Map{{"min_snr_db", Value()}}, true},
      {"metric absent", Map{{"snr_db", 40.0}}, Map{{"min_argmax_agree", 0.9}}, false},
      {"metric null", Map{{"snr_db", 40.0}, {"cosine", Value()}}, Map{{"min_cosine", 0.9}}, false},
      {"NaN snr", Map{{"snr_db", kNaN}}, snrGate, false},
      {"infinite snr", Map{{"snr_db", kInf}}, snrGate, false},
      {"NaN cosine", Map{{"snr_db", 40.0}, {"cosine", kNaN}}, Map{{"min_cosine", 0.5}}, false},
      {"NaN token cosine", Map{{"snr_db", 40.0}, {"token_cosine", kNaN}}, Map{{"min_token_cosine", 0.5}}, false},
      {"no metrics", Value(), snrGate, std::nullopt},
      {"no snr", Map{{"cosine", 1.0}}, snrGate, std::nullopt},
      {"null snr", Map{{"snr_db", Value()}}, snrGate, std::nullopt},
      {"top1 right", Map{{"snr_db", 40.0}, {"top1", true}}, Map{{"require_top1", true}}, true},
      {"top1 null", Map{{"snr_db", 40.0}, {"top1", Value()}}, Map{{"require_top1", true}}, true},
      {"near tie in top 5", Map{{"snr_db", 40.0}, {"top1", false}, {"top1_margin", 0.05}, {"top5", true}},
       Map{{"require_top1", true}}, true},
      {"clear miss", Map{{"snr_db", 40.0}, {"top1", false}, {"top1_margin", 0.1}, {"top5", true}},
       Map{{"require_top1", true}}, false},
      {"near tie outside top 5", Map{{"snr_db", 40.0}, {"top1", false}, {"top1_margin", 0.05}, {"top5", false}},
       Map{{"require_top1", true}}, false},
      {"no margin", Map{{"snr_db", 40.0}, {"top1", false}}, Map{{"require_top1", 1}}, false},
      {"NaN margin", Map{{"snr_db", 40.0}, {"top1", false}, {"top1_margin", kNaN}, {"top5", true}},
       Map{{"require_top1", true}}, false},
      {"require_top1 falsy", Map{{"snr_db", 40.0}, {"top1", false}}, Map{{"require_top1", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, passesGate(c.metrics, c.gate));
  }
  // A bound given as text is an error; it is neither parsed as a number nor skipped.
  EXPECT_THROW(passesGate(Map{{"snr_db", 40.0}}, Map{{"min_snr_db", "12"}}), TypeError);
}

// Runs both functions in sequence, because the protection depends on how they meet: outputFidelity
// answers null for the NaN output, and passesGate turns null into no verdict. The same gate passes
// when the reference is compared with itself, so the bound is not what stops the NaN case.
TEST(PassesGate, NaNOutputsNeverPass) {
  const ArrayMap ref{{"y", f32({4}, {1, 2, 3, 4})}};
  const ArrayMap nan{{"y", f32({4}, {1, kNaN, 3, 4})}};
  const Value gate = Map{{"min_snr_db", 10.0}};
  // No metrics at all: no verdict, never a pass.
  EXPECT_EQ(std::nullopt, passesGate(outputFidelity(&ref, nan, "logits"), gate));
  EXPECT_EQ(std::optional<bool>(true), passesGate(outputFidelity(&ref, ref, "logits"), gate));
}

// ---------------------------------------------------------------------------
// evalMetrics

ArrayMap sample(const char* name, NDArray a) { return ArrayMap{{name, std::move(a)}}; }

TEST(EvalMetrics, StructuralMismatchesGiveNull) {
  // The first axis counts samples, so this reference needs exactly four outputs.
  const ArrayMap ref{{"logits", f64({4, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0})}};
  std::vector<ArrayMap> three(3, sample("logits", f64({3}, {1, 0, 0})));
  EXPECT_TRUE(evalMetrics("logits", ref, three, {}).isNull());
  EXPECT_TRUE(evalMetrics("logits", ref, {}, {}).isNull());
  std::vector<ArrayMap> four(4, sample("logits", f64({3}, {1, 0, 0})));
  // The shapes fit here; the kind itself has no metrics.
  EXPECT_TRUE(evalMetrics("audio", ref, four, {}).isNull());
  // A name with the __low_margin suffix is an auxiliary array, so this map holds no reference to
  // compare with.
  const ArrayMap auxOnly{{"logits__low_margin", f64({4}, {0, 0, 0, 0})}};
  EXPECT_TRUE(evalMetrics("logits", auxOnly, four, {}).isNull());
}

TEST(EvalMetrics, IdenticalClassifierOutputsAndAuxiliaryArrays) {
  // Three rows of four logits. The outputs below carry a leading axis of 1 that the reference rows
  // lack; what has to match is the number of values.
  const std::vector<double> rows = {3, 0, 1, -2, 0.5, 4, 0, 1, 2, 2.5, 0, 1};
  ArrayMap ref{{"logits", f64({3, 4}, rows)}, {"logits__low_margin", f64({3}, {1, 1, 1})}};
  std::vector<ArrayMap> outs;
  for (int i = 0; i < 3; ++i) {
    outs.push_back(sample("logits", f64({1, 4}, std::vector<double>(rows.begin() + 4 * i, rows.begin() + 4 * i + 4))));
  }
  const Value m = evalMetrics("logits", ref, outs, {});
  // The auxiliary array adds no figure of its own and is not treated as a second reference.
  EXPECT_EQ((std::vector<std::string>{"n", "mean_kl", "snr_db", "mean_cosine", "n_decisive", "flips", "top5_miss"}),
            keysOf(m));
  EXPECT_EQ(Value(3), m["n"]);
  // Identical logits give identical distributions, so the divergence is exactly 0; the cosine goes
  // through square roots and gets a tolerance.
  EXPECT_EQ(0.0, m["mean_kl"].asDouble());
  EXPECT_EQ(120.0, m["snr_db"].asDouble());
  EXPECT_NEAR(1.0, m["mean_cosine"].asDouble(), 1e-15);
  EXPECT_EQ(Value(0), m["flips"]);
  EXPECT_EQ(Value(0), m["top5_miss"]);
}

TEST(EvalMetrics, IndecisiveSamplesDoNotFlipButMayMissTop5) {
  // Probabilities 0.52, 0.45 and six of 0.005: a near tie.
  std::vector<double> row = {std::log(0.52), std::log(0.45)};
  // The eight probabilities add up to 1, so softmax gives them back unchanged and the gap between
  // the top two is 0.07, too small to be decisive.
  for (int i = 0; i < 6; ++i) row.push_back(std::log(0.005));
  const ArrayMap ref{{"logits", f64({1, 8}, row)}};
  struct Case {
    std::size_t outArgmax;
    std::int64_t top5Miss;
  };
  // Of the six tied values the top five keeps the higher indices 5, 6, 7.
  for (const Case c : {Case{1, 0}, Case{7, 0}, Case{2, 1}}) {
    SCOPED_TRACE(c.outArgmax);
    std::vector<double> out(8, 0.0);
    // The output's peak is looked up in the reference's top five, {0, 1, 5, 6, 7}. Peaks at 1 and
    // 7 are found, and a peak at 2 is a miss, although no case counts as a flip.
    out[c.outArgmax] = 10.0;
    const Value m = evalMetrics("logits", ref, {sample("logits", f64({8}, out))}, {});
    EXPECT_EQ(Value(0), m["n_decisive"]);
    EXPECT_EQ(Value(0), m["flips"]);
    EXPECT_EQ(Value(c.top5Miss), m["top5_miss"]);
  }
  // A decisive sample whose argmax moves is a flip.
  const ArrayMap sharp{{"logits", f64({1, 3}, {5, 0, 0})}};
  // The reference softmax is about 0.987 against 0.007, well past a near tie, and the output moves
  // the peak to index 1.
  const Value m = evalMetrics("logits", sharp, {sample("logits", f64({3}, {0, 5, 0}))}, {});
  EXPECT_EQ(Value(1), m["n_decisive"]);
  EXPECT_EQ(Value(1), m["flips"]);
}

// Once the number of samples fits, a bad array raises an error where the structural mismatches
// above give null.
TEST(EvalMetrics, ClassifierFaultsRaise) {
  const ArrayMap ref{{"logits", f64({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8})}};
  try {
    // The first sample is well formed, so the error must come from checking each sample and not
    // just the first.
    evalMetrics("logits", ref, {sample("logits", f64({4}, {1, 2, 3, 4})), sample("logits", f64({3}, {1, 2, 3}))}, {});
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_EQ("output logits has 3 values, want 4", e.message());
  }
  EXPECT_THROW(evalMetrics("logits", ref, {sample("logits", f64({4}, {1, 2, 3, 4})), sample("other", f64({4}, {1, 2, 3, 4}))}, {}),
               ArgumentError);
  // A single class has no runner-up to measure a gap against.
  const ArrayMap narrow{{"logits", f64({2, 1}, {1, 2})}};
  EXPECT_THROW(evalMetrics("logits", narrow, {sample("logits", f64({1}, {1})), sample("logits", f64({1}, {2}))}, {}),
               ArgumentError);
  // A 0-d reference has no sample axis.
  const ArrayMap scalar{{"logits", f64({}, {1})}};
  EXPECT_THROW(evalMetrics("logits", scalar, {sample("logits", f64({1}, {1}))}, {}), ArgumentError);
}

TEST(EvalMetrics, SegmentationWorkedExamples) {
  // Labels [0, 1] against scores whose argmax is class 0 and class 2.
  const ArrayMap ref{{"mask", u8({1, 1, 2}, {0, 1})}};
  // Values run class by class: class 0 scores [0.9, 0.1], class 1 [0.05, 0.2] and class 2 [0.05,
  // 0.7] over the two pixels.
  const std::vector<ArrayMap> outs = {sample("mask", f32({1, 3, 1, 2}, {0.9, 0.1, 0.05, 0.2, 0.05, 0.7}))};
  const Value m = evalMetrics("dense", ref, outs, {});
  EXPECT_EQ((std::vector<std::string>{"n", "miou", "pixel_agree"}), keysOf(m));
  // Class 0 overlaps fully, for an IoU of 1. Class 1 occurs only in the labels and class 2 only in
  // the output, for 0 each, so the mean is 1/3.
  EXPECT_DOUBLE_EQ(1.0 / 3.0, m["miou"].asDouble());
  EXPECT_EQ(0.5, m["pixel_agree"].asDouble());

  // Every pixel masked out: nothing recorded.
  const ArrayMap masked{{"mask", u8({1, 1, 2}, {0, 1})}, {"mask__low_margin", u8({1, 1, 2}, {1, 1})}};
  // A nonzero low_margin entry takes its pixel out of the count. With no pixel left the averages
  // are NaN, which cannot be mistaken for a score of 0.
  const Value none = evalMetrics("dense", masked, outs, {});
  EXPECT_TRUE(std::isnan(none["miou"].asDouble()));
  EXPECT_TRUE(std::isnan(none["pixel_agree"].asDouble()));

  // Masking pixel 1 leaves the agreeing pixel only.
  const ArrayMap half{{"mask", u8({1, 1, 2}, {0, 1})}, {"mask__low_margin", u8({1, 1, 2}, {0, 1})}};
  const Value one = evalMetrics("dense", half, outs, {});
  // Classes that occur in neither the remaining labels nor the remaining output are left out of
  // the mean; counting classes 1 and 2 as 0 would give 1/3.
  EXPECT_EQ(1.0, one["miou"].asDouble());
  EXPECT_EQ(1.0, one["pixel_agree"].asDouble());
}

TEST(EvalMetrics, SegmentationWithManyPlanesStaysSmall) {
  // One pixel and 200,000 class planes, the last one winning: a K x K
  // confusion matrix would need 4e10 cells.
  std::vector<double> planes(200000, 0.0);
  planes.back() = 1.0;
  const ArrayMap ref{{"mask", u8({1, 1, 1}, {0})}};
  const Value m = evalMetrics("dense", ref, {sample("mask", f32({1, 200000, 1, 1}, planes))}, {});
  // Label 0 and predicted class 199999 each occur once without overlapping, so both have an IoU of
  // 0.
  EXPECT_EQ(0.0, m["miou"].asDouble());
  EXPECT_EQ(0.0, m["pixel_agree"].asDouble());
}

TEST(EvalMetrics, SegmentationFaultsRaise) {
  // Two class planes over two pixels, valid by itself, so the first two errors come from the
  // reference side.
  const std::vector<ArrayMap> outs = {sample("mask", f32({1, 2, 1, 2}, {1, 0, 0, 1}))};
  const ArrayMap noPixels{{"mask", u8({1, 0, 2}, {})}};
  EXPECT_THROW(evalMetrics("dense", noPixels, outs, {}), ArgumentError);
  const ArrayMap shortMask{{"mask", u8({1, 1, 2}, {0, 1})}, {"mask__low_margin", u8({1}, {0})}};
  EXPECT_THROW(evalMetrics("dense", shortMask, outs, {}), ArgumentError);
  const ArrayMap ref{{"mask", u8({1, 1, 2}, {0, 1})}};
  // One value cannot supply even one score for each of the two pixels.
  EXPECT_THROW(evalMetrics("dense", ref, {sample("mask", f32({1}, {1}))}, {}), ArgumentError);
  EXPECT_THROW(evalMetrics("dense", ref, {sample("other", f32({2}, {1, 1}))}, {}), ArgumentError);
}

// The same kind, "dense", gave segmentation figures for the uint8 labels above; this float
// reference of rank 3 gives token figures.
TEST(EvalMetrics, TokenCosineWeightsByAttentionMask) {
  // Two samples of 3 tokens of 2 features; token 2 of each sample is padding
  // with an output pointing the other way.
  const ArrayMap ref{{"hidden", f64({2, 3, 2}, {1, 0, 0, 1, 1, 1, /* */ 1, 0, 0, 1, 1, 1})}};
  const std::vector<ArrayMap> outs = {sample("hidden", f64({3, 2}, {1, 0, 0, 1, -1, -1})),
                                      sample("hidden", f64({3, 2}, {1, 0, 0, 1, -1, -1}))};
  const ArrayMap mask{{"attention_mask", NDArray(DType::int64, {2, 3}, std::vector<std::int64_t>{1, 1, 0, 1, 1, 0})}};
  // Tokens 0 and 1 match exactly in both samples, and the mask drops token 2, whose cosine is -1:
  // four cosines of 1 over a weight of 4.
  const Value m = evalMetrics("dense", ref, outs, mask);
  EXPECT_EQ((std::vector<std::string>{"n", "token_cosine", "snr_db"}), keysOf(m));
  EXPECT_NEAR(1.0, m["token_cosine"].asDouble(), 1e-15);
  // Without a mask the padding counts: (4 × 1 + 2 × -1) / 6.
  EXPECT_NEAR(2.0 / 6.0, evalMetrics("dense", ref, outs, {})["token_cosine"].asDouble(), 1e-15);
  // All padding: S = 0 over max(0, 1).
  const ArrayMap zeros{{"attention_mask", NDArray(DType::int64, {2, 3}, std::vector<std::int64_t>(6, 0))}};
  EXPECT_EQ(0.0, evalMetrics("dense", ref, outs, zeros)["token_cosine"].asDouble());

  // Five mask entries cannot cover the 2 × 3 tokens.
  const ArrayMap shortMask{{"attention_mask", NDArray(DType::int64, {5}, std::vector<std::int64_t>(5, 1))}};
  EXPECT_THROW(evalMetrics("dense", ref, outs, shortMask), ArgumentError);
  // Tokens without features have no vector to compare.
  const ArrayMap noFeatures{{"hidden", f64({2, 3, 0}, {})}};
  EXPECT_THROW(evalMetrics("dense", noFeatures, {sample("hidden", f64({0}, {})), sample("hidden", f64({0}, {}))}, {}),
               ArgumentError);
}

TEST(EvalMetrics, EmbeddingP10InterpolatesTheTwoSmallest) {
  // Sample i has cosine c_i against the reference [1, 0].
  const double c[10] = {0.99, 0.2, 0.95, 0.9, 0.5, 0.97, 0.93, 0.91, 0.96, 0.98};
  std::vector<double> ref;
  std::vector<ArrayMap> outs;
  for (double ci : c) {
    ref.insert(ref.end(), {1.0, 0.0});
    // (c, √(1 - c²)) has length 1, so its dot product with [1, 0] is the cosine itself.
    outs.push_back(sample("emb", f64({2}, {ci, std::sqrt(1 - ci * ci)})));
  }
  const Value m = evalMetrics("embedding", ArrayMap{{"emb", f64({10, 2}, ref)}}, outs, {});
  EXPECT_EQ((std::vector<std::string>{"n", "mean_cosine", "p10_cosine", "snr_db"}), keysOf(m));
  // The 10% point of ten sorted values lies at rank 9 × 0.1 = 0.9, between the smallest, 0.2, and
  // the next, 0.5, which gives 0.47.
  EXPECT_NEAR(0.2 + (0.5 - 0.2) * 0.9, m["p10_cosine"].asDouble(), 1e-12);
}

// ---------------------------------------------------------------------------
// checkGate

Value margin(const char* bound, Value slack) { return Map{{"bound", bound}, {"slack", std::move(slack)}}; }

TEST(CheckGate, PassAndTightestBound) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Shared by most cases; the wanted slacks follow from these three figures.
  const Value classifier = Map{{"snr_db", 30.0}, {"mean_kl", 0.02}, {"flips", 2}};
  struct Case {
    const char* name;
    Value metrics;
    Value gate;
    // Empty when the gate or the metrics are null or empty, so that nothing checked is not
    // reported as a pass.
    std::optional<bool> pass;
    Value margin;
  };
  // The margin reports the bound with the smallest slack relative to its size, but gives the slack
  // itself in the metric's units. A zero bound cannot be divided by, so its slack counts as it is:
  // 2 flips against 0 weigh -2, which beats 30 dB against 40 at -10/40 = -0.25. A missing metric
  // ends the walk with a null slack. Keys that checkGate does not know are ignored, and a gate
  // holding only those passes with a null margin.
  const Case cases[] = {
      // Relative slacks 0.5 and 0.6.
      {"worked example", classifier, Map{{"min_snr_db", 20.0}, {"max_mean_kl", 0.05}}, true, margin("min_snr_db", 10.0)},
      {"integer slack", classifier, Map{{"max_flips", 0}}, false, margin("max_flips", -2)},
      {"missing metric", classifier, Map{{"min_snr_db", 20.0}, {"min_miou", 0.5}}, false, margin("min_miou", Value())},
      {"missing metric stops the walk", classifier, Map{{"min_miou", 0.5}, {"max_flips", 0}}, false,
       margin("min_miou", Value())},
      {"failure then tighter pass", classifier, Map{{"max_flips", 0}, {"min_snr_db", 40.0}}, false,
       margin("max_flips", -2)},
      {"equal rel keeps the first", Map{{"snr_db", 30.0}, {"mean_cosine", 0.75}},
       Map{{"min_snr_db", 20.0}, {"min_mean_cosine", 0.5}}, true, margin("min_snr_db", 10.0)},
      {"zero bound uses the slack", Map{{"top5_miss", 3}}, Map{{"max_top5_miss", 0}}, false, margin("max_top5_miss", -3)},
      {"unknown keys only", classifier, Map{{"min_cosine", 0.9}, {"note", "x"}}, true, Value()},
      {"null bound skipped", classifier, Map{{"min_miou", Value()}}, true, Value()},
      {"empty gate", classifier, Map{}, std::nullopt, Value()},
      {"no gate", classifier, Value(), std::nullopt, Value()},
      {"no metrics", Value(), Map{{"max_flips", 0}}, std::nullopt, Value()},
      {"empty metrics", Map{}, Map{{"max_flips", 0}}, std::nullopt, Value()},
      // Non-finite metrics fail like missing ones: NaN - bound is never < 0.
      {"NaN metric", Map{{"snr_db", kNaN}}, Map{{"min_snr_db", 20.0}}, false, margin("min_snr_db", Value())},
      {"infinite metric", Map{{"mean_kl", kInf}}, Map{{"max_mean_kl", 0.05}}, false, margin("max_mean_kl", Value())},
      {"NaN bound", Map{{"snr_db", 30.0}}, Map{{"min_snr_db", kNaN}}, false, margin("min_snr_db", kNaN)},
      // Integer slacks beyond 64 bits fall back to doubles instead of wrapping.
      {"slack above int64", Map{{"flips", -5}}, Map{{"max_flips", kMax}}, true, margin("max_flips", 9223372036854775812.0)},
      {"slack below int64", Map{{"flips", 1}}, Map{{"max_flips", kMin}}, false, margin("max_flips", -9223372036854775809.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GateCheck got = checkGate(c.metrics, c.gate);
    EXPECT_EQ(c.pass, got.pass);
    // Compare through the JSON text: it keeps integers and doubles apart and
    // shows NaN.
    EXPECT_EQ(pyJsonDumps(c.margin), pyJsonDumps(got.margin));
  }
  // Text is refused as a bound even when it spells a number.
  EXPECT_THROW(checkGate(classifier, Map{{"max_flips", "0"}}), TypeError);
}

// ---------------------------------------------------------------------------
// decisiveMask and the vector helpers

TEST(DecisiveMask, TopTwoGap) {
  // Three rows of three classes. Their softmax gaps are 0.07, about 0.98 and NaN, and a NaN row
  // counts as not decisive.
  const std::vector<double> rows = {std::log(0.52), std::log(0.45), std::log(0.03), /* */ 5, 0, 0,
                                    /* */ kNaN, 1, 2};
  EXPECT_EQ((std::vector<bool>{false, true, false}), decisiveMask(rows, 3));
  EXPECT_THROW(decisiveMask(rows, 0), ArgumentError);
  EXPECT_THROW(decisiveMask(rows, -1), ArgumentError);
  // Three values do not divide into rows of two, and a partial row is refused, not dropped.
  EXPECT_THROW(decisiveMask(std::vector<double>{1, 2, 3}, 2), ArgumentError);
}

TEST(FidelityHelpers, ArgmaxTopKSoftmaxAndCosRow) {
  using namespace fidelity;
  // Ties go to the lowest index.
  EXPECT_EQ(1u, argmax(std::vector<double>{1, 3, 3, 2}));
  // NaN beats every number, as in NumPy, and the first NaN is taken; the next line puts two of
  // them after a larger value than the first element.
  EXPECT_EQ(0u, argmax(std::vector<double>{kNaN, 3, 4}));
  EXPECT_EQ(2u, argmax(std::vector<double>{1, 5, kNaN, kNaN}));
  EXPECT_THROW(argmax(std::vector<double>{}), ArgumentError);

  // Six values tied for the maximum: the first maximum is cut.
  EXPECT_EQ((std::vector<std::size_t>{1, 2, 3, 4, 5}), topK(std::vector<double>{7, 7, 7, 7, 7, 7}));
  // -0.0 sorts below 0.0, so it is the one cut.
  EXPECT_EQ((std::vector<std::size_t>{0, 1, 2, 3, 4}), topK(std::vector<double>{0.0, 1, 2, 3, 4, -0.0}));
  // With fewer than five values every index is returned. The result is in ascending index order,
  // not ranked by value.
  EXPECT_EQ((std::vector<std::size_t>{0, 1, 2}), topK(std::vector<double>{5, -1, 2}));
  // NaN ranks above every number, so index 0 stays and -5 is the one cut.
  EXPECT_EQ((std::vector<std::size_t>{0, 1, 3, 4, 5}), topK(std::vector<double>{kNaN, 9, -5, 1, 2, 3}));

  // Shifted by the maximum, so large logits do not overflow.
  EXPECT_EQ((std::vector<double>{0.5, 0.5}), softmax1(std::vector<double>{1000, 1000}));

  const std::vector<double> a = {0, 0, 3, 4}, b = {9, 9, 6, 8};
  // The last two arguments are an offset and a width: [3, 4] against [6, 8] gives 50 / (5 × 10) =
  // 1.
  EXPECT_DOUBLE_EQ(1.0, cosRow(a, b, 2, 2));
  EXPECT_EQ(0.0, cosRow(a, b, 0, 2));  // zero row: the norm floor keeps it finite
  // Offset 3 with width 2 would read one element past the end of four.
  EXPECT_THROW(cosRow(a, b, 3, 2), ArgumentError);
  EXPECT_THROW(cosRow(a, std::vector<double>{1}, 0, 2), ArgumentError);

  EXPECT_EQ(120.0, snr(a, a).value());
  // A zero reference with a nonzero output has no ratio to report.
  EXPECT_EQ(std::nullopt, snr(std::vector<double>{0, 0}, std::vector<double>{1, 0}));
  // NaN comes back as a value here, not as an empty result, so a caller has to test for it
  // separately.
  EXPECT_TRUE(std::isnan(snr(std::vector<double>{1, 1}, std::vector<double>{kNaN, 0}).value()));
}

}  // namespace
}  // namespace velkora
