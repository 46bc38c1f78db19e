/*
 * Tests the benchmark driver by running it whole over fakes and comparing what it returns and
 * reports with what the fakes were told to do. A test fills a Rig with backends, workloads and
 * scripted outcomes, then calls run(). The driver sends jobs to the fake executor, which asks
 * answer() for each result, while record() sorts the driver's events into lists. Assertions then
 * read three sources: the returned record, the event lists and the executor's call log. Time comes
 * from the shared fake clock, so start times and idle seconds are exact figures. Scripts and
 * settings must be in place before run().
 */
#include "velkora/run/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/python.hpp"
#include "velkora/test_support/run_fakes.hpp"

namespace velkora {
namespace {

using namespace velkora::testing;

// One run of the driver over fakes: a pack in a temporary folder, fake
// engines, the scripted executor and the fake clock. Events are kept in order.
class Rig {
 public:
  // The executor's script captures this, so a Rig must stay at one address: a copy or move would
  // leave the executor answering through the old object. The clock already exists here because its
  // member initializer runs before this body.
  Rig() {
    executor = std::make_shared<FakeExecutor>(clock, [this](const Job& job, int call) { return answer(job, call); });
    context.executor = executor;
    context.clock = clock;
    context.machineId = "machine-1";
    context.system = Map{{"os", "macOS"}, {"os_version", "26.1"}, {"cpu", "Test CPU"}};
    config.measure = config.measure.copyWith({.minSeconds = 1.0});
  }

  // The backend is shared with the context, so flags set on the returned pointer, such as
  // versionsFail, reach the driver.
  std::shared_ptr<FakeBackend> addBackend(const std::string& name, const std::string& format,
                                          std::vector<Target> targets) {
    auto b = std::make_shared<FakeBackend>(name, format, std::move(targets));
    context.backends.push_back(b);
    return b;
  }
  // The returned reference points into the suite's own container. Finish editing the workload
  // before adding another, as growth may move the elements.
  Workload& addWorkload(const std::string& id, const std::string& kind,
                        const std::vector<std::pair<std::string, std::string>>& variants) {
    context.suite.workloads.push_back(makeWorkload(dir, id, kind, variants));
    return context.suite.workloads.back();
  }

  // Outcomes per variant id, one per attempt; a number is the ips (and tops)
  // of good stats, a text a crash with that message.
  std::map<std::string, std::vector<Value>> outcomes;
  // When set, it answers every job, prepare jobs included, and outcomes is ignored.
  std::function<AttemptResultPtr(const Job&, int)> override_;

  AttemptResultPtr answer(const Job& job, int call) {
    if (override_) return override_(job, call);
    // A variant without a script gets an empty list here, which below means good stats at 100.
    std::vector<Value>& list = outcomes[job.variantId];
    // Zero-based index of this attempt. It relies on the executor logging a call before it asks
    // for the answer: on the first pass attempt the count is 1, so n is 0. A prepare job can
    // arrive while the count is 0 and n is -1, so it must return before the list is indexed.
    int n = attemptsOf(job.variantId) - 1;
    if (job.cfg.prepareOnly) return done(Map{{"prepared", true}});
    // Past its end the list repeats its last value, so {1000.0} answers 1000 for every attempt and
    // a lone crash text would crash each repeat too.
    Value v = n < static_cast<int>(list.size()) ? list[n] : (list.empty() ? Value(100.0) : list.back());
    if (v.isString()) return crashed(v.asString());
    return done(goodStats(v.asDouble(), v.asDouble()));
  }

  // Attempts of the passes (prepare attempts not counted) sent so far.
  int attemptsOf(const std::string& variantId) const {
    return static_cast<int>(std::count_if(executor->calls.begin(), executor->calls.end(), [&](const JobCall& c) {
      return c.job.variantId == variantId && !c.job.cfg.prepareOnly;
    }));
  }
  // Start times in fake clock seconds, in the order sent, again without prepare jobs.
  std::vector<double> startsOf(const std::string& variantId) const {
    std::vector<double> out;
    for (const JobCall& c : executor->calls)
      if (c.job.variantId == variantId && !c.job.cfg.prepareOnly) out.push_back(c.startedAt);
    return out;
  }

  // Runs the driver to its end on the calling thread. An unset stopWhen means no stop is
  // requested. Events are appended to those of an earlier run on the same rig, so a test that runs
  // twice must clear the lists it counts.
  Map run() {
    return runBenchmark(config, context, [this](const EngineEvent& e) { record(e); },
                        stopWhen ? stopWhen : StopRequestedFn([] { return false; }));
  }

