/*
 * Pins the scoring rules, from single entries up to the scores map of a whole run. The helpers at
 * the top build entries, a suite and targets in memory; each test changes just the fields it is
 * about and passes them to the scoring functions. The tests climb in layers: which entries are
 * eligible, how a target's entries become a score, a peak or a profile, and how scoreRun joins the
 * targets into one result. Many expectations compare JSON text, so key order and the difference
 * between 48 and 48.0 are part of what is checked.
 */
#include "velkora/scoring/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/fidelity.hpp"

namespace velkora {
namespace {

// NaN compares unequal to itself, so results that may hold it are checked through their JSON text
// or through a flag, not with a plain equality on the number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One entry as the run driver builds it: a measured, validated, gate-passing
// fp16 entry in the standard division, fully on the accelerator.
struct E {
  Map m;

  // Role and target are given separately and nothing here ties them together, so a test must pass
  // a pair that fits, such as "c:n" with "npu". The role is what the residency limits depend on.
  E(std::string target, std::string role, std::string workload, double ips = 100.0, double tops = 1.0) {
    // No validated, skipped or single_attempt key is set. An entry without them counts as
    // validated, as not skipped and as fully measured, so tests add these keys only to take an
    // entry out. gate_pass_strict is left out too, which means a plain entry never passes the
    // strict gate.
    m = Map{
        {"target", target},
        {"role", role},
        {"workload", workload},
        {"precision", "fp16"},
        {"act", "fp16"},
        {"variant_id", workload + "-fp16"},
        {"division", "standard"},
        {"stats", Map{{"ips", ips}, {"tops", tops}, {"gate_pass", true}, {"placement", Map{{"accel_pct", 100.0}}}}},
    };
  }
  // Works on the top level of the entry; stat() is the one for values inside stats. Both return
  // the entry itself, so calls can be chained on a temporary.
  E& set(std::string key, Value v) {
    m.set(std::move(key), std::move(v));
    return *this;
  }
  E& drop(std::string_view key) {
    m.erase(key);
    return *this;
  }
  E& stat(std::string key, Value v) {
    // Changes the nested map in place, so stats must still be a map at this point. Replace or drop
    // stats last in a chain.
    m.at("stats").asMap().set(std::move(key), std::move(v));
    return *this;
  }
  E& dropStat(std::string_view key) {
    m.at("stats").asMap().erase(key);
    return *this;
  }
  E& precision(std::string p) {
    // The variant id has to follow the precision, because peak configurations and damaged variants
    // are looked up by it. The act field stays at "fp16", so a test about int8 activations must
    // set it separately.
    m.set("variant_id", m.at("workload").asString() + "-" + p);
    m.set("precision", p);
    return *this;
  }
  // Replaces the whole placement map. It takes a Value rather than a double so that tests can also
  // store text, null, a list or a truth value as the percentage.
  E& accel(Value pct) { return stat("placement", Map{{"accel_pct", std::move(pct)}}); }
  // Implicit, so a chain of setters can stand directly in a List or a case table. The map is
  // copied out, so the result stays valid after the temporary entry is gone.
  operator Value() const { return m; }
};

// The flops are optional because a workload with no flops figure, or with 0, is left out of the
// target score, and a test needs to build one.
Workload workload(std::string id, std::optional<double> flops = 1e9, std::string kind = "network",
                  std::string tier = "standard") {
  Workload w;
  w.id = id;
  w.name = id;
  w.flops = flops;
  w.kind = std::move(kind);
  w.tier = std::move(tier);
  // Peak tests are never scored by default. Other kinds are, until a test or suite() clears the
  // flag.
  w.scored = w.kind != "peak";
  return w;
}

// Two scored networks, one unscored, a peak test, a large-batch peak test and
// a language model.
Suite suite() {
  // Only net_a and net_b are scored, so a target score is complete exactly when both have a
  // counted entry. The order matters as well: missing workloads are listed in suite order, and one
  // test reaches net_b by its index 1.
  Suite s;
  s.workloads.push_back(workload("net_a"));
  s.workloads.push_back(workload("net_b"));
  Workload extra = workload("extra");
  extra.scored = false;
  s.workloads.push_back(extra);
  s.workloads.push_back(workload("peak_gemm", 1e12, "peak"));
  s.workloads.push_back(workload("peak_large", 1e13, "peak", "large"));
  Workload lm = workload("lm");
  lm.scored = false;
  // Gives the language model rates in the tests below their scale: 2.0 inferences per second times
  // 32 tokens is 64.0 tokens per second.
  lm.tokensPerInference = 32;
  s.workloads.push_back(lm);
  return s;
}

Target target(std::string backend, std::string key, std::string role) {
  Target t;
  t.backend = std::move(backend);
  t.key = std::move(key);
  t.role = std::move(role);
  // Reads t.key and not the parameter, which has been moved from by now. Entries refer to a target
  // as backend and key joined by a colon, so target("c", "g", "gpu") matches entries of "c:g".
  t.name = t.key + " name";
  return t;
}

std::string dumps(const Value& v) { return pyJsonDumps(v); }

// ---------------------------------------------------------------------------
// Eligibility and residency

TEST(Residency, ReadsAccelPctAsPythonFloatDoes) {
  struct Case {
    const char* label;
    Value pct;
    Value want;
  };
  // Numbers and truth values become doubles, with true read as 1.0. Text is not parsed, even when
  // it looks like a number, and gives null just as a list does.
  const Case cases[] = {
      {"double", 73.5, 73.5}, {"integer", 90, 90.0},      {"true", true, 1.0},        {"false", false, 0.0},
      {"null", Value(), Value()}, {"text", "95", Value()}, {"list", List{1.0}, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Value r = residency(E("c:g", "gpu", "net_a").accel(c.pct));
    EXPECT_EQ(r, c.want) << dumps(r);
  }
  // A missing placement, a placement of the wrong kind and missing stats all give null, not 0.0
  // and not an exception.
  EXPECT_TRUE(residency(E("c:g", "gpu", "net_a").dropStat("placement")).isNull());
  EXPECT_TRUE(residency(E("c:g", "gpu", "net_a").stat("placement", "not a map")).isNull());
  EXPECT_TRUE(residency(E("c:g", "gpu", "net_a").drop("stats")).isNull());
}

TEST(Eligibility, EdgeCases) {
  // The three flags are the expected results of eligible() with the normal gate, eligible() with
  // the strict gate, and peakEligible(), which sets tighter conditions on residency, the gate and
  // tops.
  struct Case {
    const char* label;
    Value entry;
    bool standard;
    bool strict;
    bool peak;
  };
  // Each row changes one thing about a plain entry. The strict column is true only in the first
  // row, as no other row stores a true gate_pass_strict. A gpu entry needs a residency of at least
  // 50 to be eligible, while a peak on the npu needs at least 90. A cpu entry needs none, so even
  // NaN does no harm there. A gate_pass of null is enough for a normal score but not for a peak,
  // and a stored validated key must be truthy, so null fails where a missing key passes.
  const Case cases[] = {
      {"plain gpu entry", E("c:g", "gpu", "net_a").stat("gate_pass_strict", true), true, true, true},
      {"no validated key", E("c:g", "gpu", "net_a").drop("validated"), true, false, true},
      {"validated null", E("c:g", "gpu", "net_a").set("validated", Value()), false, false, false},
      {"validated false", E("c:g", "gpu", "net_a").set("validated", false), false, false, false},
      {"validated 0", E("c:g", "gpu", "net_a").set("validated", 0), false, false, false},
      {"validated empty text", E("c:g", "gpu", "net_a").set("validated", ""), false, false, false},
      {"skipped text", E("c:g", "gpu", "net_a").set("skipped", "not offered"), false, false, false},
      {"skipped empty text", E("c:g", "gpu", "net_a").set("skipped", ""), true, false, true},
      {"gpu residency 50", E("c:g", "gpu", "net_a").accel(50.0), true, false, false},
      {"gpu residency 49.99", E("c:g", "gpu", "net_a").accel(49.99), false, false, false},
      {"gpu without placement", E("c:g", "gpu", "net_a").dropStat("placement"), false, false, false},
      {"gpu residency NaN", E("c:g", "gpu", "net_a").accel(kNaN), false, false, false},
      {"npu residency infinite", E("c:n", "npu", "net_a").accel(kInf), false, false, false},
      {"npu residency -inf", E("c:n", "npu", "net_a").accel(-kInf), false, false, false},
      {"cpu residency NaN", E("c:c", "cpu", "net_a").accel(kNaN), true, false, true},
      {"npu accel_pct true", E("c:n", "npu", "net_a").accel(true), false, false, false},
      {"npu accel_pct text", E("c:n", "npu", "net_a").accel("99"), false, false, false},
      {"npu residency 89.9", E("c:n", "npu", "net_a").accel(89.9), true, false, false},
      {"npu residency 90", E("c:n", "npu", "net_a").accel(90), true, false, true},
      {"cpu without placement", E("c:c", "cpu", "net_a").dropStat("placement"), true, false, true},
      {"cpu residency 0", E("c:c", "cpu", "net_a").accel(0.0), true, false, true},
      {"gate_pass null", E("c:c", "cpu", "net_a").stat("gate_pass", Value()), true, false, false},
      {"gate_pass absent", E("c:c", "cpu", "net_a").dropStat("gate_pass"), true, false, false},
      {"gate_pass false", E("c:c", "cpu", "net_a").stat("gate_pass", false), false, false, false},
      {"strict gate null", E("c:c", "cpu", "net_a").stat("gate_pass_strict", Value()), true, false, true},
      {"strict gate false", E("c:c", "cpu", "net_a").stat("gate_pass_strict", false), true, false, true},
      {"ips 0", E("c:c", "cpu", "net_a", 0.0), false, false, false},
      {"ips absent", E("c:c", "cpu", "net_a").dropStat("ips"), false, false, false},
      {"tops 0", E("c:c", "cpu", "net_a", 100.0, 0.0), true, false, false},
      {"tops integer", E("c:c", "cpu", "net_a").stat("tops", 3), true, false, true},
      {"ips NaN", E("c:c", "cpu", "net_a", kNaN), false, false, false},
      {"ips infinite", E("c:c", "cpu", "net_a", kInf), false, false, false},
      {"tops NaN", E("c:c", "cpu", "net_a", 100.0, kNaN), false, false, false},
      {"tops -inf", E("c:c", "cpu", "net_a", 100.0, -kInf), false, false, false},
      {"ips a truth value", E("c:c", "cpu", "net_a").stat("ips", true), false, false, false},
      {"stats null", E("c:c", "cpu", "net_a").set("stats", Value()), false, false, false},
      {"no stats", E("c:c", "cpu", "net_a").drop("stats"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(eligible(c.entry), c.standard);
    // The division has to be spelled out here to reach the strict flag behind it.
    EXPECT_EQ(eligible(c.entry, "standard", true), c.strict);
    EXPECT_EQ(peakEligible(c.entry), c.peak);
  }
}

TEST(Eligibility, Division) {
  struct Case {
    const char* label;
    Value entry;
    bool standard;
    bool optimized;
    bool any;
  };
  // A missing or null division means standard. A value that is not text matches neither named
  // division, yet "any" still accepts it because it does not look at the field.
  const Case cases[] = {
      {"absent", E("c:c", "cpu", "net_a").drop("division"), true, false, true},
      {"null", E("c:c", "cpu", "net_a").set("division", Value()), true, false, true},
      {"standard", E("c:c", "cpu", "net_a"), true, false, true},
      {"optimized", E("c:c", "cpu", "net_a").set("division", "optimized"), false, true, true},
      {"not a text", E("c:c", "cpu", "net_a").set("division", 1), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(eligible(c.entry, "standard"), c.standard);
    EXPECT_EQ(eligible(c.entry, "optimized"), c.optimized);
    EXPECT_EQ(eligible(c.entry, "any"), c.any);
  }
  // No division test for peaks.
  EXPECT_TRUE(peakEligible(E("c:c", "cpu", "peak_gemm").set("division", "optimized")));
}

TEST(Eligibility, StatsOfAnotherKindIsAProgrammingError) {
  // Null or missing stats only make an entry ineligible. A list in their place is a malformed
  // entry, and both functions must throw rather than quietly treat it as unmeasured.
  const Value entry = E("c:c", "cpu", "net_a").set("stats", List{});
  EXPECT_THROW(eligible(entry), TypeError);
  EXPECT_THROW(residency(entry), TypeError);
}

// ---------------------------------------------------------------------------
// Target scores

TEST(TargetScore, GeometricMeanMatchesPython) {
  // Each line of the oracle file holds the tops values of one case, then " -> " and the expected
  // mean. VELKORA_ORACLE_DIR has to be defined as a string when the tests are built.
  std::ifstream in(std::string(VELKORA_ORACLE_DIR) + "/scoring_oracle.txt");
  ASSERT_TRUE(in) << "scoring_oracle.txt";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    const std::size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos);
    std::istringstream values(line.substr(0, arrow));
    // Skips the four characters of " -> " to reach the expected number.
    const double want = std::strtod(line.c_str() + arrow + 4, nullptr);
    Suite s;
    List entries;
    std::string token;
    // Every value gets its own scored workload, w0, w1 and so on, with one entry, so the target's
    // tops is the geometric mean of exactly the values on the line.
    for (int i = 0; values >> token; ++i) {
      const std::string id = "w" + std::to_string(i);
      s.workloads.push_back(workload(id));
      entries.push_back(E("c:c", "cpu", id, 10.0, std::strtod(token.c_str(), nullptr)));
    }
    const Value score = targetScore(entries, s, "c:c");
    ASSERT_TRUE(score.isMap());
    // Compared for exact equality, not within a tolerance: a change in the order or method of the
    // floating-point steps can break this even if the result is off by one last digit.
    EXPECT_EQ(score["tops"].asDouble(), want);
    EXPECT_EQ(score["complete"], Value(true));
    ++cases;
  }
  // Without a lower bound, an empty or shortened oracle file would let the test pass while
  // checking little or nothing.
  EXPECT_GE(cases, 7);
}

TEST(TargetScore, WorkloadScoreKeysAndFirstOfEquals) {
  // Both net_a entries run at 50.0 ips, so the first one is kept although the second has the
  // greater tops. The entry of other:g belongs to another target and is ignored despite its high
  // figures.
  const List entries = {
      E("c:g", "gpu", "net_a", 50.0, 2.0).precision("int8").stat("repeat_cv", 0.01).stat("repeat_spread", 0.02),
      E("c:g", "gpu", "net_a", 50.0, 3.0).precision("fp16"),
      E("c:g", "gpu", "net_b", 80.0, 8.0).accel(60),
      E("other:g", "gpu", "net_b", 900.0, 90.0),
  };
  const Value score = targetScore(entries, suite(), "c:g");
  EXPECT_EQ(dumps(score["workloads"]["net_a"]),
            R"({"tops": 2.0, "ips": 50.0, "precision": "int8", "variant_id": "net_a-int8", "gate_pass": true, )"
            R"("residency_pct": 100.0, "repeat_spread": 0.02, "repeat_cv": 0.01})");
  // The tops is the geometric mean of 2.0 and 8.0, the square root of 16, which is 4.0. Residency
  // is a plain mean, (100 + 60) / 2 = 80. Only net_a has repeat figures, so they alone decide
  // stable and the two maxima.
  EXPECT_EQ(dumps(score),
            R"({"tops": 4.0, "complete": true, "verified": true, "stable": true, "max_repeat_cv": 0.01, )"
            R"("max_repeat_spread": 0.02, "residency_pct": 80.0, "missing": [], "workloads": {"net_a": )"
            R"({"tops": 2.0, "ips": 50.0, "precision": "int8", "variant_id": "net_a-int8", "gate_pass": true, )"
            R"("residency_pct": 100.0, "repeat_spread": 0.02, "repeat_cv": 0.01}, "net_b": {"tops": 8.0, )"
            R"("ips": 80.0, "precision": "fp16", "variant_id": "net_b-fp16", "gate_pass": true, )"
            R"("residency_pct": 60.0, "repeat_spread": null, "repeat_cv": null}}})");
}

TEST(TargetScore, GateFailuresGiveAnEmptyScoreWithFallbackResidency) {
  // Nothing counts here, but both workloads were measured, so the result is a map with null tops
  // instead of null. Residency then falls back to the measured entries: (40 + 60) / 2 = 50.
  const List entries = {
      E("c:g", "gpu", "net_a").stat("gate_pass", false).accel(40.0),
      E("c:g", "gpu", "net_b").stat("gate_pass", false).accel(60.0),
  };
  EXPECT_EQ(dumps(targetScore(entries, suite(), "c:g")),
            R"({"tops": null, "complete": false, "verified": false, "stable": null, "max_repeat_cv": null, )"
            R"("max_repeat_spread": null, "residency_pct": 50.0, "missing": ["net_a", "net_b"], "workloads": {}})");
}

TEST(TargetScore, NullWithoutAMeasurementOnAScoredWorkload) {
  struct Case {
    const char* label;
    List entries;
  };
  // An entry must belong to the target, be for a scored workload and have a usable ips to count as
  // a measurement. In each case at least one of these is lacking, and the whole score is null.
  const Case cases[] = {
      {"no entries", {}},
      {"other target only", {E("x:c", "cpu", "net_a")}},
      {"unscored and peak only", {E("c:c", "cpu", "extra"), E("c:c", "cpu", "peak_gemm")}},
      {"no truthy ips", {E("c:c", "cpu", "net_a", 0.0), E("c:c", "cpu", "net_b").dropStat("ips")}},
      {"NaN ips", {E("c:c", "cpu", "net_a", kNaN)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(targetScore(c.entries, suite(), "c:c").isNull());
  }
}

TEST(TargetScore, SingleAttemptEntriesMarkScreenedOutliersAndNeverCount) {
  // For net_a, the single attempt at 500 ips beats the counted 100 ips, so the workload is flagged
  // but keeps its tops of 1.0. For net_b, the attempts at 50 ips are slower than the counted
  // entry, so there is no flag: speed is compared, not their greater tops of 9.0.
  const List entries = {
      E("c:c", "cpu", "net_a", 100.0, 1.0),
      E("c:c", "cpu", "net_a", 500.0, 5.0).set("single_attempt", "gate failed on the first attempt"),
      E("c:c", "cpu", "net_b", 100.0, 4.0),
      E("c:c", "cpu", "net_b", 50.0, 9.0).set("single_attempt", "slow"),
      E("c:c", "cpu", "net_b", 50.0, 9.0).set("single_attempt", Value()),
  };
  const Value score = targetScore(entries, suite(), "c:c");
  EXPECT_EQ(score["workloads"]["net_a"]["tops"], Value(1.0));
  EXPECT_EQ(score["workloads"]["net_a"]["screened_outlier"], Value(true));
  // The flag is appended last and left out when it does not apply, so the maps of other workloads
  // keep their usual keys.
  EXPECT_EQ(score["workloads"]["net_a"].asMap().keys().back(), "screened_outlier");
  EXPECT_FALSE(score["workloads"]["net_b"].contains("screened_outlier"));
  // The square root of 1.0 * 4.0, from the counted entries alone.
  EXPECT_EQ(score["tops"], Value(2.0));

  // The d:d target has a null overall score, and the listing has to step over it. Null in place of
  // the whole scores map gives an empty list.
  Map scores{{"targets", Map{{"c:c", Map{{"overall", score}}}, {"d:d", Map{{"overall", Value()}}}}}};
  EXPECT_EQ(screenedOutliers(scores), std::vector<std::string>{"c:c net_a"});
  EXPECT_TRUE(screenedOutliers(Value()).empty());
}

TEST(TargetScore, StrictGatesCanLeaveHighAccuracyIncomplete) {
  // Both entries pass the normal gate, but net_b has no strict verdict. A null verdict is no pass
  // under the strict gate, so net_b becomes missing there.
  const List entries = {
      E("c:c", "cpu", "net_a").stat("gate_pass_strict", true),
      E("c:c", "cpu", "net_b").stat("gate_pass_strict", Value()),
  };
  EXPECT_EQ(targetScore(entries, suite(), "c:c")["complete"], Value(true));
  const Value strict = targetScore(entries, suite(), "c:c", true);
  EXPECT_EQ(strict["complete"], Value(false));
  EXPECT_EQ(dumps(strict["missing"]), R"(["net_b"])");
}

TEST(TargetScore, StabilityAndSpreadReadOnlyKnownValues) {
  struct Case {
    const char* label;
    Value cvA;
    Value cvB;
    const char* stable;
    const char* maxCv;
  };
  // A repeat_cv of up to 0.05 is stable, with 0.05 itself included. Null values are skipped, and
  // when none is known the verdict is null too. The NaN rows depend on the order of the workloads:
  // a comparison with NaN is false, so a NaN that comes first is never replaced and one that comes
  // later never replaces the maximum. With NaN as the maximum the limit test fails, which gives
  // false.
  const Case cases[] = {
      {"both null", Value(), Value(), "null", "null"},
      {"one known", Value(), 0.05, "true", "0.05"},
      {"one above", 0.01, 0.0500001, "false", "0.0500001"},
      {"NaN first stays the max", kNaN, 0.2, "false", "NaN"},
      {"NaN later never replaces", 0.2, kNaN, "false", "0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const List entries = {E("c:c", "cpu", "net_a").stat("repeat_cv", c.cvA),
                          E("c:c", "cpu", "net_b").stat("repeat_cv", c.cvB)};
    const Value score = targetScore(entries, suite(), "c:c");
    // The JSON text is compared because an expected NaN could not be matched by value.
    EXPECT_EQ(dumps(score["stable"]), c.stable);
    EXPECT_EQ(dumps(score["max_repeat_cv"]), c.maxCv);
  }
}

TEST(TargetScore, WorkloadsWithoutFlopsNeverCount) {
  Suite s = suite();
  // This is net_b, the second workload of suite(). With flops of 0.0 it is no longer required, and
  // neither is no_flops, so net_a on its own makes the score complete.
  s.workloads[1].flops = 0.0;
  s.workloads.push_back(workload("no_flops", std::nullopt));
  const List entries = {E("c:c", "cpu", "net_a", 10.0, 3.0), E("c:c", "cpu", "no_flops")};
  const Value score = targetScore(entries, s, "c:c");
  EXPECT_EQ(score["complete"], Value(true));
  EXPECT_EQ(dumps(score["missing"]), "[]");
  // The no_flops entry was measured and passes its gate, but it still gets no row.
  EXPECT_EQ(score["workloads"].asMap().keys(), std::vector<std::string>{"net_a"});
}

TEST(TargetScore, NonFiniteTopsLeavesTheWorkloadMissing) {
  // Infinite tops make the net_a entry ineligible, so its workload is reported as missing. The
  // mean is taken over what remains, which is 4.0, and the infinity does not spread into it.
  const List entries = {E("c:c", "cpu", "net_a", 10.0, kInf), E("c:c", "cpu", "net_b", 10.0, 4.0)};
  const Value score = targetScore(entries, suite(), "c:c");
  EXPECT_EQ(dumps(score["missing"]), R"(["net_a"])");
  EXPECT_EQ(score["complete"], Value(false));
  EXPECT_EQ(score["tops"], Value(4.0));
}

TEST(TargetPeak, BestEligibleEntryWithConfigs) {
  // The fp16 entry has the greatest tops of the standard tier, 7.0, but its residency of 89 is
  // below the 90 that a peak on the npu needs. The best eligible entry is therefore the int8 one
  // at 6.0. The peak_large entry at 50.0 is of the large tier and is not considered here.
  const List entries = {
      E("c:n", "npu", "peak_gemm", 10.0, 5.0).precision("int8").stat("repeat_cv", 0.2).stat("attempts", List{1, 2}),
      E("c:n", "npu", "peak_gemm", 10.0, 7.0).precision("fp16").accel(89.0),
      E("c:n", "npu", "peak_gemm", 10.0, 5.0).precision("int4"),
      E("c:n", "npu", "peak_gemm", 10.0, 6.0).precision("int8").stat("repeat_cv", 0.01),
      E("c:n", "npu", "peak_large", 10.0, 50.0),
  };
  // The configs are keyed by variant id and also list ineligible entries. Both int8 entries share
  // one key, which shows the 6.0 result in the place where the key first appeared. The entry
  // chosen has no attempts list, hence the 0.
  EXPECT_EQ(dumps(targetPeak(entries, suite(), "c:n")),
            R"({"tops": 6.0, "precision": "int8", "act": "fp16", "workload": "peak_gemm", )"
            R"("variant_id": "peak_gemm-int8", "residency_pct": 100.0, "repeat_cv": 0.01, "attempts": 0, )"
            R"("stable": true, "configs": {"peak_gemm-int8": {"workload": "peak_gemm", "precision": "int8", )"
            R"("tops": 6.0, "gate_pass": true, "residency_pct": 100.0, "eligible": true, "attempts": 0}, )"
            R"("peak_gemm-fp16": {"workload": "peak_gemm", "precision": "fp16", "tops": 7.0, "gate_pass": true, )"
            R"("residency_pct": 89.0, "eligible": false, "attempts": 0}, "peak_gemm-int4": {"workload": )"
            R"("peak_gemm", "precision": "int4", "tops": 5.0, "gate_pass": true, "residency_pct": 100.0, )"
            R"("eligible": true, "attempts": 0}}})");
  // The last argument switches to the large-tier peak tests and leaves the standard ones out, so
  // each tier has its own peak and its own configs.
  const Value large = targetPeak(entries, suite(), "c:n", true);
  EXPECT_EQ(large["tops"], Value(50.0));
  EXPECT_EQ(large["configs"].asMap().keys(), std::vector<std::string>{"peak_large-fp16"});
}

TEST(TargetPeak, NoEligibleOrNoMeasuredCandidate) {
  // Both entries were measured at 10.0 ips but neither can be a peak: one has no gate verdict, the
  // other has NaN tops. The result keeps the configs so that the reason can be seen, and only tops
  // is null.
  const List failing = {E("c:g", "gpu", "peak_gemm").stat("gate_pass", Value()),
                        E("c:g", "gpu", "peak_gemm", 10.0, kNaN).precision("int8")};
  EXPECT_EQ(dumps(targetPeak(failing, suite(), "c:g")),
            R"({"tops": null, "configs": {"peak_gemm-fp16": {"workload": "peak_gemm", "precision": "fp16", )"
            R"("tops": 1.0, "gate_pass": null, "residency_pct": 100.0, "eligible": false, "attempts": 0}, )"
            R"("peak_gemm-int8": {"workload": "peak_gemm", "precision": "int8", "tops": NaN, "gate_pass": true, )"
            R"("residency_pct": 100.0, "eligible": false, "attempts": 0}}})");
  // Null, as opposed to a map with null tops, means there was no measured candidate at all: an ips
  // of 0, no peak workload among the entries, or none of the requested tier.
  EXPECT_TRUE(targetPeak({E("c:g", "gpu", "peak_gemm", 0.0)}, suite(), "c:g").isNull());
  EXPECT_TRUE(targetPeak({E("c:g", "gpu", "net_a")}, suite(), "c:g").isNull());
  EXPECT_TRUE(targetPeak(failing, suite(), "c:g", true).isNull());
}

TEST(PrecisionProfile, SpeedupAgainstFp16) {
  // The speed-up uses only workloads that have both precisions. For int8 that is net_a alone, 200
  // / 100 = 2.0, as net_b has no fp16 entry to compare with. The peak_gemm entry gets no row, so
  // int2 does not appear.
  const List entries = {
      E("c:c", "cpu", "net_a", 100.0).precision("fp16"),
      E("c:c", "cpu", "net_a", 200.0).precision("int8"),
      E("c:c", "cpu", "net_b", 50.0).precision("int8"),  // no fp16 baseline for net_b
      E("c:c", "cpu", "net_b", 400.0).precision("int8").set("single_attempt", "x"),
      E("c:c", "cpu", "extra", 10.0).precision("int4").set("validated", false),
      E("c:c", "cpu", "peak_gemm", 1e6).precision("int2"),
  };
  const Map profile = precisionProfile(entries, suite(), "c:c");
  EXPECT_EQ(profile.keys(), (std::vector<std::string>{"fp16", "int8", "int4"}));
  // The baseline is not compared with itself, so its own figure is null and not 1.0.
  EXPECT_EQ(dumps(profile.at("fp16")["speedup_vs_fp16"]), "null");
  EXPECT_EQ(dumps(profile.at("int8")["speedup_vs_fp16"]), "2.0");
  // The profile is wider than the score: it lists the unscored workload and an entry that failed
  // validation, and marks the latter as not eligible instead of dropping it.
  EXPECT_EQ(dumps(profile.at("int4")),
            R"({"workloads": {"extra": {"variant_id": "extra-int4", "ips": 10.0, "tops": 1.0, "gate_pass": true, )"
            R"("gate_pass_strict": null, "residency_pct": 100.0, "eligible": false, "validated": false}}, )"
            R"("speedup_vs_fp16": null})");
  // The later net_b entry's row replaces the earlier one in place.
  EXPECT_EQ(profile.at("int8")["workloads"]["net_b"]["ips"], Value(400.0));
  EXPECT_EQ(profile.at("int8")["workloads"].asMap().keys(), (std::vector<std::string>{"net_a", "net_b"}));

  // With no fp16 entry anywhere there is nothing to divide by, so each row must hold null.
  const List noBaseline = {E("c:c", "cpu", "net_a").precision("int8"), E("c:c", "cpu", "net_b").precision("bf16")};
  for (const auto& [precision, row] : precisionProfile(noBaseline, suite(), "c:c")) {
    SCOPED_TRACE(precision);
    EXPECT_TRUE(row["speedup_vs_fp16"].isNull());
  }
  EXPECT_TRUE(precisionProfile({}, suite(), "c:c").empty());
}

TEST(OptimizedScore, StandardAndOptimizedEntriesCount) {
  // With standard entries only, there is no optimized result to report, and the score is null.
  EXPECT_TRUE(optimizedScore({E("c:c", "cpu", "net_a")}, suite(), "c:c").isNull());
  // Both divisions compete for net_a, and the optimized entry wins with 300 ips against 100. The
  // net_b entry is a single attempt and does not count, so the score stays incomplete and its tops
  // is net_a's 6.0.
  const List entries = {
      E("c:c", "cpu", "net_a", 100.0, 2.0),
      E("c:c", "cpu", "net_a", 300.0, 6.0).set("division", "optimized"),
      E("c:c", "cpu", "net_b", 10.0, 8.0).set("division", "optimized").set("single_attempt", "x"),
  };
  EXPECT_EQ(dumps(optimizedScore(entries, suite(), "c:c")), R"({"tops": 6.0, "complete": false})");
  // With no workloads nothing can be missing, so complete is true even though there is no tops to
  // report.
  Suite none;
  EXPECT_EQ(dumps(optimizedScore(entries, none, "c:c")), R"({"tops": null, "complete": true})");
}

// ---------------------------------------------------------------------------
// Run scores

// A pack whose net_a fp16 model, or whose net_b reference, failed
// verification: the entries still count, but no score built on them says
// "verified" (delivered and high accuracy included); other variants are sound.
TEST(ScoreRun, DamagedPackFilesNeverCountAsVerified) {
  Suite s = suite();
  // The plain suite has no files or variants. They are added here so that a damaged path can be
  // traced to the variants that need it.
  for (Workload& w : s.workloads) {
    w.inputsPath = w.id + "/inputs.npz";
    w.referencePath = w.id + "/reference.npz";
    for (const char* p : {"fp16", "int8"}) {
      Variant v;
      // Must have the same form as the variant id that E builds, such as "net_a-fp16", or no entry
      // would match its variant.
      v.id = w.id + "-" + p;
      v.path = w.id + "/" + p + ".mlpackage";
      w.variants.push_back(v);
    }
  }
  // Builds a verification result in the form DamagedVariants reads: one map per bad file, with its
  // path and the reason.
  const auto verification = [](const std::vector<std::string>& paths) {
    List mismatched;
    for (const std::string& p : paths) mismatched.push_back(Map{{"path", p}, {"why", "hash mismatch"}});
    return Map{{"verified", paths.empty()}, {"mismatched", std::move(mismatched)}};
  };
  List entries;
  // A true strict verdict makes the high accuracy score complete as well, so its verified flag can
  // be checked next to the overall one.
  for (const char* w : {"net_a", "net_b"}) entries.push_back(E("c:g", "gpu", w).stat("gate_pass_strict", true));
  const struct {
    const char* what;
    std::vector<std::string> damaged;
    bool anyVariant;  // some variant of the pack is damaged
    bool verified;
  } cases[] = {
      {"nothing damaged", {}, false, true},
      {"the model of a counted variant", {"net_a/fp16.mlpackage"}, true, false},
      {"a reference the workload's variants need", {"net_b/reference.npz"}, true, false},
      {"a variant no counted entry uses", {"net_a/int8.mlpackage"}, true, true},
      {"a path outside the pack's lists", {"elsewhere.bin"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DamagedVariants damaged(verification(c.damaged), s);
    EXPECT_EQ(damaged.empty(), !c.anyVariant);
    // The damaged set is built once and handed in, and its effect must be the same in the overall,
    // high accuracy and delivered blocks.
    const Map scores = scoreRun(entries, s, {target("c", "g", "gpu")}, Value(), damaged);
    const Value& block = scores.at("targets")["c:g"];
    EXPECT_EQ(block["overall"]["complete"], Value(true));
    EXPECT_EQ(block["overall"]["tops"], Value(1.0));  // the entries still count
    EXPECT_EQ(block["overall"]["verified"], Value(c.verified));
    EXPECT_EQ(block["high_accuracy"]["verified"], Value(c.verified));
    EXPECT_EQ(scores.at("delivered")["gpu"]["verified"], Value(c.verified));
    EXPECT_EQ(targetScore(entries, s, "c:g", false, damaged)["verified"], Value(c.verified));
  }
  // An entry is named by its workload and variant id.
  const DamagedVariants damaged(verification({"net_a/fp16.mlpackage"}), s);
  // The target x:y appears nowhere else, which shows that the target plays no part in the lookup.
  // An entry without a variant id cannot be matched and is not reported as damaged.
  EXPECT_TRUE(damaged.contains(E("x:y", "cpu", "net_a")));
  EXPECT_FALSE(damaged.contains(E("x:y", "cpu", "net_a").precision("int8")));
  EXPECT_FALSE(damaged.contains(E("x:y", "cpu", "net_a").drop("variant_id")));
  EXPECT_TRUE(DamagedVariants(Map{}, s).empty());
}

TEST(ScoreRun, NothingMeasured) {
  // A skipped entry with null stats and a peak at 0 ips: neither is a measurement, so both targets
  // are left out of the targets map although they were passed in. The main keys are still present,
  // holding null or an empty map.
  const List entries = {E("c:c", "cpu", "net_a").set("skipped", "known crash").set("stats", Value()),
                        E("c:n", "npu", "peak_gemm", 0.0)};
  const Map scores = scoreRun(entries, suite(), {target("c", "c", "cpu"), target("c", "n", "npu")}, Value());
  EXPECT_EQ(dumps(scores),
            R"({"velkora": null, "peak": {}, "delivered": {}, "targets": {}, "best_engine": {}, )"
            R"("utilization": null, "llm": {}})");
}

TEST(ScoreRun, HeadlineTieBreaks) {
  struct Case {
    const char* label;
    List entries;
    const char* role;
    const char* tier;
  };
  // In the first case the npu entry comes first in the list, yet the cpu wins the tie, so the
  // order of entries does not decide. A large-batch peak takes the headline only when it is
  // strictly greater: 10.0 beats 8.0, but 8.0 against 8.0 leaves the standard peak in front. With
  // no standard peak, it wins by itself.
  const Case cases[] = {
      {"cpu before npu at equal peaks",
       {E("c:n", "npu", "peak_gemm", 1.0, 2.0), E("c:c", "cpu", "peak_gemm", 1.0, 2.0)},
       "cpu",
       "null"},
      {"greater npu peak wins", {E("c:c", "cpu", "peak_gemm", 1.0, 2.0), E("c:n", "npu", "peak_gemm", 1.0, 2.5)},
       "npu", "null"},
      {"large-batch peak strictly greater",
       {E("c:n", "npu", "peak_gemm", 1.0, 8.0), E("c:g", "gpu", "peak_large", 1.0, 10.0)},
       "gpu",
       "\"large\""},
      {"large-batch peak equal stays behind",
       {E("c:n", "npu", "peak_gemm", 1.0, 8.0), E("c:g", "gpu", "peak_large", 1.0, 8.0)},
       "npu",
       "null"},
      {"only a large-batch peak", {E("c:g", "gpu", "peak_large", 1.0, 3.0)}, "gpu", "\"large\""},
  };
  const std::vector<Target> targets = {target("c", "c", "cpu"), target("c", "g", "gpu"), target("c", "n", "npu")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Map scores = scoreRun(c.entries, suite(), targets, Value());
    const Value& headline = scores.at("velkora");
    // An assertion that stops the case, because the lookups below need a map and the headline may
    // be null.
    ASSERT_TRUE(headline.isMap());
    EXPECT_EQ(headline["role"], Value(c.role));
    EXPECT_EQ(dumps(headline["tier"]), c.tier);
  }
}

TEST(ScoreRun, DeliveredPicksTheFirstCompleteTargetOfGreatestTops) {
  // The c:g target has the greatest figure but lacks net_b, so it cannot be delivered. The other
  // two are complete and tie at 4.0, the square root of 4.0 * 4.0.
  const List entries = {
      E("a:g", "gpu", "net_a", 10.0, 4.0), E("a:g", "gpu", "net_b", 10.0, 4.0),
      E("b:g", "gpu", "net_a", 10.0, 4.0), E("b:g", "gpu", "net_b", 10.0, 4.0),
      E("c:g", "gpu", "net_a", 10.0, 99.0),  // incomplete: net_b missing
  };
  // The order differs from that of the entries on purpose: b:g stands before a:g here and so wins
  // the tie. The targets map follows the same order.
  const std::vector<Target> targets = {target("c", "g", "gpu"), target("b", "g", "gpu"), target("a", "g", "gpu")};
  const Map scores = scoreRun(entries, suite(), targets, Value());
  EXPECT_EQ(dumps(scores.at("delivered")),
            R"({"gpu": {"target": "b:g", "name": "g name", "tops": 4.0, "complete": true, "verified": true, )"
            R"("stable": null, "high_accuracy": null}})");
  EXPECT_EQ(scores.at("targets").asMap().keys(), (std::vector<std::string>{"c:g", "b:g", "a:g"}));
}

TEST(ScoreRun, DeliveredSkipsACompleteScoreWithoutNumericTops) {
  // A negative flops figure gives counted entries with negative TOPS.
  const List entries = {E("a:c", "cpu", "net_a", 10.0, -4.0), E("a:c", "cpu", "net_b", 10.0, -4.0),
                        E("b:c", "cpu", "net_a", 10.0, 1.0)};
  const Map scores = scoreRun(entries, suite(), {target("a", "c", "cpu"), target("b", "c", "cpu")}, Value());
  EXPECT_EQ(scores.at("targets")["a:c"]["overall"]["complete"], Value(true));
  EXPECT_TRUE(scores.at("targets")["a:c"]["overall"]["tops"].isNull());
  EXPECT_TRUE(scores.at("delivered").asMap().empty());
}

TEST(ScoreRun, NaNOutputsNeverReachTheHeadline) {
  // The gate rejects non-finite metrics; the harness may still report a NaN rate.
  const List entries = {E("c:n", "npu", "peak_gemm", kNaN, kNaN), E("c:c", "cpu", "peak_gemm", 1.0, 0.5)};
  const Map scores =
      scoreRun(entries, suite(), {target("c", "c", "cpu"), target("c", "n", "npu")}, Map{{"tops", 38}});
  EXPECT_EQ(scores.at("velkora")["role"], Value("cpu"));
  EXPECT_FALSE(scores.at("peak").contains("npu"));
  EXPECT_TRUE(scores.at("utilization").isNull());
}

// The gate verdict as the harness stores it: passesGate of the outputs'
// fidelity, null when there is nothing to judge.
Value gateVerdict(const std::vector<double>& outputs) {
  // The outputs are given the same shape as this reference, so callers must pass exactly four
  // values.
  const ArrayMap reference{{"y", NDArray(DType::float64, Shape{4}, std::vector<double>{1.0, 2.0, 3.0, 4.0})}};
  const ArrayMap out{{"y", NDArray(DType::float64, Shape{4}, outputs)}};
  const std::optional<bool> pass =
      passesGate(outputFidelity(&reference, out, "dense"), Map{{"min_snr_db", 20.0}, {"min_cosine", 0.99}});
  return pass ? Value(*pass) : Value();
}

TEST(ScoreRun, NaNOutputsNeverPassTheGateOfAPeak) {
  // Confirms first that exact outputs pass. Otherwise the failures below could come from a gate
  // that rejects everything.
  const Value good = gateVerdict({1.0, 2.0, 3.0, 4.0});
  ASSERT_EQ(good, Value(true));
  for (const std::vector<double>& outputs : {std::vector<double>{kNaN, 2.0, 3.0, 4.0},
                                            std::vector<double>{kInf, 2.0, 3.0, 4.0}}) {
    SCOPED_TRACE(outputs[0]);
    // The npu figure of 50.0 would easily beat the cpu's 1.0, so the headline shows whether the
    // failed gate was respected.
    const List entries = {E("c:n", "npu", "peak_gemm", 10.0, 50.0).stat("gate_pass", gateVerdict(outputs)),
                          E("c:c", "cpu", "peak_gemm", 10.0, 1.0).stat("gate_pass", good)};
    EXPECT_FALSE(peakEligible(entries[0]));
    const Map scores = scoreRun(entries, suite(), {target("c", "c", "cpu"), target("c", "n", "npu")}, Value());
    EXPECT_EQ(scores.at("velkora")["role"], Value("cpu"));
    // The npu was measured, so its peak is a map with null tops rather than being absent.
    EXPECT_EQ(scores.at("targets")["c:n"]["peak"]["tops"], Value());
  }
  // A metric map with a NaN beside a finite SNR fails outright.
  const Value metrics = Map{{"snr_db", 40.0}, {"cosine", kNaN}, {"top1", true}};
  // The answer is false and not an empty optional: a NaN cosine is a failed check, not a lack of
  // anything to judge.
  EXPECT_EQ(passesGate(metrics, Map{{"min_cosine", 0.99}}), std::optional<bool>(false));
}

TEST(ScoreRun, UtilizationStatuses) {
  // Only the standard peak entries with the act of the marketed figure are compared. For int8 the
  // best is 12.0; the 30.0 was run at fp16, and the 90.0 belongs to the large tier.
  const List entries = {
      E("c:n", "npu", "peak_gemm", 1.0, 10.0).set("act", "int8"),
      E("c:n", "npu", "peak_gemm", 1.0, 12.0).set("act", "int8").set("variant_id", "v2"),
      E("c:n", "npu", "peak_gemm", 1.0, 30.0).set("act", "fp16").set("variant_id", "v3"),
      E("c:n", "npu", "peak_large", 1.0, 90.0).set("act", "int8"),
  };
  struct Case {
    const char* label;
    Value chipFigure;
    const char* want;
  };
  // A missing, empty or zero figure gives one and the same status. Without an act the figure is
  // repeated but no ratio is formed. In the "ok" case the ratio is 12.0 / 48 = 0.25. The marketed
  // number keeps its integer form in the text.
  const Case cases[] = {
      {"no figure", Value(), R"({"status": "no marketed figure"})"},
      {"empty figure", Map{}, R"({"status": "no marketed figure"})"},
      {"zero tops", Map{{"tops", 0}, {"act", "int8"}, {"source", "s"}}, R"({"status": "no marketed figure"})"},
      {"no act", Map{{"tops", 38}, {"act", Value()}, {"source", "https://x"}},
       R"({"status": "precision not stated", "marketed_tops": 38, "source": "https://x"})"},
      {"ok", Map{{"tops", 48}, {"act", "int8"}, {"source", "https://x"}},
       R"({"marketed_tops": 48, "act": "int8", "source": "https://x", "status": "ok", "peak_tops": 12.0, )"
       R"("ratio": 0.25})"},
      {"no result at the act", Map{{"tops", 48}, {"act", "int4"}, {"source", "https://x"}},
       R"({"marketed_tops": 48, "act": "int4", "source": "https://x", )"
       R"("status": "no result at the marketed precision"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dumps(utilization(entries, suite(), "c:n", c.chipFigure)), c.want);
    // The same answer must come from the function alone and from a whole run, which has to find
    // the npu target by its role.
    const Map scores = scoreRun(entries, suite(), {target("c", "n", "npu")}, c.chipFigure);
    EXPECT_EQ(dumps(scores.at("utilization")), c.want);
  }
  // Without an NPU peak there is no status map at all.
  const Map noNpu = scoreRun({E("c:g", "gpu", "peak_gemm")}, suite(), {target("c", "g", "gpu")},
                             Map{{"tops", 48}, {"act", "int8"}, {"source", "s"}});
  EXPECT_TRUE(noNpu.at("utilization").isNull());
}

TEST(ScoreRun, LanguageModelFigures) {
  // The rules are looser than for a score: the first cpu entry counts although it has no gate
  // verdict and failed validation. The faster one at 96.0 is left out because its gate verdict is
  // false.
  const List entries = {
      E("c:c", "cpu", "lm", 2.0).stat("tokens_per_s", 64.0).stat("gate_pass", Value()).set("validated", false),
      E("c:c", "cpu", "lm", 3.0).stat("tokens_per_s", 96.0).stat("gate_pass", false),
      E("c:n", "npu", "lm", 4.0).stat("tokens_per_s", 128.0).accel(49),
      E("c:g", "gpu", "lm", 4.0).stat("tokens_per_s", 128.0).accel(kNaN),
      E("c:g", "gpu", "lm", 5.0).set("skipped", "crash"),
  };
  const std::vector<Target> targets = {target("c", "c", "cpu"), target("c", "g", "gpu"), target("c", "n", "npu")};
  const Map scores = scoreRun(entries, suite(), targets, Value());
  // Low residency does not remove a language model result, it only clears on_accel: 49 is too low
  // for the npu, and NaN on the gpu counts as not on the accelerator. The cpu is always taken as
  // on its own device, and the roles come out as cpu, gpu, npu.
  EXPECT_EQ(dumps(scores.at("llm")),
            R"({"lm": {"cpu": {"tokens_per_s": 64.0, "target": "c:c", "precision": "fp16", "residency_pct": 100.0, )"
            R"("on_accel": true}, "gpu": {"tokens_per_s": 128.0, "target": "c:g", "precision": "fp16", )"
            R"("residency_pct": NaN, "on_accel": false}, "npu": {"tokens_per_s": 128.0, "target": "c:n", )"
            R"("precision": "fp16", "residency_pct": 49.0, "on_accel": false}}})");
  // Roles without a result get no key, although all three targets were passed in.
  const Map cpuOnly = scoreRun({entries[0]}, suite(), targets, Value());
  EXPECT_EQ(cpuOnly.at("llm")["lm"].asMap().keys(), std::vector<std::string>{"cpu"});
}

// One whole run: pins the key order of every map of the scores.
TEST(ScoreRun, GoldenScoresMap) {
  // The figures are chosen so that the parts differ. The cpu is complete with the square root of
  // 1.0 * 4.0 = 2.0, but only net_b passes the strict gate. The npu lacks net_b, so it is not
  // delivered, yet it has the better net_a and both peaks.
  const List entries = {
      E("c:c", "cpu", "net_a", 10.0, 1.0).stat("repeat_cv", 0.01),
      E("c:c", "cpu", "net_b", 10.0, 4.0).stat("gate_pass_strict", true),
      E("c:c", "cpu", "peak_gemm", 10.0, 2.0).precision("int8").set("act", "int8"),
      E("c:n", "npu", "net_a", 20.0, 2.0).accel(95),
      E("c:n", "npu", "peak_gemm", 5.0, 6.0).precision("int8").set("act", "int8").accel(99).stat("repeat_cv", 0.1),
      E("c:n", "npu", "peak_large", 5.0, 7.0).precision("int8").set("act", "int8").accel(99),
  };
  // The marketed 12 is compared with the npu's standard peak of 6.0, giving 0.5, although the
  // headline is the large-batch 7.0.
  const Map scores = scoreRun(entries, suite(), {target("c", "c", "cpu"), target("c", "n", "npu")},
                              Map{{"tops", 12}, {"act", "int8"}, {"source", "src"}});
  // Any added, removed or reordered key changes this text, so a deliberate change to the scores
  // has to be made here too. The large_peak keys appear only where such a peak exists: c:c has
  // none, and at the top level the key comes last. High accuracy is null under delivered because
  // the strict score of c:c is incomplete, while the npu peak is marked unstable as its repeat_cv
  // of 0.1 is over the limit.
  EXPECT_EQ(
      pyJsonDumps(scores, {.indent = 1}),
      R"({
 "velkora": {
  "tops": 7.0,
  "role": "npu",
  "target": "c:n",
  "name": "n name",
  "precision": "int8",
  "act": "int8",
  "workload": "peak_large",
  "stable": null,
  "tier": "large"
 },
 "peak": {
  "cpu": {
   "tops": 2.0,
   "role": "cpu",
   "target": "c:c",
   "name": "c name",
   "precision": "int8",
   "act": "int8",
   "workload": "peak_gemm",
   "stable": null
  },
  "npu": {
   "tops": 6.0,
   "role": "npu",
   "target": "c:n",
   "name": "n name",
   "precision": "int8",
   "act": "int8",
   "workload": "peak_gemm",
   "stable": false
  }
 },
 "delivered": {
  "cpu": {
   "target": "c:c",
   "name": "c name",
   "tops": 2.0,
   "complete": true,
   "verified": true,
   "stable": true,
   "high_accuracy": null
  }
 },
 "targets": {
  "c:c": {
   "role": "cpu",
   "name": "c name",
   "overall": {
    "tops": 2.0,
    "complete": true,
    "verified": true,
    "stable": true,
    "max_repeat_cv": 0.01,
    "max_repeat_spread": null,
    "residency_pct": 100.0,
    "missing": [],
    "workloads": {
     "net_a": {
      "tops": 1.0,
      "ips": 10.0,
      "precision": "fp16",
      "variant_id": "net_a-fp16",
      "gate_pass": true,
      "residency_pct": 100.0,
      "repeat_spread": null,
      "repeat_cv": 0.01
     },
     "net_b": {
      "tops": 4.0,
      "ips": 10.0,
      "precision": "fp16",
      "variant_id": "net_b-fp16",
      "gate_pass": true,
      "residency_pct": 100.0,
      "repeat_spread": null,
      "repeat_cv": null
     }
    }
   },
   "peak": {
    "tops": 2.0,
    "precision": "int8",
    "act": "int8",
    "workload": "peak_gemm",
    "variant_id": "peak_gemm-int8",
    "residency_pct": 100.0,
    "repeat_cv": null,
    "attempts": 0,
    "stable": null,
    "configs": {
     "peak_gemm-int8": {
      "workload": "peak_gemm",
      "precision": "int8",
      "tops": 2.0,
      "gate_pass": true,
      "residency_pct": 100.0,
      "eligible": true,
      "attempts": 0
     }
    }
   },
   "high_accuracy": {
    "tops": 4.0,
    "complete": false,
    "verified": true,
    "stable": null,
    "max_repeat_cv": null,
    "max_repeat_spread": null,
    "residency_pct": 100.0,
    "missing": [
     "net_a"
    ],
    "workloads": {
     "net_b": {
      "tops": 4.0,
      "ips": 10.0,
      "precision": "fp16",
      "variant_id": "net_b-fp16",
      "gate_pass": true,
      "residency_pct": 100.0,
      "repeat_spread": null,
      "repeat_cv": null
     }
    }
   },
   "profile": {
    "fp16": {
     "workloads": {
      "net_a": {
       "variant_id": "net_a-fp16",
       "ips": 10.0,
       "tops": 1.0,
       "gate_pass": true,
       "gate_pass_strict": null,
       "residency_pct": 100.0,
       "eligible": true,
       "validated": true
      },
      "net_b": {
       "variant_id": "net_b-fp16",
       "ips": 10.0,
       "tops": 4.0,
       "gate_pass": true,
       "gate_pass_strict": true,
       "residency_pct": 100.0,
       "eligible": true,
       "validated": true
      }
     },
     "speedup_vs_fp16": null
    }
   },
   "optimized": null
  },
  "c:n": {
   "role": "npu",
   "name": "n name",
   "overall": {
    "tops": 2.0,
    "complete": false,
    "verified": true,
    "stable": null,
    "max_repeat_cv": null,
    "max_repeat_spread": null,
    "residency_pct": 95.0,
    "missing": [
     "net_b"
    ],
    "workloads": {
     "net_a": {
      "tops": 2.0,
      "ips": 20.0,
      "precision": "fp16",
      "variant_id": "net_a-fp16",
      "gate_pass": true,
      "residency_pct": 95.0,
      "repeat_spread": null,
      "repeat_cv": null
     }
    }
   },
   "peak": {
    "tops": 6.0,
    "precision": "int8",
    "act": "int8",
    "workload": "peak_gemm",
    "variant_id": "peak_gemm-int8",
    "residency_pct": 99.0,
    "repeat_cv": 0.1,
    "attempts": 0,
    "stable": false,
    "configs": {
     "peak_gemm-int8": {
      "workload": "peak_gemm",
      "precision": "int8",
      "tops": 6.0,
      "gate_pass": true,
      "residency_pct": 99.0,
      "eligible": true,
      "attempts": 0
     }
    }
   },
   "large_peak": {
    "tops": 7.0,
    "precision": "int8",
    "act": "int8",
    "workload": "peak_large",
    "variant_id": "peak_large-int8",
    "residency_pct": 99.0,
    "repeat_cv": null,
    "attempts": 0,
    "stable": null,
    "configs": {
     "peak_large-int8": {
      "workload": "peak_large",
      "precision": "int8",
      "tops": 7.0,
      "gate_pass": true,
      "residency_pct": 99.0,
      "eligible": true,
      "attempts": 0
     }
    }
   },
   "high_accuracy": {
    "tops": null,
    "complete": false,
    "verified": false,
    "stable": null,
    "max_repeat_cv": null,
    "max_repeat_spread": null,
    "residency_pct": 95.0,
    "missing": [
     "net_a",
     "net_b"
    ],
    "workloads": {}
   },
   "profile": {
    "fp16": {
     "workloads": {
      "net_a": {
       "variant_id": "net_a-fp16",
       "ips": 20.0,
       "tops": 2.0,
       "gate_pass": true,
       "gate_pass_strict": null,
       "residency_pct": 95.0,
       "eligible": true,
       "validated": true
      }
     },
     "speedup_vs_fp16": null
    },
    "int8": {
     "workloads": {
      "peak_large": {
       "variant_id": "peak_large-int8",
       "ips": 5.0,
       "tops": 7.0,
       "gate_pass": true,
       "gate_pass_strict": null,
       "residency_pct": 99.0,
       "eligible": true,
       "validated": true
      }
     },
     "speedup_vs_fp16": null
    }
   },
   "optimized": null
  }
 },
 "best_engine": {
  "net_a": {
   "target": "c:n",
   "role": "npu",
   "precision": "fp16",
   "tops": 2.0,
   "residency_pct": 95.0
  },
  "net_b": {
   "target": "c:c",
   "role": "cpu",
   "precision": "fp16",
   "tops": 4.0,
   "residency_pct": 100.0
  }
 },
 "utilization": {
  "marketed_tops": 12,
  "act": "int8",
  "source": "src",
  "status": "ok",
  "peak_tops": 6.0,
  "ratio": 0.5
 },
 "llm": {},
 "large_peak": {
  "npu": {
   "tops": 7.0,
   "target": "c:n",
   "name": "n name",
   "precision": "int8",
   "act": "int8",
   "workload": "peak_large",
   "stable": null
  }
 }
})");
}

}  // namespace
}  // namespace velkora
