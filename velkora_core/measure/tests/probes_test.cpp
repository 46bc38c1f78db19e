// Probes against the in-process fake engine.
#include "probes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velkora/formats/errors.hpp"
#include "velkora/test_support/fake_engine.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::FakeCounts;
using testing::FakeScript;
using testing::FakeSession;

// Runs the probes on a scripted session and checks both the figures they return and the engine
// calls they make. A FakeScript decides what the session answers, and FakeCounts records what was
// asked of it. Tests change the script after the session is built and expect the change to show,
// so script and counts must outlive the session. Expected call counts follow from the rate and the
// seconds passed in, so changing either changes the counts. ProbeTest covers single probes;
// DeepProbeTest covers the combined run, which opens more sessions through a backend.
const ArrayMap kInputs{{"x", NDArray(DType::float32, {2}, std::vector<float>{1, 2})}};

// 30 / 6 gives 5, while 1.2 / 6 = 0.2 is raised to 0.25; 1.5 lies exactly on the limit. NaN must
// also end at 0.25, which depends on how the comparison is written, since every ordering test with
// NaN is false.
TEST(ProbeBudget, SixthOfMinSecondsAtLeastAQuarter) {
  EXPECT_EQ(probeBudget(1.2), 0.25);
  EXPECT_EQ(probeBudget(30.0), 5.0);
  EXPECT_EQ(probeBudget(1.5), 0.25);
  EXPECT_EQ(probeBudget(std::nan("")), 0.25);
}