  // Every event adds its type to types, but only matching kinds reach the other lists, so an index
  // into types does not fit them. Callbacks run unsynchronised on these vectors.
  void record(const EngineEvent& e) {
    types.push_back(e.type());
    if (auto* p = dynamic_cast<const EntryEvent*>(&e)) entries.push_back(p->entry());
    if (auto* p = dynamic_cast<const ProgressEvent*>(&e)) progress.push_back(p->fraction());
    if (auto* p = dynamic_cast<const LogEvent*>(&e)) logs.push_back(p->message());
    if (auto* p = dynamic_cast<const StepEvent*>(&e)) steps.push_back(p->step());
    if (auto* p = dynamic_cast<const PlanEvent*>(&e)) planned = p->steps();
  }

  // Entry events of a variant, in order.
  std::vector<Value> entriesOf(const std::string& variantId) const {
    std::vector<Value> out;
    for (const Map& e : entries)
      if (e.at("variant_id").asString() == variantId) out.push_back(e);
    return out;
  }
  // Points into the given record, which must outlive the result. It returns the first entry of the
  // variant, or nullptr if there is none, so a variant run on several targets needs another
  // lookup.
  static const Value* recordEntry(const Map& record, const std::string& variantId) {
    for (const Value& e : record.at("entries").asList())
      if (e["variant_id"].asString() == variantId) return &e;
    return nullptr;
  }

  // Declared first and so destroyed last: the workloads in context were made from this folder.
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeExecutor> executor;
  RunContext context;
  RunConfig config;
  StopRequestedFn stopWhen;

  std::vector<std::string> types;
  std::vector<Map> entries;
  std::vector<double> progress;
  std::vector<std::string> logs;
  std::vector<Map> steps;
  List planned;
};

// Each test starts with a new Rig as its base. Tests that loop over cases build a local Rig per
// case, so scripts, calls and events of one case cannot leak into the next.
class RunnerTest : public ::testing::Test, public Rig {};

// Takes both fp16 and int8, so a workload with both variants yields two competing steps on one
// engine.
const Target kCpu = makeTarget("coreml", "cpu", "cpu", {"fp16", "int8"});

TEST_F(RunnerTest, AttemptsOfOneStepStartTenSecondsApartAndTheWaitIsIdleTime) {
  addBackend("coreml", "coreml", {kCpu});
  addWorkload("net", "network", {{"coreml", "fp16"}});
  config.repeats = 3;  // network 3/3: no early settling
  Map rec = run();

  // The ten seconds run from start to start, not from end to start. Each attempt takes 1 s of a
  // gap, so the two gaps leave 2 x 9 = 18 s idle, the figure checked below.
  EXPECT_EQ(startsOf("net.coreml.fp16"), (std::vector<double>{0.0, 10.0, 20.0}));
  // Waits are slept in slices of at most a quarter second, which lets the driver look for a stop
  // request during a long gap.
  for (double s : clock->sleeps) EXPECT_LE(s, 0.25);
  EXPECT_DOUBLE_EQ(rec.at("timing")["by_phase"]["idle_s"].asDouble(), 18.0);
  // Attempt 1 runs the eval set; repeats are shorter and skip it.
  ASSERT_EQ(executor->calls.size(), 3u);
  EXPECT_TRUE(executor->calls[0].job.cfg.eval);
  EXPECT_EQ(executor->calls[0].job.cfg.minSeconds, config.networkSeconds);
  EXPECT_FALSE(executor->calls[1].job.cfg.eval);
  EXPECT_EQ(executor->calls[1].job.cfg.probes, "none");
  // Attempts 1 and 2 go out provisional, attempt 3 is final.
  std::vector<Value> live = entriesOf("net.coreml.fp16");
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0]["provisional"], Value(true));
  EXPECT_EQ(live[1]["attempt"], Value(2));
  EXPECT_EQ(live[1]["attempts_planned"], Value(3));
  // A final entry leaves the key out instead of setting it to false, so readers must test for its
  // presence.
  EXPECT_FALSE(live[2].contains("provisional"));
  EXPECT_EQ(live[2]["stats"]["attempts"].asList().size(), 3u);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // The driver closes the executor it was handed, and does so exactly once.
  EXPECT_EQ(executor->closed.load(), 1);
}

