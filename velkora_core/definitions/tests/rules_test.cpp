/*
 * Table-driven checks of two sets of rules: whether repeated throughput values are close enough to
 * stop measuring early, and whether a run matches a known crash. The spread test and the choice of
 * fastest values are checked alone first, then together through settlesEarly. Crash matching is
 * checked from both ends, with whole lookups through knownCrash and with handmade entries given
 * straight to crashEntryMatches.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "velkora/definitions/attempt_rules.hpp"
#include "velkora/definitions/known_crashes.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

using Doubles = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Spread is the largest value minus the smallest, divided by the median. For 100, 101, 102 that is
// 2/101, about 0.0198, which agrees; for 100 and 103 the median is 101.5, and 3/101.5, about
// 0.0296, does not. A median of zero or below gives false even when the values are equal.
TEST(AttemptRules, Agrees) {
  struct Case {
    const char* name;
    Doubles values;
    bool agree;
  } cases[] = {
      {"spread 2/101 just inside", {100, 101, 102}, true},
      {"spread 3/101.5 outside", {100, 103}, false},
      {"spread exactly 2 percent", {100, 100, 102, 102}, true},  // median 101: 2/101
      {"single value", {7}, true},
      {"all zero", {0, 0}, false},
      {"negative median", {-5, -5}, false},
      {"empty", {}, false},
      {"NaN among agreeing values", {100, kNaN, 100}, false},
      {"unsorted input", {102, 100, 101}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agrees(c.values), c.agree);
  }
}

// The largest values are kept, but returned in ascending order: two out of 3, 1, 2 gives 2, 3. A
// count beyond the list's size gives the whole list, sorted.
TEST(AttemptRules, FastestAscending) {
  EXPECT_EQ(fastest(Doubles{3, 1, 2}, 2), (Doubles{2, 3}));
  EXPECT_EQ(fastest(Doubles{3, 1, 2}, 5), (Doubles{1, 2, 3}));
  EXPECT_EQ(fastest(Doubles{3, 1, 2}, 0), Doubles{});
  EXPECT_EQ(fastest(Doubles{}, 3), Doubles{});
  Doubles input{5, 4, 9};
  fastest(input, 1);
  EXPECT_EQ(input, (Doubles{5, 4, 9})) << "the caller's list is left alone";
}

// A peak run is judged by its fastest three: 50, 100, 101, 102, 20 leaves 100, 101, 102, which
// agree at 2/101. A network run drops nothing, so 100, 101, 50 fails at 51/100. A crash or a
// missing attempt blocks settling even where the values would agree.
TEST(AttemptRules, SettlesEarly) {
  struct Case {
    const char* name;
    const char* kind;
    Doubles throughputs;
    bool crashed;
    std::size_t count;
    bool settles;
  } cases[] = {
      {"peak: fastest three agree", "peak", {50, 100, 101, 102, 20}, false, 5, true},
      {"peak: an early crash", "peak", {50, 100, 101, 102, 20}, true, 5, false},
      {"peak: four of five done", "peak", {100, 101, 102, 100}, false, 5, false},
      {"peak: fastest three spread", "peak", {100, 100, 110, 90, 90}, false, 5, false},
      {"network: all must agree", "network", {100, 100, 150}, false, 3, false},
      {"network: agreeing", "network", {100, 101, 100}, false, 3, true},
      {"network: a slow outlier counts", "network", {100, 101, 50}, false, 3, false},
      {"any other kind is a network", "dense", {100, 101, 100}, false, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counts receive the same number here, so these rows cannot show which one was used; the
    // calls after the loop can.
    EXPECT_EQ(settlesEarly(c.kind, c.throughputs, c.crashed, c.count, c.count), c.settles);
  }
  // The expected count is chosen by kind (network count first, peak count
  // second).
  const Doubles three{100, 100, 100};
  EXPECT_TRUE(settlesEarly("network", three, false, 3, 5));
  EXPECT_FALSE(settlesEarly("peak", three, false, 3, 5));
  EXPECT_TRUE(settlesEarly("peak", three, false, 5, 3));
  EXPECT_FALSE(settlesEarly("network", three, false, 5, 3));
}

Workload workload(const std::string& id) {
  Workload w;
  w.id = id;
  return w;
}

// The parameters are all strings, so swapping weights and act still compiles and quietly tests a
// different case.
Variant variant(const std::string& weights, const std::string& act, const std::string& recipe) {
  Variant v;
  v.id = "v";
  v.weights = weights;
  v.act = act;
  v.recipe = recipe;
  return v;
}

// Compared as a whole text, so the wording and even the space ending the first literal must equal
// the table's.
const std::string kReason1 =
    "known Core ML GPU abort on transformers with symmetric int8 weights (MPSGraph 'MLIR pass manager failed'), "
    "macOS 26; asymmetric int8 is unaffected";
const std::string kReason2 =
    "known Core ML GPU crash (SIGSEGV) on transformers with coremltools' default int8 activation placement "
    "(residual adds and linear outputs quantized), macOS 26";

TEST(KnownCrashes, TableHasBothEntries) {
  // The size check below is an ASSERT because indexing follows it: a wrong count ends the test
  // before entries[1] is reached.
  List entries = loadKnownCrashes();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["reason"], Value(kReason1));
  EXPECT_EQ(entries[1]["reason"], Value(kReason2));
}

TEST(KnownCrashes, MatchesByEveryKey) {
  Map macos26{{"os", "macOS"}, {"os_version", "26.7"}};
  Map macos15{{"os", "macOS"}, {"os_version", "15.5"}};
  Map linux26{{"os", "Linux"}, {"os_version", "26.1"}};
  Map noVersion{{"os", "macOS"}};
  struct Case {
    const char* name;
    const Map* facts;
    const char* backend;
    const char* role;
    Variant variant;
    const char* workload;
    std::optional<std::string> reason;
  } cases[] = {
      {"symmetric int8 weights", &macos26, "coreml", "gpu", variant("int8", "fp16", "w8 linear_symmetric"),
       "granite_30m", kReason1},
      {"empty recipe passes the recipe test", &macos26, "coreml", "gpu", variant("int8", "fp16", ""), "granite_30m",
       kReason1},
      {"recipe names neither text", &macos26, "coreml", "gpu", variant("int8", "fp16", "linear_asymmetric"),
       "granite_30m", std::nullopt},
      {"older macOS", &macos15, "coreml", "gpu", variant("int8", "fp16", "linear_symmetric"), "granite_30m",
       std::nullopt},
      {"another OS", &linux26, "coreml", "gpu", variant("int8", "fp16", "linear_symmetric"), "granite_30m",
       std::nullopt},
      {"no OS version", &noVersion, "coreml", "gpu", variant("int8", "fp16", "linear_symmetric"), "granite_30m",
       std::nullopt},
      {"NPU never matches", &macos26, "coreml", "npu", variant("int8", "int8", ""), "granite_30m", std::nullopt},
      {"another engine", &macos26, "mlx", "gpu", variant("int8", "int8", ""), "granite_30m", std::nullopt},
      {"workload not listed", &macos26, "coreml", "gpu", variant("int8", "fp16", ""), "resnet50", std::nullopt},
      {"fp16 weights", &macos26, "coreml", "gpu", variant("fp16", "fp16", ""), "llm_decode", std::nullopt},
      {"int8 activations: second entry", &macos26, "coreml", "gpu",
       variant("fp16", "int8", "linear_quantize_activations int8 symmetric, residual"), "granite_125m", kReason2},
      {"int8 activations on a workload only the first lists", &macos26, "coreml", "gpu",
       variant("fp16", "int8", ""), "llm_prefill", std::nullopt},
      {"both entries match: the first wins", &macos26, "coreml", "gpu", variant("int8", "int8", ""), "granite_30m",
       kReason1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(knownCrash(*c.facts, c.backend, c.role, c.variant, workload(c.workload)), c.reason);
  }
}

// An entry must name a backend and a role. The other keys restrict only when they hold something,
// so null, empty text and an empty list act like an absent key. One hit in the prefix list
// suffices: 26.0 misses "25." but passes "26.".
TEST(KnownCrashes, EntryKeysThatDoNotRestrict) {
  Map facts{{"os", "macOS"}, {"os_version", "26.0"}};
  CrashProbe probe{"coreml", "gpu", "int8", "fp16", "w", "recipe"};
  struct Case {
    const char* name;
    Map entry;
    bool matches;
  } cases[] = {
      {"only the required keys", Map{{"backend", "coreml"}, {"role", "gpu"}}, true},
      {"null, empty text and empty lists",
       Map{{"backend", "coreml"}, {"role", "gpu"}, {"os", nullptr}, {"os_version_prefix", List{}},
           {"weights", ""}, {"act", List{}}, {"workloads", nullptr}, {"recipe_contains", List{}}},
       true},
      {"missing backend matches nothing", Map{{"role", "gpu"}}, false},
      {"empty role matches nothing", Map{{"backend", "coreml"}, {"role", ""}}, false},
      {"prefix list with a later hit", Map{{"backend", "coreml"}, {"role", "gpu"}, {"os_version_prefix", List{"25.", "26."}}},
       true},
      {"workload list without the id", Map{{"backend", "coreml"}, {"role", "gpu"}, {"workloads", List{"x"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crashEntryMatches(c.entry, facts, probe), c.matches);
  }
}

}  // namespace
}  // namespace velkora
