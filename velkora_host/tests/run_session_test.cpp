// The benchmark run configuration from settings and knobs, and what becomes
// of a finished record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velkora/host/run_session.hpp"

namespace velkora::host {
namespace {

using Names = std::optional<std::vector<std::string>>;

BuildConfig dev(Environment env) { return BuildConfig(false, BuildEnv::dev, std::move(env)); }

// Rows differ from the defaults in one or two inputs, so a failure points to the rule that broke.
// Settings count in both kinds of build, knobs only in development builds. A value that cannot be
// used is passed over without an error, and the default stands.
TEST(BenchmarkRunConfig, SettingsAndKnobs) {
  const struct Case {
    const char* what;
    BuildEnv kind;
    Environment env;
    // Only a real boolean counts here: the text "yes" leaves quick off.
    Map settings;
    // The caller's request for a quick run. Any one source is enough: the flag wins over a setting
    // of false, and the knob works without either, but only with the exact text "1".
    bool quickFlag;
    bool quick;
    // Quick lowers this from 2.0 to 1.0, and the seconds knob then replaces it. With quick and "
    // 0.25 " the result is 0.25, with the spaces trimmed, while the iteration counts stay at the
    // quick 10 and 3. Zero and text that is not a number leave the value alone.
    double minSeconds;
    std::int64_t minIters;
    std::int64_t warmupIters;
    // No value means no restriction. The knob is split at commas, trimmed, and its blank parts
    // dropped, so " coreml, ,mlx ," gives two names. When only blanks remain, the answer is no
    // value rather than an empty list, which would be a choice of no engines.
    Names backends;
    bool extras;
    // On unless the knob is exactly "0"; "00" leaves it on, since the text is compared and not its
    // number.
    bool peak;
  } cases[] = {
      {"defaults", BuildEnv::dev, {}, {}, false, false, 2.0, 30, 10, std::nullopt, false, true},
      {"setting quick", BuildEnv::dev, {}, {{"quick", true}}, false, true, 1.0, 10, 3, std::nullopt, false, true},
      {"setting quick not a bool", BuildEnv::dev, {}, {{"quick", "yes"}}, false, false, 2.0, 30, 10, std::nullopt,
       false, true},
      {"quick flag", BuildEnv::dev, {}, {{"quick", false}}, true, true, 1.0, 10, 3, std::nullopt, false, true},
      {"quick knob", BuildEnv::dev, {{"VELKORA_QUICK", "1"}}, {}, false, true, 1.0, 10, 3, std::nullopt, false, true},
      {"quick knob not 1", BuildEnv::dev, {{"VELKORA_QUICK", "true"}}, {}, false, false, 2.0, 30, 10, std::nullopt,
       false, true},
      {"seconds knob beats quick", BuildEnv::dev, {{"VELKORA_SECONDS", " 0.25 "}}, {}, true, true, 0.25, 10, 3,
       std::nullopt, false, true},
      {"seconds knob zero", BuildEnv::dev, {{"VELKORA_SECONDS", "0"}}, {}, false, false, 2.0, 30, 10, std::nullopt,
       false, true},
      {"seconds knob not a number", BuildEnv::dev, {{"VELKORA_SECONDS", "fast"}}, {}, false, false, 2.0, 30, 10,
       std::nullopt, false, true},
      {"backends knob", BuildEnv::dev, {{"VELKORA_BACKENDS", " coreml, ,mlx ,"}}, {}, false, false, 2.0, 30, 10,
       Names{{"coreml", "mlx"}}, false, true},
      {"backends knob blank", BuildEnv::dev, {{"VELKORA_BACKENDS", " , "}}, {}, false, false, 2.0, 30, 10,
       std::nullopt, false, true},
      {"extras setting", BuildEnv::dev, {}, {{"extras", true}}, false, false, 2.0, 30, 10, std::nullopt, true, true},
      {"extras knob", BuildEnv::dev, {{"VELKORA_EXTRAS", "1"}}, {}, false, false, 2.0, 30, 10, std::nullopt, true,
       true},
      {"peak knob 0", BuildEnv::dev, {{"VELKORA_PEAK", "0"}}, {}, false, false, 2.0, 30, 10, std::nullopt, false,
       false},
      {"peak knob other", BuildEnv::dev, {{"VELKORA_PEAK", "00"}}, {}, false, false, 2.0, 30, 10, std::nullopt, false,
       true},
      {"production ignores knobs",
       BuildEnv::prod,
       {{"VELKORA_QUICK", "1"},
        {"VELKORA_SECONDS", "5"},
        {"VELKORA_BACKENDS", "onnxruntime"},
        {"VELKORA_EXTRAS", "1"},
        {"VELKORA_PEAK", "0"}},
       {},
       false,
       false,
       2.0,
       30,
       10,
       std::nullopt,
       false,
       true},
      {"production honours settings", BuildEnv::prod, {}, {{"quick", true}, {"extras", true}}, false, true, 1.0, 10,
       3, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunConfig r = benchmarkRunConfig(BuildConfig(false, c.kind, c.env), c.settings, c.quickFlag);
    EXPECT_EQ(r.quick, c.quick);
    EXPECT_EQ(r.measure.minSeconds, c.minSeconds);
    EXPECT_EQ(r.measure.minIters, c.minIters);
    EXPECT_EQ(r.measure.warmupIters, c.warmupIters);
    EXPECT_EQ(r.backends, c.backends);
    EXPECT_EQ(r.extras, c.extras);
    EXPECT_EQ(r.peak, c.peak);
  }
}

// Runs once as quick and once as full, with a seconds knob and an extra setting, to show that none
// of them reaches these fields. A change to one of these values changes how a benchmark is
// measured, so it should be made here on purpose too.
TEST(BenchmarkRunConfig, FixedFieldsWhateverTheInputs) {
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick);
    const RunConfig r = benchmarkRunConfig(dev({{"VELKORA_SECONDS", "3"}}), {{"all_variants", true}}, quick);
    EXPECT_EQ(r.roles, (std::vector<std::string>{"cpu", "gpu", "npu"}));
    EXPECT_EQ(r.measure.maxIters, 20000);
    EXPECT_EQ(r.measure.probes, "none");
    EXPECT_TRUE(r.measure.eval);
    EXPECT_EQ(r.measure.rotateK, 8);
    EXPECT_FALSE(r.measure.prepareOnly);
    EXPECT_EQ(r.isolation, "process");
    EXPECT_EQ(r.repeats, 5);
    // Stays at 2.0 although VELKORA_SECONDS asks for 3: the knob moves the measuring time, not
    // this one.
    EXPECT_EQ(r.repeatSeconds, 2.0);
    EXPECT_EQ(r.networkSeconds, 1.0);
    EXPECT_FALSE(r.includeKnownCrashes);
    // An optional counts as true when it holds a value, so this asks that none of the three
    // selections is set. The all_variants setting does not fill in the variants either.
    EXPECT_FALSE(r.workloads || r.targets || r.variants);
    EXPECT_EQ(r.mode, "benchmark");
    EXPECT_EQ(r.ladder, "all");
    EXPECT_FALSE(r.largePeak);
  }
}

// The order of the questions matters. A stop is looked at first and wins even over good
// measurements; after that one measured entry is enough to keep the record, and only a record with
// none has failed.
TEST(RecordOutcome, StoppedFailedOrKept) {
  const Map measured{{"workload", "a"}, {"stats", Map{{"ips", 10.0}}}};
  // The stats key is present but null, as opposed to the empty map in a row below. Null means not
  // measured, while an empty map still counts as a measurement.
  const Map failed{{"workload", "b"}, {"stats", Value()}, {"error", "crashed"}};
  const struct {
    const char* what;
    Map record;
    // A stop the caller has asked for, apart from the record's own "stopped". Either one is
    // enough, which covers a run that finished just as it was being stopped.
    bool stopping;
    RecordOutcome outcome;
  } cases[] = {
      {"one measured entry", {{"stopped", false}, {"entries", List{failed, measured}}}, false, RecordOutcome::keep},
      {"empty stats still count", {{"stopped", false}, {"entries", List{Map{{"stats", Map{}}}}}}, false,
       RecordOutcome::keep},
      {"stopped record", {{"stopped", true}, {"entries", List{measured}}}, false, RecordOutcome::stopped},
      {"stopping while it finished", {{"stopped", false}, {"entries", List{measured}}}, true, RecordOutcome::stopped},
      {"stopped without measurements", {{"stopped", true}, {"entries", List{failed}}}, false,
       RecordOutcome::stopped},
      {"nothing measured", {{"stopped", false}, {"entries", List{failed, failed}}}, false, RecordOutcome::failed},
      {"no entries", {{"stopped", false}, {"entries", List{}}}, false, RecordOutcome::failed},
      {"entries missing", {{"stopped", false}}, false, RecordOutcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recordOutcome(c.record, c.stopping), c.outcome);
  }
}

// The update holds first the error that prevented writing, then the path an unreadable history was
// moved to. The two are independent, so there can be no line, one or two. When both are set, the
// note about the old history comes before the warning, in the order the events happened.
TEST(HistoryLines, SayWhatBecameOfTheHistory) {
  const struct {
    const char* what;
    HistoryUpdate update;
    std::vector<std::string> lines;
  } cases[] = {
      {"updated", {}, {}},
      {"set aside",
       {std::nullopt, std::filesystem::path("/d/history_v2.json.bad-20260301-140509")},
       {"Velkora note: the run history could not be read; it was set aside as "
        "/d/history_v2.json.bad-20260301-140509 and a new one was started"}},
      {"not written",
       {std::string("Cannot write file, path = '/d/history_v2.json.tmp'"), std::nullopt},
       {"Velkora warning: the record was saved, but the run history was not updated: Cannot write file, path = "
        "'/d/history_v2.json.tmp'"}},
      {"set aside, then not written",
       {std::string("full"), std::filesystem::path("/d/h.bad")},
       {"Velkora note: the run history could not be read; it was set aside as /d/h.bad and a new one was started",
        "Velkora warning: the record was saved, but the run history was not updated: full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(historyLines(c.update), c.lines);
  }
}

// At most three files are named and the others only counted: five damaged files give three names
// "and 2 more", from 5 - 3. Exactly three end without that phrase, and one file takes the
// singular.
TEST(DamagedFilesLine, NamesTheFirstFilesAndWhy) {
  // Builds a record with n damaged files named /p/f0, /p/f1 and so on. It is marked verified only
  // when n is 0, so the flag and the list agree.
  const auto record = [](std::size_t n, const char* why = "hash mismatch") {
    List mismatched;
    for (std::size_t i = 0; i < n; ++i) mismatched.push_back(Map{{"path", "/p/f" + std::to_string(i)}, {"why", why}});
    return Map{{"verification", Map{{"verified", n == 0}, {"mismatched", std::move(mismatched)}}}};
  };
  const std::string head = "Velkora warning: ";
  const std::string tail =
      "; the scores measured with them are not verified. scripts/benchmark places the whole workload pack (see the "
      "README).";
  const struct {
    const char* what;
    Map record;
    // No value means that nothing is to be printed. A record with no verification at all and one
    // with an empty list both end there, so a missing check gives no warning.
    std::optional<std::string> line;
  } cases[] = {
      {"no verification", Map{}, std::nullopt},
      {"nothing damaged", record(0), std::nullopt},
      {"one file", record(1), head + "1 file of the workload pack failed verification: /p/f0 (hash mismatch)" + tail},
      {"one missing", record(1, "missing"),
       head + "1 file of the workload pack failed verification: /p/f0 (missing)" + tail},
      {"three", record(3),
       head + "3 files of the workload pack failed verification: /p/f0 (hash mismatch), /p/f1 (hash mismatch), " +
           "/p/f2 (hash mismatch)" + tail},
      {"five", record(5),
       head + "5 files of the workload pack failed verification: /p/f0 (hash mismatch), /p/f1 (hash mismatch), " +
           "/p/f2 (hash mismatch) and 2 more" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(damagedFilesLine(c.record), c.line);
  }
}

}  // namespace
}  // namespace velkora::host