// The comparison is strict. With the group's best at 100, a peak step at 89 is under 90 and is
// dropped after one attempt, while one at exactly 90 is repeated. Networks use 85 in the same way,
// so 84.9 is dropped and 85 stays.
TEST_F(RunnerTest, SettleRuleAfterPassOneDropsStepsFarBehindTheirGroupsBest) {
  struct Case {
    const char* name;
    const char* kind;
    double figure;  // of the int8 variant; fp16 is the group's best at 100
    const char* reason;  // nullptr: repeated
  } cases[] = {
      {"peak at 89 %", "peak", 89.0, "not repeated: attempt 1 was under 90% of this engine's best peak configuration"},
      {"peak at exactly 90 %", "peak", 90.0, nullptr},
      {"network at 84.9 %", "network", 84.9,
       "not repeated: attempt 1 was under 85% of this network's best variant on this engine"},
      {"network at exactly 85 %", "network", 85.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig fresh;
    fresh.addBackend("coreml", "coreml", {kCpu});
    std::string id = std::string(c.kind) == "peak" ? "peak_a" : "net";
    fresh.addWorkload(id, c.kind, {{"coreml", "fp16"}, {"coreml", "int8"}});
    fresh.config.repeats = 2;  // peak 3/3, network 2/2
    fresh.outcomes[id + ".coreml.fp16"] = {100.0, 100.0, 100.0};
    fresh.outcomes[id + ".coreml.int8"] = {c.figure, c.figure, c.figure};
    Map rec = fresh.run();
    // A peak step gets three attempts even though repeats is 2, while a network step follows the
    // setting.
    int planned = std::string(c.kind) == "peak" ? 3 : 2;
    EXPECT_EQ(fresh.attemptsOf(id + ".coreml.fp16"), planned);
    const Value* entry = recordEntry(rec, id + ".coreml.int8");
    ASSERT_NE(entry, nullptr);
    if (c.reason) {
      EXPECT_EQ(fresh.attemptsOf(id + ".coreml.int8"), 1);
      EXPECT_EQ((*entry)["single_attempt"], Value(c.reason));
      auto live = fresh.entriesOf(id + ".coreml.int8");
      // The reason must also reach event listeners through the last live entry, not just the
      // finished record.
      EXPECT_EQ(live.back()["single_attempt"], Value(c.reason));
    } else {
      EXPECT_EQ(fresh.attemptsOf(id + ".coreml.int8"), planned);
      EXPECT_FALSE(entry->contains("single_attempt"));
    }
    // Work is accounted whichever way the step went.
    EXPECT_DOUBLE_EQ(fresh.progress.back(), 1.0);
  }
}

// In one shared group peak_big would stop after a single attempt, as 100 is only 10% of 1000 and
// the limit is 90%. Three attempts show that it was compared with its own tier alone.
TEST_F(RunnerTest, PeakStepsOfTheLargeTierCompeteOnlyAmongThemselves) {
  Target dgpu = makeTarget("coreml", "gpu", "gpu", {"fp16"}, TargetDevice{"dgpu", "Card", "pci-10de-1"});
  addBackend("coreml", "coreml", {dgpu});
  addWorkload("peak_a", "peak", {{"coreml", "fp16"}});
  addWorkload("peak_big", "peak", {{"coreml", "fp16"}}).tier = "large";
  config.repeats = 2;
  config.peak = true;
  outcomes["peak_a.coreml.fp16"] = {1000.0};
  outcomes["peak_big.coreml.fp16"] = {100.0};  // far below peak_a, but alone in its group
  run();
  EXPECT_EQ(attemptsOf("peak_big.coreml.fp16"), 3);
}

// Settling needs at least three good attempts that agree. 100, 101 and 100.5 are close enough to
// stop at three of five, 120 beside 100 is not, and a crash forces all five even when the other
// figures are equal.
TEST_F(RunnerTest, EarlySettlingAndCrashedRepeats) {
  struct Case {
    const char* name;
    std::vector<Value> outcomes;
    int attempts;
    List crashedAttempts;
  } cases[] = {
      {"three agreeing attempts settle after attempt 3", {100.0, 101.0, 100.5}, 3, {}},
      {"a crash at attempt 2 rules out settling", {100.0, "crashed (SIGSEGV)", 100.0, 100.0, 100.0}, 5,
       {Map{{"attempt", 2}, {"why", "crashed (SIGSEGV)"}}}},
      {"disagreeing attempts run all repeats", {100.0, 120.0, 100.0, 100.0, 100.0}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig fresh;
    fresh.addBackend("coreml", "coreml", {kCpu});
    fresh.addWorkload("net", "network", {{"coreml", "fp16"}});
    fresh.config.repeats = 5;  // network 5/3
    fresh.outcomes["net.coreml.fp16"] = c.outcomes;
    Map rec = fresh.run();
    EXPECT_EQ(fresh.attemptsOf("net.coreml.fp16"), c.attempts);
    const Value* entry = recordEntry(rec, "net.coreml.fp16");
    ASSERT_NE(entry, nullptr);
    // Without a crash the key is absent, not an empty list.
    if (c.crashedAttempts.empty()) {
      EXPECT_FALSE(entry->contains("crashed_attempts"));
    } else {
      EXPECT_EQ((*entry)["crashed_attempts"], Value(c.crashedAttempts));
    }
    // The final live entry goes out right after the last attempt made.
    auto live = fresh.entriesOf("net.coreml.fp16");
    EXPECT_FALSE(live.back().contains("provisional"));
    // Attempts that settling made needless are credited as done, so progress ends at 1 after three
    // of five as well.
    EXPECT_DOUBLE_EQ(fresh.progress.back(), 1.0);
  }
}

// A crash in attempt 1 ends the step at once, unlike a crash in a later attempt, which is only
// noted beside the good ones. The entry then has null stats and carries the error text.
TEST_F(RunnerTest, FailedFirstAttemptEndsTheStepWithItsError) {
  addBackend("coreml", "coreml", {kCpu});
  addWorkload("net", "network", {{"coreml", "fp16"}, {"coreml", "int8"}});
  config.repeats = 3;
  outcomes["net.coreml.int8"] = {"worker exited with status 70"};
  Map rec = run();
  EXPECT_EQ(attemptsOf("net.coreml.int8"), 1);
  const Value* entry = recordEntry(rec, "net.coreml.int8");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["stats"], Value());
  EXPECT_EQ((*entry)["error"], Value("worker exited with status 70"));
  // Its unrun repeats are never counted as done.
  EXPECT_LT(progress.back(), 1.0);
}

TEST_F(RunnerTest, KnownCrashIsSkippedWithoutAJob) {
  Target gpu = makeTarget("coreml", "gpu", "gpu", {"int8"});
  addBackend("coreml", "coreml", {gpu});
  Workload& w = addWorkload("granite_125m", "network", {{"coreml", "int8"}});
  w.variants[0].weights = "int8";
  w.variants[0].recipe = "linear_symmetric";
  config.repeats = 3;
  for (bool include : {false, true}) {
    SCOPED_TRACE(include ? "known crashes included" : "known crashes skipped");
    // Both rounds share one rig, so the lists that are counted must be emptied. The progress list
    // keeps growing, which does no harm because only its last value is read.
    executor->calls.clear();
    entries.clear();
    config.includeKnownCrashes = include;
    Map rec = run();
    const Value* entry = recordEntry(rec, "granite_125m.coreml.int8");
    ASSERT_NE(entry, nullptr);
    if (include) {
      EXPECT_GT(attemptsOf("granite_125m.coreml.int8"), 0);
      EXPECT_FALSE(entry->contains("skipped"));
    } else {
      EXPECT_EQ(executor->calls.size(), 0u);
      EXPECT_TRUE((*entry)["skipped"].asString().starts_with("known Core ML GPU abort"));
      // A skip is kept apart from a failure: it has its own text and no error. It still sends one
      // entry event and counts as finished work.
      EXPECT_FALSE(entry->contains("error"));
      EXPECT_EQ(entries.size(), 1u);
      EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    }
  }
}

// The driver runs pass 1 over all steps before pass 2, so outputs captured from the CPU in pass 1
// serve every net job of pass 2, the CPU's own included. A workload with a reference path in the
// pack gets no captured one.
TEST_F(RunnerTest, FirstCpuOutputsBecomeTheReferenceOfLaterJobs) {
  Target gpu = makeTarget("mlx", "gpu", "gpu", {"fp16"});
  addBackend("mlx", "mlx", {gpu});
  addBackend("coreml", "coreml", {kCpu});
  addWorkload("net", "network", {{"mlx", "fp16"}, {"coreml", "fp16"}});
  Workload& pinned = addWorkload("pinned", "network", {{"mlx", "fp16"}, {"coreml", "fp16"}});
  pinned.referencePath = dir.touch("pinned/reference.npz");
  config.repeats = 2;
  ArrayMap outputs{{"out", NDArray(DType::float32, Shape{1}, std::vector<float>{1.5f})}};
  override_ = [&](const Job& job, int) -> AttemptResultPtr {
    // Only the CPU target returns output arrays, so a reference in a later job can only have come
    // from it.
    if (job.target == "coreml:cpu") return std::make_shared<AttemptDone>(goodStats(100), outputs);
    return done(goodStats(100));
  };
  run();
  std::vector<std::string> seen;
  for (const JobCall& c : executor->calls)
    seen.push_back(c.job.workload + "@" + c.job.target + (c.job.reference ? " ref" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "net@mlx:gpu", "net@coreml:cpu",  // before the CPU attempt: nothing to compare with
                      "pinned@mlx:gpu", "pinned@coreml:cpu",
                      "net@mlx:gpu ref", "net@coreml:cpu ref",
                      "pinned@mlx:gpu", "pinned@coreml:cpu",  // the pack has its reference
                  }) );
}

