/*
 * Checks how measured attempts become one result entry and how a whole record is judged.
 * combineAttempts merges the stats of repeated attempts, with keepCount giving the number of
 * attempts that count for a peak; buildEntry lays out the entry for a step from stats, an error or
 * a skip reason; comparability lists why a record can't be compared with others. The fixture
 * supplies a network and a peak workload for the functions that take a Step, while the other tests
 * build their maps by hand.
 */
#include "velkora/scoring/entries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/run_fakes.hpp"

namespace velkora {
namespace {

using namespace velkora::testing;

class EntriesTest : public ::testing::Test {
 protected:
  EntriesTest() : backend_("coreml", "coreml", {}) {
    network_.id = "resnet50";
    network_.kind = "network";
    peak_.id = "peak_a";
    peak_.kind = "peak";
  }
  // The step points at the workload and at the fixture's backend, so w must outlive it; the
  // fixture's own members do.
  Step stepOf(const Workload& w) {
    Step s;
    s.workload = &w;
    s.backend = &backend_;
    s.target = makeTarget("coreml", "npu", "npu", {"fp16"});
    s.variant.format = "coreml";
    s.variant.precision = "fp16";
    s.variant.id = w.id + ".fp16";
    s.variant.sha256 = "ab";
    return s;
  }

  FakeBackend backend_;
  Workload network_, peak_;
};

TEST_F(EntriesTest, BuildEntryChoosesBetweenSkippedAndError) {
  Step step = stepOf(network_);
  // A skip reason beats an error text. With stats present the error argument is ignored and the
  // stats' own "error" is used, unless it is empty or null. With neither stats nor a text, a
  // default message fills in.
  struct Case {
    const char* name;
    std::optional<Map> stats;
    std::optional<std::string> error;
    std::optional<std::string> skipped;
    Value wantError;  // null: no "error" key
    bool wantSkipped;
  } cases[] = {
      {"failed attempt with a text", std::nullopt, "worker lost", std::nullopt, "worker lost", false},
      {"failed attempt without a text", std::nullopt, std::nullopt, std::nullopt, "failed to load or run", false},
      {"skipped never has an error", std::nullopt, "ignored", "known crash", Value(), true},
      {"stats with an empty error", Map{{"ips", 1.0}, {"error", ""}}, "ignored", std::nullopt, Value(), false},
      {"stats with a null error", Map{{"ips", 1.0}, {"error", nullptr}}, std::nullopt, std::nullopt, Value(), false},
      {"stats with an error", Map{{"ips", 1.0}, {"error", "accuracy check x"}}, "ignored", std::nullopt,
       "accuracy check x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map e = buildEntry(step, c.stats, c.error, c.skipped);
    std::vector<std::string> keys = e.keys();
    // These 15 keys come in the same order in all the cases; "error" and "skipped" are optional
    // and must come after them.
    std::vector<std::string> head(keys.begin(), keys.begin() + 15);
    EXPECT_EQ(head, (std::vector<std::string>{"workload", "kind", "target", "backend", "role", "precision", "variant",
                                              "variant_id", "division", "act", "weights", "sha256", "validated",
                                              "quant", "stats"}));
    // Joined from the variant's format and precision, unlike "variant_id", which is taken from
    // variant.id.
    EXPECT_EQ(e.at("variant"), Value("coreml-fp16"));
    EXPECT_EQ(e.at("quant"), Value());
    EXPECT_EQ(e.contains("skipped"), c.wantSkipped);
    if (c.wantError.isNull()) {
      EXPECT_FALSE(e.contains("error"));
    } else {
      EXPECT_EQ(e.at("error"), c.wantError);
    }
  }
}

// tops equals ips here, and extra can replace any default key.
Map attempt(Value ips, Map extra = {}) {
  Map m{{"ips", ips}, {"median_ms", 1.0}, {"tops", ips}, {"load_s", 0.5}, {"loop_s", 1.0}, {"note", "first"}};
  for (auto& [k, v] : extra) m.set(k, v);
  return m;
}

TEST(CombineAttempts, OneAttemptKeepsItsStatsLessThePhaseTimes) {
  std::optional<Map> c = combineAttempts(List{attempt(100.0)}, std::nullopt);
  ASSERT_TRUE(c);
  // loop_s is dropped while load_s stays, and a single attempt gets no repeat_spread or repeat_cv.
  EXPECT_EQ(c->keys(), (std::vector<std::string>{"ips", "median_ms", "tops", "load_s", "note", "attempts"}));
  // Each attempt leaves a short row; drift and sustain_pct are null when the attempt has none.
  EXPECT_EQ(c->at("attempts"),
            Value(List{Map{{"ips", 100.0}, {"median_ms", 1.0}, {"drift", nullptr}, {"sustain_pct", nullptr}}}));
  EXPECT_FALSE(combineAttempts(List{}, std::nullopt));
}

TEST(CombineAttempts, TwoNetworkAttemptsTakeTheSlowerMiddle) {
  // Sorted by ips the attempts are 100 and 110. With an even number the lower of the two middle
  // ones is taken, so the measurements come from the second attempt.
  std::optional<Map> c = combineAttempts(List{attempt(110.0), attempt(100.0, {{"note", "second"}})}, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at("ips"), Value(100.0));
  EXPECT_EQ(c->at("note"), Value("first"));  // non-measurement keys come from attempt 1
  EXPECT_DOUBLE_EQ(c->at("repeat_spread").asDouble(), 110.0 / 100.0 - 1.0);
  // A scaled median absolute deviation over the median: the median of 100 and 110 is 105, both lie
  // 5 away, so the result is 5 * 1.4826 / 105, about 0.071.
  EXPECT_DOUBLE_EQ(c->at("repeat_cv").asDouble(), 5.0 * 1.4826 / 105.0);
  EXPECT_FALSE(c->contains("counted"));
}

TEST(CombineAttempts, PeakKeepsTheFastestAndSpreadsOverAll) {
  List attempts;
  for (double ips : {90.0, 105.0, 100.0, 95.0, 104.0}) attempts.push_back(attempt(ips));
  // Of the five attempts the fastest three, 100, 104 and 105, are kept and their median is 104.
  // The spread still covers all five: 105 / 90 - 1, about 0.167.
  std::optional<Map> c = combineAttempts(attempts, 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at("ips"), Value(104.0));
  EXPECT_EQ(c->at("counted"), Value(3));
  EXPECT_DOUBLE_EQ(c->at("repeat_spread").asDouble(), 105.0 / 90.0 - 1.0);
}

TEST(CombineAttempts, IpsOrderIsTotalAndSpreadsNeverTrap) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The median is the attempt at sorted index (n - 1) / 2. For 100, NaN, 90 the order is 90, 100,
  // NaN, so index 1 is the attempt with 100, which came first. Four ties give index 1, the second
  // attempt. The spread leaves out NaN and missing values.
  struct Case {
    const char* name;
    List ips;           // null: the attempt has no ips
    double median;      // index of the attempt chosen as median
    Value spread;
  } cases[] = {
      {"NaN sorts after numbers", {100.0, nan, 90.0}, 0, Value(100.0 / 90.0 - 1.0)},
      {"missing ips sorts last", {Value(), 100.0, 90.0}, 1, Value(100.0 / 90.0 - 1.0)},
      {"ties keep attempt order", {100.0, 100.0, 100.0, 100.0}, 1, Value(0.0)},
      {"zero smallest ips leaves the spread undefined", {0.0, 100.0}, 0, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List attempts;
    for (std::size_t i = 0; i < c.ips.size(); ++i) {
      // "median_ms" is a measurement key: it tells which attempt was the median.
      Map a{{"median_ms", static_cast<double>(i)}};
      if (!c.ips[i].isNull()) a.set("ips", c.ips[i]);
      attempts.push_back(a);
    }
    std::optional<Map> combined = combineAttempts(attempts, std::nullopt);
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->at("median_ms"), Value(c.median));
    if (c.spread.isNull()) {
      // The key must exist and hold null; a division by the zero ips would give infinity.
      EXPECT_EQ(combined->at("repeat_spread"), Value());
    } else {
      EXPECT_DOUBLE_EQ(combined->at("repeat_spread").asDouble(), c.spread.asDouble());
    }
  }
}

TEST(CombineAttempts, DisagreeingTimedChecksClearTheGates) {
  // A true and a false among the checks is a disagreement, which turns both gates false even
  // though the attempts passed them. Null is no vote: all null leaves the gates alone.
  struct Case {
    const char* name;
    List checks;
    bool cleared;
  } cases[] = {
      {"true, null, false", {true, nullptr, false}, true},
      {"all true", {true, true, true}, false},
      {"all null", {nullptr, nullptr, nullptr}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List attempts;
    for (const Value& check : c.checks)
      attempts.push_back(attempt(100.0, {{"timed_check", check}, {"gate_pass", true}, {"gate_pass_strict", true}}));
    std::optional<Map> combined = combineAttempts(attempts, std::nullopt);
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->at("gate_pass"), Value(!c.cleared));
    EXPECT_EQ(combined->at("gate_pass_strict"), Value(!c.cleared));
    // Without a disagreement the shared value is carried over, null included.
    EXPECT_EQ(combined->at("timed_check"), c.cleared ? Value(false) : c.checks[0]);
  }
}

TEST_F(EntriesTest, KeepCountCountsCrashedAttemptsForPeaksOnly) {
  // Five attempts in all, whether 5 + 0 or 4 + 1 crashed, keep three, so a crash doesn't lower the
  // number that counts. Networks get no count, which combineAttempts takes as keeping all.
  EXPECT_EQ(keepCount(stepOf(peak_), 5, 0), 3);
  EXPECT_EQ(keepCount(stepOf(peak_), 4, 1), 3);
  EXPECT_EQ(keepCount(stepOf(network_), 5, 0), std::nullopt);
}

TEST(Comparability, ReasonsInOrder) {
  Suite suite;
  Workload w;
  w.id = "net";
  suite.workloads.push_back(w);  // scored, without an eval set
  RunConfig config;
  config.quick = true;
  config.largePeak = true;
  // Together with the config and the suite this sets off seven causes at once, so the check below
  // also fixes the order of the reasons.
  Map record{{"stopped", true}, {"system", Map{{"emulated", true}}}, {"scores", nullptr}, {"pack_verified", false}};
  Comparability c = comparability(record, config, suite);
  EXPECT_FALSE(c.comparable);
  EXPECT_EQ(c.reasons, (std::vector<std::string>{"stopped", "quick run", "large-batch peak on every GPU",
                                                 "x64 build under emulation", "workload pack not verified",
                                                 "workload pack has no eval sets",
                                                 "no peak result with verified math"}));

  // A default EvalSpec is enough to clear the eval set reason.
  suite.workloads.front().eval = EvalSpec{};
  // No "system" key here: a missing one must not count as emulated. The unstable NPU headline is
  // the one cause left.
  Map fine{{"stopped", false},
           {"pack_verified", true},
           {"scores", Map{{"velkora", Map{{"tops", 2.5}, {"role", "npu"}, {"stable", false}}}}}};
  c = comparability(fine, RunConfig{}, suite);
  EXPECT_EQ(c.reasons, (std::vector<std::string>{"NPU peak unstable between attempts"}));
  fine.at("scores")["velkora"]["stable"] = true;
  EXPECT_TRUE(comparability(fine, RunConfig{}, suite).comparable);

  // A headline whose figure is not a finite number is no peak result.
  for (const Value& tops : {Value(std::numeric_limits<double>::quiet_NaN()),
                            Value(std::numeric_limits<double>::infinity()), Value(), Value("2.5")}) {
    SCOPED_TRACE(compactJson(tops));
    Map noFigure = fine;
    noFigure.at("scores")["velkora"]["tops"] = tops;
    EXPECT_EQ(comparability(noFigure, RunConfig{}, suite).reasons,
              (std::vector<std::string>{"no peak result with verified math"}));
  }
  Map noTops = fine;
  // A missing figure has the same outcome as a null one.
  noTops.at("scores")["velkora"].asMap().erase("tops");
  EXPECT_EQ(comparability(noTops, RunConfig{}, suite).reasons,
            (std::vector<std::string>{"no peak result with verified math"}));
}

}  // namespace
}  // namespace velkora
