/*
 * Checks how a run's seconds are divided up and read back. RunTiming gathers run-level phases and
 * one attempt per engine call, then toJson combines them with the wall time and books what is left
 * over as set-up. runTimeView goes the other way, from a stored record to rows, and passes over
 * values it cannot read.
 */
#include "velkora/scoring/run_timing.hpp"

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(RunTiming, PhasesWithoutPrepareOrSpacing) {
  RunTiming t;
  t.runPhases.set("verify_s", 0.5);
  t.attempt("coreml:npu", nullptr, 2.0);  // a failed attempt: all of it is "other"
  // The text in probe_s adds nothing, so the phases sum to 3.25. For coreml:npu, other_s is then
  // 2.0 from the failed attempt plus 4.0 - 3.25, which gives 2.75.
  Map stats{{"load_s", 1.25}, {"loop_s", 2.0}, {"probe_s", "n/a"}};
  t.attempt("coreml:npu", &stats, 4.0);
  t.attempt("mlx:gpu", &stats, 3.0);  // phases longer than the attempt: nothing is "other"
  Map j = t.toJson(12.3456);
  EXPECT_EQ(j.keys(), (std::vector<std::string>{"wall_s", "verify_s", "by_engine", "by_phase"}));
  EXPECT_EQ(j.at("wall_s"), Value(12.346));
  EXPECT_EQ(j.at("verify_s"), Value(0.5));
  EXPECT_EQ(j.at("by_engine")["coreml:npu"],
            Value(Map{{"attempts", 2}, {"load_s", 1.25}, {"warmup_s", 0.0}, {"loop_s", 2.0}, {"check_s", 0.0},
                      {"eval_s", 0.0}, {"placement_s", 0.0}, {"probe_s", 0.0}, {"other_s", 2.75}}));
  EXPECT_EQ(j.at("by_engine")["mlx:gpu"]["other_s"], Value(0.0));
  const Map& phases = j.at("by_phase").asMap();
  EXPECT_EQ(phases.keys(), (std::vector<std::string>{"load_s", "warmup_s", "loop_s", "check_s", "eval_s",
                                                     "placement_s", "probe_s", "other_s", "verify_s", "setup_s"}));
  EXPECT_EQ(phases.at("load_s"), Value(2.5));
  // 12.3456 - (6.0 + 3.25) - 0.5, the engines' rows and the pack check
  EXPECT_EQ(phases.at("setup_s"), Value(2.596));
}

TEST(RunTiming, SetupNeverGoesNegative) {
  RunTiming t;
  t.runPhases.set("verify_s", 1.0);
  t.runPhases.set("prepare_s", 5.0);
  // The remainder would be 20.0 - 10.0 - 1.0 - 5.0 - 9.0 = -5.0, which has to come out as 0.0.
  t.runPhases.set("idle_s", 9.0);
  Map stats{{"loop_s", 10.0}};
  t.attempt("a", &stats, 10.0);
  Map phases = t.toJson(20.0).at("by_phase").asMap();
  EXPECT_EQ(phases.at("setup_s"), Value(0.0));
  std::vector<std::string> keys = phases.keys();
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"verify_s", "prepare_s", "idle_s", "setup_s"}));
}

TEST(RunTimeView, ReadsAnyRecordLeniently) {
  EXPECT_FALSE(runTimeView(Map{}));
  EXPECT_FALSE(runTimeView(Map{{"timing", "fast"}}));
  EXPECT_FALSE(runTimeView(Map{{"timing", Map{}}}));

  // In the coreml:npu row only load_s and loop_s count, 2.0 + 4.0 = 6.0: note lacks the _s ending
  // and bad_s is text. Attempts of 3.9 are cut to 3.
  Map record{{"timing", Map{{"wall_s", 30},
                            {"verify_s", 1.5},
                            {"by_engine", Map{{"coreml:npu", Map{{"attempts", 3.9}, {"load_s", 2.0}, {"loop_s", 4.0},
                                                                 {"note", 7.0}, {"bad_s", "x"}}},
                                              {"broken", "row"}}},
                            {"by_phase", Map{{"setup_s", 2.0}, {"custom_s", 1.0}, {"load_s", 2.0},
                                             {"verify_s", 1.5}, {"odd", "x"}}}}}};
  std::optional<RunTimeView> v = runTimeView(record);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->wallSecs, 30.0);
  EXPECT_EQ(v->verifySecs, 1.5);
  ASSERT_EQ(v->engineRows.size(), 2u);
  EXPECT_EQ(v->engineRows[0].attempts, 3);
  EXPECT_EQ(v->engineRows[0].seconds, 6.0);
  EXPECT_EQ(v->engineRows[0].loadSeconds, 2.0);
  // A row that is not a map keeps its place, with zeros.
  EXPECT_EQ(v->engineRows[1].engine, "broken");
  EXPECT_EQ(v->engineRows[1].attempts, 0);
  EXPECT_EQ(v->engineRows[1].seconds, 0.0);
  // The order is not the record's. Known phases get a label, custom_s keeps its key, and odd is
  // dropped because its value is text.
  std::vector<std::pair<std::string, double>> phases{
      {"pack check", 1.5}, {"load", 2.0}, {"set-up and scoring", 2.0}, {"custom_s", 1.0}};
  EXPECT_EQ(v->phaseRows, phases);
}

}  // namespace
}  // namespace velkora