TEST_F(RunnerTest, StopDuringSpacingKeepsWhatWasMeasured) {
  addBackend("coreml", "coreml", {kCpu});
  addWorkload("net", "network", {{"coreml", "fp16"}});
  config.repeats = 3;
  // Becomes true once the clock has slept at all, which first happens in the wait after attempt 1.
  // That attempt is complete by then and must survive in the record.
  stopWhen = [this] { return !clock->sleeps.empty(); };
  Map rec = run();
  EXPECT_EQ(attemptsOf("net.coreml.fp16"), 1);
  EXPECT_EQ(rec.at("stopped"), Value(true));
  // On a stopped run scores is present but null, whereas box is missing altogether.
  EXPECT_EQ(rec.at("scores"), Value());
  EXPECT_FALSE(rec.contains("box"));
  const Value* entry = recordEntry(rec, "net.coreml.fp16");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["stats"]["attempts"].asList().size(), 1u);
  List reasons = rec.at("not_comparable_because").asList();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), Value("stopped")), reasons.end());
  // A requested stop is a normal end: the run returns a record and sends done, unlike the
  // exceptions tested further down.
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(executor->closed.load(), 1);
}

TEST_F(RunnerTest, StopDuringPrepareRunsNoPass) {
  addBackend("coreml", "coreml", {kCpu});
  addWorkload("net", "network", {{"coreml", "fp16"}, {"coreml", "int8"}});
  // Reporting that every target compiles gives both variants a prepare job ahead of pass 1.
  context.hooks.compiles = [](Backend&, const Target&) { return true; };
  StopSwitch stop;
  // The stop arrives while the first prepare job is being answered. That job finishes, the second
  // is not sent, and no pass attempt follows, so the record has no entries.
  executor->beforeAnswer = [&](const Job&, int) { stop.request(); };
  stopWhen = stop.check();
  Map rec = run();
  ASSERT_EQ(executor->calls.size(), 1u);
  EXPECT_TRUE(executor->calls[0].job.cfg.prepareOnly);
  EXPECT_EQ(rec.at("entries"), Value(List{}));
  EXPECT_EQ(rec.at("stopped"), Value(true));
  // Time spent preparing is kept although nothing was measured.
  EXPECT_TRUE(rec.at("timing")["by_phase"].contains("prepare_s"));
  EXPECT_EQ(logs.front(), "preparing engines: compiling 2 variants once before pass 1");
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps[0]["phase"], Value("prepare"));
  EXPECT_TRUE(steps[0]["label"].asString().starts_with("Preparing engines \xC2\xB7 "));
}