TEST(ProbeIterations, CountsAndTheirGuards) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::int64_t minimum;
    double rate, seconds;
    // Empty when no count can be given: converting an infinite or far too large product to an
    // integer would be undefined in C++. Otherwise it is rate times seconds, raised to the
    // minimum: 100 * 0.125 = 12.5 gives 12, and 10 * 0.25 = 2.5 gives 8.
    std::optional<std::int64_t> count;
  } cases[] = {
      {"concurrency at 100/s, budget 0.25", 8, 100.0, 0.25 / 2, 12},
      {"contention at 100/s", 8, 100.0, 0.25, 25},
      {"below the minimum", 8, 10.0, 0.25, 8},
      {"zero rate", 8, 0.0, 0.25, 8},
      {"negative rate", 8, -5.0, 0.25, 8},
      {"NaN rate keeps the minimum", 8, std::nan(""), 0.25, 8},
      {"infinite rate", 8, inf, 0.25, std::nullopt},
      {"beyond what an engine call carries", 8, 1e300, 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(probeIterations(c.minimum, c.rate, c.seconds), c.count);
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  FakeScript script_;
  FakeCounts counts_;
  // Declared last because members are built in declaration order and the session needs the script
  // and the counts.
  FakeSession session_{script_, counts_};
};

TEST_F(ProbeTest, RateProbeMakesAtLeastTenCalls) {
  // With a budget of zero seconds, only the lower limit on calls keeps the probe going to ten.
  const RateResult r = probeRate(session_, {kInputs, kInputs}, {}, 0.0);
  EXPECT_EQ(counts_.predicts, 10);
  EXPECT_GT(r.ips, 0.0);
  EXPECT_GE(r.medianMs, 0.0);
  int calls = 0;
  // The check first says stop on its fourth call, so the exception proves that the probe keeps
  // asking while it runs, not just at the start.
  EXPECT_THROW(probeRate(session_, {kInputs}, [&] { return ++calls > 3; }, 1.0), Stopped);
}

TEST_F(ProbeTest, ConcurrencyRunsFourStreamsOnlyFromAGainOf105) {
  // The gain is ips2 over the base rate of 100: 1.04 ends the probe after two streams, and exactly
  // 1.05 is enough for four.
  const struct {
    double ips2;
    bool fourStreams;
  } cases[] = {{104.0, false}, {105.0, true}, {300.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ips2);
    FakeCounts counts;
    FakeScript script;
    script.ips2 = c.ips2;
    script.ips4 = 400.0;
    FakeSession s(script, counts);
    const ConcurrencyResult r = concurrencyProbe(s, kInputs, 100.0, {}, 0.25);
    EXPECT_EQ(r.parallelX, c.ips2 / 100.0);
    // Remains the two-stream rate even when the four-stream run reached 400.
    EXPECT_EQ(r.parIps, c.ips2);
    ASSERT_EQ(counts.concurrencyCalls.size(), c.fourStreams ? 2u : 1u);
    EXPECT_EQ(counts.concurrencyCalls[0], (std::pair<std::int64_t, std::int64_t>(2, 12)));
    if (c.fourStreams) {
      // Streams, then iterations: 100 * 0.25 / 4 = 6.25 gives 6, so the minimum of 8 used in the
      // ProbeIterations cases does not hold for this call.
      EXPECT_EQ(counts.concurrencyCalls[1], (std::pair<std::int64_t, std::int64_t>(4, 6)));
      EXPECT_EQ(r.parallel4X, 4.0);
    } else {
      EXPECT_FALSE(r.parallel4X);
    }
  }
}

TEST_F(ProbeTest, ConcurrencyNullsWithoutRateSupportOrAnswer) {
  EXPECT_FALSE(concurrencyProbe(session_, kInputs, std::nullopt, {}, 0.25).parIps);
  EXPECT_FALSE(concurrencyProbe(session_, kInputs, 0.0, {}, 0.25).parIps);
  EXPECT_FALSE(concurrencyProbe(session_, kInputs, 100.0, {}, 0.25).parIps) << "engine answered unsupported";
  EXPECT_FALSE(concurrencyProbe(session_, kInputs, std::numeric_limits<double>::infinity(), {}, 0.25).parIps);
  // Emptied so that the last check sees only the next probe. ips2 now has an answer, so the empty
  // list shows that a session without concurrency is not even asked.
  counts_.concurrencyCalls.clear();
  script_.concurrency = false;
  script_.ips2 = 200.0;
  EXPECT_FALSE(concurrencyProbe(session_, kInputs, 100.0, {}, 0.25).parIps);
  EXPECT_TRUE(counts_.concurrencyCalls.empty());
}

TEST_F(ProbeTest, BatchDispatchCostIsNeverNegative) {
  // A rate of 1/s makes any batch faster per inference; 1e9/s makes it
  // slower (with a budget that keeps that to two batch calls).
  const BatchResult faster = batchProbe(session_, kInputs, 1.0, {}, 0.25);
  ASSERT_TRUE(faster.batchIps);
  EXPECT_EQ(counts_.batches, 1 + 2);  // one untimed call, then max(2, floor(0.25 / 16)) timed ones
  EXPECT_EQ(*faster.dispatchMs, 1000.0 / 1.0 - 1000.0 / *faster.batchIps);
  EXPECT_EQ(*faster.batchX, *faster.batchIps / 1.0);
  // At 1e9 per second a single inference takes 0.000001 ms, so the difference to the batch time
  // falls below zero and is raised to 0.0.
  const BatchResult slower = batchProbe(session_, kInputs, 1e9, {}, 1e-9);
  ASSERT_TRUE(slower.dispatchMs);
  EXPECT_EQ(*slower.dispatchMs, 0.0);

  script_.batch = false;
  const BatchResult none = batchProbe(session_, kInputs, 100.0, {}, 0.25);
  EXPECT_FALSE(none.batchX || none.batchIps || none.dispatchMs);
  EXPECT_FALSE(batchProbe(session_, kInputs, std::numeric_limits<double>::infinity(), {}, 0.25).batchIps);
}

TEST_F(ProbeTest, StopPassesThroughTheGuardedProbes) {
  // Stopped must leave each probe as an exception. Turned into unset values, as an unsupported
  // call is, a stop would look like a finished measurement.
  const StopCheck stop = [] { return true; };
  EXPECT_THROW(batchProbe(session_, kInputs, 1.0, stop, 0.25), Stopped);
  EXPECT_THROW(rateProbe(session_, kInputs, stop, 100.0, 0.25), Stopped);
  EXPECT_THROW(wakeProbe(session_, kInputs, 1.0, stop), Stopped);
}

TEST_F(ProbeTest, WakeCurveAndGate) {
  // A base far above any call: no gap reaches 1.5 times it.
  const WakeResult slow = wakeProbe(session_, kInputs, 1e6, {});
  ASSERT_TRUE(slow.wakeCurve);
  ASSERT_EQ(slow.wakeCurve->size(), 3u);
  EXPECT_EQ((*slow.wakeCurve)[0]["gap_s"].asDouble(), 0.05);
  EXPECT_EQ((*slow.wakeCurve)[2]["gap_s"].asDouble(), 0.75);
  EXPECT_EQ(slow.wakeMs, (*slow.wakeCurve)[2]["ms"].asDouble());
  // The gate is the first gap whose time reaches 1.5 times the base. The base is in milliseconds,
  // so 1e6 puts that limit at 1,500 seconds and the gate stays unset.
  EXPECT_FALSE(slow.gateS);
  EXPECT_TRUE(slow.wake2X);
  EXPECT_EQ(counts_.predicts, 3 + 3 + 3 * 2);

  // A base of a picosecond: the first gap already crosses 1.5.
  const WakeResult fast = wakeProbe(session_, kInputs, 1e-9, {});
  EXPECT_EQ(fast.gateS, 0.05);

  EXPECT_FALSE(wakeProbe(session_, kInputs, std::nullopt, {}).wakeCurve);
  EXPECT_FALSE(wakeProbe(session_, kInputs, 0.0, {}).wakeCurve);
}

TEST_F(ProbeTest, ContentionAndRateOnAnotherSession) {
  FakeCounts rivalCounts;
  FakeSession rival(script_, rivalCounts);
  // Own rate first, then the rival's: 60 / 100 = 0.6 and (60 + 30) / 100 = 0.9. The comparison is
  // exact, and adding 0.6 and 0.3 as doubles would miss 0.9.
  script_.contention = std::make_pair(60.0, 30.0);
  const ContentionResult c = contentionProbe(session_, rival, kInputs, kInputs, {}, 100.0, 0.25);
  EXPECT_EQ(counts_.contentionIterations, (std::vector<std::int64_t>{25}));
  EXPECT_EQ(c.contentionX, 0.6);
  EXPECT_EQ(c.contendedIps, 60.0);
  EXPECT_EQ(c.rivalIps, 30.0);
  EXPECT_EQ(c.heteroX, 0.9);
  EXPECT_FALSE(contentionProbe(session_, rival, kInputs, kInputs, {}, 0.0, 0.25).contentionX);
  script_.contention.reset();
  EXPECT_FALSE(contentionProbe(session_, rival, kInputs, kInputs, {}, 100.0, 0.25).contentionX);

  script_.predictSleepSeconds = 0.001;
  counts_.predicts = 0;
  const RateRatio r = rateProbe(session_, kInputs, {}, 100.0, 0.25);
  // 25 is the base rate of 100 times 0.25 seconds; three further calls come on top.
  EXPECT_EQ(counts_.predicts, 3 + 25);
  ASSERT_TRUE(r.ips);
  EXPECT_EQ(*r.ratio, *r.ips / 100.0);
  EXPECT_FALSE(rateProbe(session_, kInputs, {}, 0.0, 0.25).ips);
}

class DeepProbeTest : public ::testing::Test {
 protected:
  DeepProbeTest() {
    workload_ = testing::fakeWorkload(folder_);
    rival_ = workload_.variants[0];
    rival_.id = "fake.fp16";
  }

  // Opens the attempt's own session first, so that load heads loadedTargets and counts as the
  // first onLoad call.
  Map deep(const Variant* rival) {
    std::unique_ptr<Session> s = backend_.load(workload_.variants[0], backend_.target("npu"));
    return deepProbes(backend_, backend_.target("npu"), workload_.variants[0], *s, kInputs, kInputs, 0.5, 0.25,
                      100.0, {}, rival);
  }

  test_support::TempDir tmp_{"velkora_deep"};
  // Taken from tmp_, which therefore has to be declared before it.
  const fs::path folder_ = tmp_.path();
  Workload workload_;
  Variant rival_;
  FakeBackend backend_;
};

TEST_F(DeepProbeTest, AllThreeStepsOnAnNpuTarget) {
  backend_.script.contention = std::make_pair(50.0, 50.0);
  const Map m = deep(&rival_);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"contention_x", "contended_ips", "rival_ips", "hetero_x", "reload_s",
                                                "cache_x", "auto_x", "auto_ips"}));
  EXPECT_EQ(m.at("hetero_x").asDouble(), 1.0);
  // The attempt's session, the rival on the GPU, the reload, the automatic target.
  EXPECT_EQ(backend_.counts.loadedTargets, (std::vector<std::string>{"npu", "gpu", "npu", "auto"}));
  EXPECT_EQ(backend_.counts.closes, 3) << "every probe session is closed";
}

TEST_F(DeepProbeTest, WithoutRivalVariantOrGpuTheOtherStepsStillRun) {
  const Map noRival = deep(nullptr);
  EXPECT_FALSE(noRival.contains("contention_x"));
  EXPECT_TRUE(noRival.contains("reload_s"));
  EXPECT_TRUE(noRival.contains("auto_ips"));

  // Leaves out all[1]. Contention needs the GPU for the rival and is skipped, while the automatic
  // target does not depend on it.
  backend_.visible = {backend_.all[0], backend_.all[2]};  // no GPU target
  const Map noGpu = deep(&rival_);
  EXPECT_FALSE(noGpu.contains("contention_x"));
  EXPECT_TRUE(noGpu.contains("auto_x"));
}

TEST_F(DeepProbeTest, FailuresLeaveTheirKeysUnset) {
  int loads = 0;
  backend_.script.onLoad = [&] {
    // The first load is the session deep() opens and must succeed; each later one throws, and
    // deepProbes has to absorb that instead of passing it on.
    if (++loads > 1) throw StateError("no second session");
  };
  const Map m = deep(&rival_);
  EXPECT_TRUE(m.empty()) << "rival, reload and automatic sessions all failed to open";
}

}  // namespace
}  // namespace velkora