// An exception raised while a job is answered must reach the caller with its type and text intact.
// The executor is still closed once, and no done event is sent, so listeners cannot take the
// failure for a finished run.
TEST_F(RunnerTest, FailuresCloseTheExecutorAndPassUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  } cases[] = {
      {"state error", [] { throw StateError("reference file cannot be written"); }},
      {"stopped from a callback", [] { throw Stopped{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig fresh;
    fresh.addBackend("coreml", "coreml", {kCpu});
    fresh.addWorkload("net", "network", {{"coreml", "fp16"}});
    fresh.config.repeats = 3;
    fresh.override_ = [&](const Job&, int call) -> AttemptResultPtr {
      if (call == 1) c.fail();
      return done(goodStats(100));
    };
    // Without this flag a run that swallowed the exception would pass, since neither catch block
    // would be entered.
    bool threw = false;
    try {
      fresh.run();
    } catch (const StateError& e) {
      threw = true;
      // StateError itself puts "Bad state: " before the message, so the driver must add nothing
      // more.
      EXPECT_STREQ(e.what(), "Bad state: reference file cannot be written");
    } catch (const Stopped&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(fresh.executor->closed.load(), 1);
    EXPECT_EQ(std::find(fresh.types.begin(), fresh.types.end(), "done"), fresh.types.end());
  }
}

TEST_F(RunnerTest, MissingDownloadsAreRefusedBeforeThePlanEvent) {
  addBackend("coreml", "coreml", {kCpu});
  // Two workloads whose variants were never downloaded: each has its own model
  // and inputs file (4 distinct paths), and both name the same reference.
  for (const char* id : {"a", "b"}) {
    Workload w = makeWorkload(dir, id, "network", {{"coreml", "fp16"}}, false);
    w.variants[0].availability = true;
    // Only names a path. Calling touch() here would create the file and it would no longer be
    // missing.
    w.referencePath = dir.path() / "shared_reference.npz";
    context.suite.workloads.push_back(std::move(w));
  }
  try {
    run();
    // Not fatal, so the checks after the try block still run and show how far the run got.
    ADD_FAILURE() << "no refusal";
  } catch (const MissingComponents& e) {
    // The shared reference counts once: 2 x 2 own files + 1 = 5. The message names three of them
    // and sums up the rest, 5 - 3 = 2, as "and 2 more".
    EXPECT_EQ(e.count(), 5);
    EXPECT_EQ(e.files().size(), 5u);
    EXPECT_EQ(std::string(e.what()).rfind("5 files this run needs have not been downloaded: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(", and 2 more. scripts/benchmark places the whole workload pack"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(executor->calls.empty());
  EXPECT_EQ(std::find(types.begin(), types.end(), "plan"), types.end());
}

// A backend without any workload gives an empty plan. That is not an error: the run logs one line,
// sends neither step nor progress events, and still fills in the verification part.
TEST_F(RunnerTest, EmptyPlanStillVerifiesAndReturnsARecord) {
  addBackend("coreml", "coreml", {kCpu});
  Map rec = run();
  EXPECT_EQ(types, (std::vector<std::string>{"plan", "log", "done"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"nothing to run: no workload variant matches any target"}));
  EXPECT_EQ(rec.at("entries"), Value(List{}));
  EXPECT_TRUE(rec.at("verification").isMap());
  EXPECT_TRUE(executor->calls.empty());
}

TEST_F(RunnerTest, RecordScoresAndRoundTripsAsJson) {
  auto coreml = addBackend("coreml", "coreml", {kCpu});
  auto broken = addBackend("mlx", "mlx", {makeTarget("mlx", "cpu", "cpu", {"fp16"})});
  broken->versionsFail = true;
  addWorkload("peak_a", "peak", {{"coreml", "fp16"}});
  addWorkload("net", "network", {{"coreml", "fp16"}, {"mlx", "fp16"}});
  std::vector<std::string> runIds;
  context.hooks.setRunId = [&](Backend& b, const std::string& id) { runIds.push_back(b.name() + " " + id); };
  config.repeats = 2;
  Map rec = run();

  // Each backend is told the run id once, including the one whose versions cannot be read.
  EXPECT_EQ(runIds.size(), 2u);
  // Failing to read versions leaves an empty map for that engine and does not end the run; its
  // entry is still among the three below.
  EXPECT_EQ(rec.at("runtimes")["mlx"], Value(Map{}));
  EXPECT_EQ(rec.at("runtimes")["coreml"]["engine"], Value("coreml 1.0"));
  ASSERT_TRUE(rec.at("scores").isMap());
  EXPECT_TRUE(rec.at("scores")["velkora"].isMap());
  EXPECT_FALSE(rec.at("scores").contains("box"));  // no cards to box
  EXPECT_EQ(rec.at("entries").asList().size(), 3u);
  std::vector<std::string> keys = rec.keys();
  // The order of keys is part of the record's format, so the last five are compared as a sequence.
  std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"timing", "verification", "pack_verified", "comparable",
                                            "not_comparable_because"}));
  EXPECT_EQ(rec.at("timing")["by_engine"]["coreml:cpu"]["attempts"], Value(5));  // 3 peak + 2 network
  EXPECT_EQ(types.back(), "done");

  std::string text = toJson(rec);
  // Parsing and writing again must give the same text, which fails if key order or the form of any
  // number changes on the way.
  EXPECT_EQ(pyJsonDumps(parseJson(text), PyJsonOptions{.indent = 1}), text);
  // And Python itself reads the record and writes it back byte for byte.
  EXPECT_TRUE(test_support::pythonRewritesJsonUnchanged(dir.touch("record.json", text)));
}

TEST_F(RunnerTest, LocalOnlyTargetsMakeTheRecordIncomparable) {
  addBackend("onnxruntime", "onnx",
             {makeTarget("onnxruntime", "trt-rtx-gpu", "gpu", {"fp16"}), makeTarget("onnxruntime", "cpu", "cpu", {"fp16"})});
  addWorkload("net", "network", {{"onnx", "fp16"}});
  config.repeats = 1;
  Map rec = run();
  // The mark is set per target: the CPU target of the same engine is not listed.
  EXPECT_EQ(rec.at("local_only"), Value(List{"onnxruntime:trt-rtx-gpu"}));
  EXPECT_EQ(rec.at("comparable"), Value(false));
  List reasons = rec.at("not_comparable_because").asList();
  // Other reasons may come before it, so only the last one is checked.
  EXPECT_EQ(reasons.back(), Value("includes local-only results (TensorRT for RTX)"));
  EXPECT_TRUE(rec.contains("shared_scores"));
  EXPECT_TRUE(rec.contains("shared_comparable"));
}

TEST_F(RunnerTest, BoxStageRunsOnlyForFullPeakBenchmarks) {
  struct Case {
    const char* name;
    bool quick;
    std::string mode;
    bool boxed;
  } cases[] = {
      {"full benchmark", false, "benchmark", true},
      {"quick run", true, "benchmark", false},
      {"diagnostics", false, "diagnostics", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<Target> cards;
    for (int i = 0; i < 2; ++i)
      cards.push_back(makeTarget("cuda", "gpu" + std::to_string(i), "gpu", {"fp16"},
                                 TargetDevice{"dgpu", "NVIDIA GeForce RTX 4090", "pci-10de-x#" + std::to_string(i)}));
    rig.addBackend("cuda", "cuda", cards);
    rig.addWorkload("peak_a", "peak", {{"cuda", "fp16"}});
    rig.config.repeats = 1;
    rig.config.quick = c.quick;
    rig.config.mode = c.mode;
    // Plays one card in the box stage. It arms, then waits for the stage to release it, for at
    // most five seconds of real time, not fake clock time. A card left waiting becomes an error
    // result instead of hanging the test.
    auto measure = [](const Job&, const BoxArmFn& arm, const StopRequestedFn&) -> AttemptResultPtr {
      if (arm().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return std::make_shared<AttemptError>("never released");
      return done(Map{{"tops", 95.0}, {"gate_pass", true}});
    };
    rig.executor->boxScript = measure;
    std::vector<std::shared_ptr<FakeExecutor>> further;
    // The first card uses the rig's own executor and the factory supplies the others, so two cards
    // need one call. Keeping the pointers in further lets the test check that they were closed.
    rig.context.executorFactory = [&] {
      further.push_back(std::make_shared<FakeExecutor>(rig.clock, [](const Job&, int) { return done(Map{}); }));
      further.back()->boxScript = measure;
      return RunExecutor(further.back());
    };
    Map rec = rig.run();
    EXPECT_EQ(rec.contains("box"), c.boxed);
    EXPECT_EQ(rec.at("scores")["box"].isMap(), c.boxed);
    if (!c.boxed) continue;
    // The box score adds up the cards: 95 + 95 = 190.
    EXPECT_EQ(rec.at("scores")["box"]["gpu"]["tops"], Value(190.0));
    EXPECT_EQ(rec.at("box")["gpu"].asMap().keys(), (std::vector<std::string>{"cards", "attempts"}));
    std::vector<std::string> keys = rec.keys();
    EXPECT_EQ(*(std::find(keys.begin(), keys.end(), "box") + 1), "timing");
    ASSERT_EQ(further.size(), 1u);
    // Executors made for the stage are closed by the stage.
    EXPECT_EQ(further[0]->closed.load(), 1);
    EXPECT_EQ(rig.executor->closed.load(), 1);  // by the driver, after the stage
  }
}

// The whole record as text, against records the driver wrote before its
// layout moved into one function: every key in its place, byte for byte. The
// record's own id and the temporary folder are masked.
class RecordGolden : public ::testing::Test {
 protected:
  static std::string text(const Map& record, const Rig& rig) {
    // Works on a copy, so the caller's record keeps its real id and time.
    Map masked = record;
    masked.set("id", "<id>");
    masked.set("created", "<created>");  // local time of the fake clock: the time zone's
    std::string out = toJson(masked);
    const std::string folder = rig.dir.path().string();
    // The search resumes at the spot just replaced and runs until no path is left, so several
    // paths in one record are all masked.
    for (std::size_t at = out.find(folder); at != std::string::npos; at = out.find(folder, at))
      out.replace(at, folder.size(), "<dir>");
    return out;
  }
  static void expectGolden(const std::string& actual, const std::string& name) {
    const std::filesystem::path file =
        std::filesystem::path(VELKORA_TEST_SOURCE_DIR) / "velkora_core/run/tests/golden" / name;
    const std::string expected = test_support::readFile(file);
    // An empty golden file fails on its own, apart from the comparison.
    EXPECT_FALSE(expected.empty()) << file;
    // Compared as a plain condition so that a failure prints the whole new text instead of a long
    // diff.
    EXPECT_TRUE(actual == expected) << file << " differs; the record now reads:\n" << actual;
  }

  // A full peak benchmark over two boxed cards, a local-only target and an
  // engine whose versions cannot be read.
  static void fullRun(Rig& rig) {
    std::vector<Target> cards;
    for (int i = 0; i < 2; ++i)
      cards.push_back(makeTarget("cuda", "gpu" + std::to_string(i), "gpu", {"fp16"},
                                 TargetDevice{"dgpu", "NVIDIA GeForce RTX 4090", "pci-10de-x#" + std::to_string(i)}));
    rig.addBackend("cuda", "cuda", cards)->versionsFail = true;
    rig.addBackend("onnxruntime", "onnx", {makeTarget("onnxruntime", "trt-rtx-gpu", "gpu", {"fp16"})});
    rig.addWorkload("peak_a", "peak", {{"cuda", "fp16"}});
    rig.addWorkload("net", "network", {{"cuda", "fp16"}, {"onnx", "fp16"}});
    rig.config.repeats = 2;
    auto measure = [](const Job&, const BoxArmFn& arm, const StopRequestedFn&) -> AttemptResultPtr {
      if (arm().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::make_shared<AttemptError>("never released");
      return done(Map{{"tops", 95.0}, {"gate_pass", true}});
    };
    rig.executor->boxScript = measure;
    // The script is captured by value because fullRun() returns before the driver uses the
    // factory. The rig is captured by reference and must outlive the run.
    rig.context.executorFactory = [&rig, measure] {
      auto further = std::make_shared<FakeExecutor>(rig.clock, [](const Job&, int) { return done(Map{}); });
      further->boxScript = measure;
      return RunExecutor(further);
    };
  }
};

TEST_F(RecordGolden, FullBenchmarkWithBoxAndLocalOnlyTargets) {
  Rig rig;
  fullRun(rig);
  const Map record = rig.run();
  // Checks that the scenario still produces both optional parts, since a golden text without them
  // would cover less.
  ASSERT_TRUE(record.contains("box"));
  ASSERT_TRUE(record.contains("local_only"));
  expectGolden(text(record, rig), "full_record.json");
}

TEST_F(RecordGolden, StoppedRun) {
  Rig rig;
  fullRun(rig);
  // Stops by the number of jobs sent, so the run ends at the same point each time and the text can
  // be compared byte for byte.
  rig.stopWhen = [&rig] { return rig.executor->calls.size() >= 3; };
  const Map record = rig.run();
  ASSERT_EQ(record.at("stopped"), Value(true));
  expectGolden(text(record, rig), "stopped_record.json");
}

// The driver runs on another thread here and hands its events to a queue, in place of the direct
// callback that Rig uses. The test drains the queue only after wait() has returned, so every
// event, done included, must be queued by then.
TEST(RunnerEvents, BackgroundRunDeliversEventsInOrderAcrossThreads) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  auto executor = std::make_shared<FakeExecutor>(clock, [](const Job&, int) { return done(goodStats(100)); });
  RunContext context;
  context.clock = clock;
  context.executor = executor;
  context.backends.push_back(std::make_shared<FakeBackend>("coreml", "coreml", std::vector<Target>{kCpu}));
  context.suite.workloads.push_back(makeWorkload(dir, "net", "network", {{"coreml", "fp16"}}));
  RunConfig config;
  config.repeats = 1;
  EventQueue queue;
  // The switch is a temporary that nothing can trip, so the run goes to its end. The check taken
  // from it has to keep working after the switch is gone.
  BenchmarkRun run(config, std::move(context), queue.sink(), StopSwitch().check());
  Map record = run.wait();
  std::vector<std::string> types;
  while (auto e = queue.tryPop()) types.push_back((*e)->type());
  // With one attempt the step sends a single entry, already final, and its progress is reported
  // before that entry.
  EXPECT_EQ(types, (std::vector<std::string>{"plan", "step", "progress", "progress", "entry", "done"}));
  EXPECT_EQ(record.at("entries").asList().size(), 1u);
}

}  // namespace
}  // namespace velkora
