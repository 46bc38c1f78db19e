// The measurement harness against an in-process fake engine.
#include "velkora/measure/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "probes.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/test_support/fake_engine.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::fakeWorkload;

// GoogleTest builds a new fixture object for each TEST_F, so the temporary folder and the fake
// backend's counters start fresh per test. Within one test the counters add up over measure calls,
// which is why tests with case tables use a local FakeBackend or reset the counts.
class HarnessTest : public ::testing::Test {
 protected:
  // Equal minIters and maxIters fix the loop length at 40, which the expected rates and keep lists
  // rely on. The warm-up count includes the cold call, so the default of 3 means one cold call and
  // two more before the timed loop.
  MeasureConfig cfg(bool eval = false, std::int64_t warmup = 3) {
    MeasureConfig c;
    c.minSeconds = 1.2;
    c.minIters = 40;
    c.maxIters = 40;
    c.warmupIters = warmup;
    c.eval = eval;
    c.rotateK = 8;
    return c;
  }

  // Measures the first variant on the fixture's shared backend_, so a test can script the backend
  // beforehand and read its counters afterwards.
  MeasureResult run(const Workload& w, const MeasureConfig& c, const std::string& target = "cpu",
                    MeasureOptions options = {}) {
    return measure(backend_, backend_.target(target), w, w.variants[0], c, options);
  }

  test_support::TempDir tmp_{"velkora_harness"};
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path folder_ = tmp_.path();
  FakeBackend backend_;
};

TEST_F(HarnessTest, StatsKeysInOrderWithWorkFigures) {
  Workload w = fakeWorkload(folder_);
  // Round inputs keep the derived figures easy to check. At 500 calls/s, 2e9 flops give 1 tops, 16
  // tokens give 8000 tokens/s and 4,000,000 bytes give 2 gbps.
  w.flops = 2e9;
  w.tokensPerInference = 16;
  w.variants[0].bytes = 4'000'000;
  const MeasureResult r = run(w, cfg());
  const Map& s = r.stats;
  std::vector<std::string> expected = {
      "iterations", "avg_ms", "std_ms", "median_ms", "p95_ms", "p99_ms", "best_ms", "ips", "sustain_pct",
      "lat_hist", "hist_lo", "hist_hi", "timeline_ms", "burst_ms", "drift", "load_s", "cold_ms", "placement",
      "timer", "py_ips", "gflops", "tops", "tokens_per_s", "weight_mb", "gbps", "intensity", "fidelity_db",
      "fidelity_top1", "fidelity_cos", "fidelity_task", "eval", "gate_pass", "gate_pass_strict", "gate_margin",
      "timed_check"};
  // The probe keys are taken from probeKeys(), so a new probe needs no edit here, but its place
  // between timed_check and the phase times is still checked.
  for (const char* k : probeKeys()) expected.push_back(k);
  for (const char* k : {"warmup_s", "loop_s", "check_s", "eval_s", "placement_s", "probe_s", "attempt_s"})
    expected.push_back(k);
  // Compares the sequence and not just the set, so moving a key fails the test as surely as
  // dropping one.
  EXPECT_EQ(s.keys(), expected);

  // The comparisons below are exact, so the expected values are written as the same kind of double
  // expression and not as rounded decimals.
  const double ips = 1.0 / 0.002;  // 40 calls of exactly 2 ms
  EXPECT_EQ(s.at("ips").asDouble(), ips);
  // Billions of operations per inference, not per second: 2e9 / 1e9 = 2. The rate only enters in
  // tops.
  EXPECT_EQ(s.at("gflops").asDouble(), 2.0);
  EXPECT_EQ(s.at("tops").asDouble(), 2e9 * ips / 1e12);
  EXPECT_EQ(s.at("tokens_per_s").asDouble(), 16 * ips);
  EXPECT_EQ(s.at("weight_mb").asDouble(), 4.0);
  EXPECT_EQ(s.at("gbps").asDouble(), 4e6 * ips / 1e9);
  // Operations per weight byte: 2e9 / 4e6 = 500. That it equals the call rate here is a
  // coincidence of the inputs.
  EXPECT_EQ(s.at("intensity").asDouble(), 500.0);
  EXPECT_EQ(s.at("timer").asString(), "fake");
  EXPECT_TRUE(s.at("placement").isNull()) << "no placement query when eval is false";
  // The echo outputs equal the reference.
  EXPECT_EQ(s.at("fidelity_cos").asDouble(), 1.0);
  EXPECT_TRUE(s.at("gate_pass").isNull()) << "the quick gate runs only when eval is true";
  EXPECT_FALSE(r.rawOutput);
  EXPECT_EQ(backend_.counts.closes, 1);
}

// A timed loop during which the process was continued is discarded and run again, up to three
// loops in all. The third result is kept even if it was disturbed too, so a machine that keeps
// stopping the process cannot hold the harness forever.
TEST_F(HarnessTest, AProcessStoppedDuringTheTimedPartTakesItAgain) {
  const Workload w = fakeWorkload(folder_);
  const std::vector<double> fast(40, 0.002);
  // A stop of the process (and its SIGCONT) during a timed loop: its calls
  // took all the stopped time.
  const std::vector<double> stopped(40, 0.4);
  struct Case {
    const char* what;
    int stoppedLoops;  // loops during which the process was stopped
    int loops;
    double ips;
  };
  const Case cases[] = {
      {"never stopped", 0, 1, 500.0},
      {"stopped once", 1, 2, 500.0},
      {"stopped every time: the third stands", 5, 3, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share backend_, so its counters must be cleared for the absolute counts below to
    // hold.
    backend_.counts = {};
    int loop = 0;
    // The hook sets the latencies for the loop about to be reported. With stoppedLoops = 1, the
    // first loop signals a continue and yields 0.4 s calls, the second yields 2 ms calls, and the
    // result is 500 ips. With 5, all three loops are slow and 1 / 0.4 = 2.5 stands.
    backend_.script.onTimedLoop = [&] {
      const bool stop = loop++ < c.stoppedLoops;
      if (stop) noteProcessContinued();
      backend_.script.latencies = stop ? stopped : fast;
    };
    const MeasureResult r = run(w, cfg(false, 3));
    EXPECT_EQ(backend_.counts.timedLoops, c.loops);
    // The cold call once, the warm-up (2 calls) with every loop.
    EXPECT_EQ(backend_.counts.predicts, 1 + 2 * c.loops);
    EXPECT_EQ(r.stats.at("ips").asDouble(), c.ips);
    EXPECT_EQ(backend_.counts.closes, 1);
  }
  // The hook captures locals of this test by reference while backend_ outlives them, so it is
  // removed before they go out of scope.
  backend_.script.onTimedLoop = nullptr;
}

// Zero flops count as unknown: the work figures become null, not 0. A byte count is set so that a
// null intensity can only come from the flops, while gbps, which needs no flops, stays a number.
TEST_F(HarnessTest, MissingOrZeroFlopsGiveNullWorkFigures) {
  for (std::optional<double> flops : {std::optional<double>(), std::optional<double>(0.0)}) {
    SCOPED_TRACE(flops ? "zero" : "missing");
    Workload w = fakeWorkload(folder_);
    w.flops = flops;
    w.variants[0].bytes = 100;
    const Map s = run(w, cfg()).stats;
    EXPECT_TRUE(s.at("gflops").isNull());
    EXPECT_TRUE(s.at("tops").isNull());
    EXPECT_TRUE(s.at("intensity").isNull());
    EXPECT_TRUE(s.at("ips").isDouble());
    EXPECT_TRUE(s.at("gbps").isDouble());
  }
}

// Preparing loads and closes the session but makes neither the cold call nor a timed loop. The
// result then has just two keys, not the full list padded with nulls.
TEST_F(HarnessTest, PrepareOnlyMakesNoCall) {
  MeasureConfig c = cfg();
  c.prepareOnly = true;
  const Map s = run(fakeWorkload(folder_), c).stats;
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"load_s", "prepared"}));
  EXPECT_TRUE(s.at("prepared").asBool());
  EXPECT_EQ(backend_.counts.predicts, 0);
  EXPECT_EQ(backend_.counts.timedLoops, 0);
  EXPECT_EQ(backend_.counts.closes, 1);
}

// The cold call happens even for a warm-up of zero or less, so 0 and 1 both give one harness call.
// The engine gets the configured count with negatives raised to 0: -2 becomes 0, while 3 stays 3.
TEST_F(HarnessTest, WarmupCallsAndTheEngineWarmupCount) {
  const struct {
    std::int64_t warmup;
    int harnessCalls;  // the cold call included
    std::int64_t engineWarmup;
  } cases[] = {{-2, 1, 0}, {0, 1, 0}, {1, 1, 1}, {3, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warmup);
    FakeBackend b;
    const Workload w = fakeWorkload(folder_);
    measure(b, b.target("cpu"), w, w.variants[0], cfg(false, c.warmup));
    EXPECT_EQ(b.counts.predicts, c.harnessCalls);
    EXPECT_EQ(b.counts.timedOptions.warmupIters, c.engineWarmup);
    // The same list is expected for all four warm-up counts, so the choice of kept outputs must
    // not depend on the warm-up.
    EXPECT_EQ(b.counts.keep, (std::vector<std::int64_t>{8, 17, 26, 29}));
  }
}

// With eval on but no evaluation samples, there is one input set to rotate and nothing to
// cross-check. The timed check is null, its phase times are exactly 0 and not null, and the gate
// falls back to the cold call.
TEST_F(HarnessTest, WithoutEvalSetTheRotationIsTheInputs) {
  backend_.script.placement = Map{{"accel_pct", 50.0}};
  const MeasureResult r = run(fakeWorkload(folder_), cfg(true));
  EXPECT_EQ(backend_.counts.timedSets, 1u);
  EXPECT_TRUE(r.stats.at("timed_check").isNull());
  EXPECT_EQ(r.stats.at("check_s").asDouble(), 0.0);
  EXPECT_EQ(r.stats.at("eval_s").asDouble(), 0.0);
  EXPECT_EQ(r.stats.at("gate_pass"), Value(true)) << "quick gate of the cold call's fidelity";
  EXPECT_EQ(r.stats.at("placement"), Value(Map{{"accel_pct", 50.0}}));
  ASSERT_TRUE(r.rawOutput);
  EXPECT_TRUE(r.rawOutput->contains("y"));
}

// The rotation is the smaller of rotateK and the sample count: min(2, 3) = 2, min(8, 1) = 1. The
// untimed pass covers all samples with eval on, but just the rotation with eval off. A rotation of
// one gives no timed check, so corrupted kept outputs go unnoticed there and the gate passes.
TEST_F(HarnessTest, EvaluationPassAndTimedCheck) {
  const struct {
    const char* what;
    bool eval;
    bool corrupt;
    std::int64_t rotateK;
    int evalSamples;
    std::size_t rotation;
    int passCalls;
    Value timedCheck;
    // With eval off a passing check leaves the gate null, since accuracy was not judged, but a
    // failing check still forces it to false.
    Value gatePass;
  } cases[] = {
      {"eval on, outputs agree", true, false, 2, 3, 2, 3, Value(true), Value(true)},
      {"eval on, kept outputs differ", true, true, 2, 3, 2, 3, Value(false), Value(false)},
      {"eval off covers the rotation only", false, false, 2, 3, 2, 2, Value(true), Value()},
      {"eval off, kept outputs differ", false, true, 2, 3, 2, 2, Value(false), Value(false)},
      {"rotate_k 1: one entry, no timed check", true, true, 1, 3, 1, 3, Value(), Value(true)},
      {"one sample: no timed check", true, true, 8, 1, 1, 1, Value(), Value(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBackend b;
    b.script.corruptKept = c.corrupt;
    const Workload w = fakeWorkload(folder_ / std::to_string(c.evalSamples), c.evalSamples);
    // A warm-up of 1 leaves the cold call as the sole predict before the pass, so the first case
    // counts 1 + 3 = 4 calls.
    MeasureConfig config = cfg(c.eval, 1);
    config.rotateK = c.rotateK;
    const Map s = measure(b, b.target("cpu"), w, w.variants[0], config).stats;
    EXPECT_EQ(b.counts.timedSets, c.rotation);
    EXPECT_EQ(b.counts.predicts, 1 + c.passCalls);  // the cold call, then the pass
    EXPECT_EQ(s.at("timed_check"), c.timedCheck);
    EXPECT_EQ(s.at("gate_pass"), c.gatePass);
    EXPECT_EQ(s.at("eval").isMap(), c.eval);
    EXPECT_EQ(s.at("gate_margin").isNull(), !c.eval);
  }
}

// Covers both routes to a verdict: zero samples uses the cold call's quick gate, three samples the
// evaluation pass.
TEST_F(HarnessTest, NonFiniteOutputsFailTheGate) {
  // A NaN output makes the fidelity metrics null; the gate must still fail
  // rather than read as "nothing to judge".
  for (const int evalSamples : {0, 3}) {
    SCOPED_TRACE(evalSamples == 0 ? "quick gate of the cold call" : "evaluation pass");
    FakeBackend b;
    b.script.nanOutputs = true;
    const Workload w = evalSamples == 0 ? fakeWorkload(folder_ / "nan0")
                                        : fakeWorkload(folder_ / "nan3", evalSamples);
    const Map s = measure(b, b.target("cpu"), w, w.variants[0], cfg(true, 1)).stats;
    EXPECT_EQ(s.at("gate_pass"), Value(false));
    // The control run uses the same workload and config with finite outputs and must pass, which
    // shows that the NaNs caused the failure above.
    FakeBackend clean;
    const Map ok = measure(clean, clean.target("cpu"), w, w.variants[0], cfg(true, 1)).stats;
    EXPECT_EQ(ok.at("gate_pass"), Value(true));
  }
}

// The partial callback lets a caller keep the timing results if the later evaluation is lost. It
// must therefore fire after the timed loop and before the pass, when the cold call is the one
// predict made so far.
TEST_F(HarnessTest, PartialStatsComeBeforeTheEvaluationPass) {
  FakeBackend b;
  const Workload w = fakeWorkload(folder_ / "p", 3);
  std::optional<Map> partial;
  int predictsAtPartial = -1;
  MeasureOptions options;
  options.partial = [&](const Map& s) {
    // Copies the map, because the reference is only known to be valid during the callback.
    partial = s;
    predictsAtPartial = b.counts.predicts;
  };
  const Map s = measure(b, b.target("cpu"), w, w.variants[0], cfg(true, 1), options).stats;
  ASSERT_TRUE(partial);
  EXPECT_EQ(predictsAtPartial, 1);
  // The partial map ends at timed_check, without probe keys or phase times. The eval key is
  // already there but null, and ips must match the final value.
  EXPECT_EQ(partial->keys().back(), "timed_check");
  EXPECT_EQ(partial->at("ips"), s.at("ips"));
  EXPECT_TRUE(partial->at("eval").isNull());
}

TEST_F(HarnessTest, StopDuringWarmupClosesTheSessionAndThrows) {
  MeasureOptions options;
  // Becomes true after the cold call and one warm-up call, well short of the ten configured, so
  // exactly two predicts show that the check is polled between warm-up calls.
  options.stopCheck = [this] { return backend_.counts.predicts >= 2; };
  // A stop leaves measure as an exception, unlike the engine failures in the next test, which are
  // returned as an error map. The session has to be closed on this path as well.
  EXPECT_THROW(run(fakeWorkload(folder_), cfg(false, 10), "cpu", options), Stopped);
  EXPECT_EQ(backend_.counts.predicts, 2);
  EXPECT_EQ(backend_.counts.timedLoops, 0);
  EXPECT_EQ(backend_.counts.closes, 1);
}

// Failures inside measure come back as a result whose text is the error type, a colon and the
// message. Directories are cut from paths in the message, leaving the file name.
TEST_F(HarnessTest, FailuresBecomeTheErrorMapWithScrubbedPaths) {
  const struct {
    const char* what;
    std::function<void(FakeBackend&)> script;
    const char* error;
    int closes;  // a session that never opened is not closed
  } cases[] = {
      {"timed loop fails",
       [](FakeBackend& b) { b.script.onTimedLoop = [] { throw NativeBackendError("loop failed in /Users/al/m/x.bin"); }; },
       "NativeBackendError: loop failed in x.bin", 1},
      {"no latencies", [](FakeBackend& b) { b.script.latencies.clear(); },
       "StateError: Bad state: no latencies to summarise: the timed loop returned none", 1},
      {"load fails", [](FakeBackend& b) { b.script.onLoad = [] { throw StateError("cannot open"); }; },
       "StateError: Bad state: cannot open", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBackend b;
    c.script(b);
    const Workload w = fakeWorkload(folder_);
    const MeasureResult r = measure(b, b.target("cpu"), w, w.variants[0], cfg());
    // Comparing the whole map also proves that no half-finished stats are returned beside the
    // error.
    EXPECT_EQ(r.stats, (Map{{"error", c.error}}));
    EXPECT_EQ(b.counts.closes, c.closes);
  }
}

// The deep level adds nothing on a GPU target: both levels must give the rate probe and the
// two-stream figure, leave the listed deep keys null and load the model once.
TEST_F(HarnessTest, StandardAndDeepProbesOnAGpuTargetAreTheSame) {
  for (const char* level : {"standard", "deep"}) {
    SCOPED_TRACE(level);
    FakeBackend b;
    b.script.ips2 = 1.0;  // far below the rate: no 4-stream run
    b.script.batch = false;
    MeasureConfig c = cfg();
    c.probes = level;
    const Workload w = fakeWorkload(folder_);
    const Map s = measure(b, b.target("gpu"), w, w.variants[0], c).stats;
    ASSERT_TRUE(s.contains("probe_ips"));
    EXPECT_GT(s.at("probe_ips").asDouble(), 0.0);
    EXPECT_TRUE(s.at("parallel_x").isDouble());
    EXPECT_TRUE(s.at("parallel4_x").isNull());
    // One concurrency call is the two-stream run. Its scripted rate of 1.0 against about 500 for a
    // single stream rules out the four-stream run, hence the null parallel4_x.
    EXPECT_EQ(b.counts.concurrencyCalls.size(), 1u);
    for (const char* k :
         {"batch_x", "batch_ips", "dispatch_ms", "wake_ms", "wake_curve", "gate_s", "reload_s", "auto_x"})
      EXPECT_TRUE(s.at(k).isNull()) << k;
    EXPECT_EQ(b.counts.loads, 1) << "no deep probes on a GPU target";
  }
}

TEST_F(HarnessTest, MathModeMismatchFailsBothGates) {
  Workload w = fakeWorkload(folder_ / "peak", 3);
  w.kind = "peak";
  // The strict limit of 20 dB lies far below the roughly 60 dB measured, so a strict failure can
  // only come from the math mode.
  w.gateStrict = Map{{"min_snr_db", 20.0}};
  // An evaluation reference 0.1 % away from the outputs: about 60 dB.
  const ArrayMap evalInputs = readNpz(w.eval->inputsPath);
  const NDArray x = evalInputs.at("x");
  std::vector<double> scaled = x.toFloat64List();
  // The fake engine echoes its input, so the error is 0.001x against a reference of 1.001x: 20 *
  // log10(1001) is about 60.01 dB. The reference is stored as float64 so that rounding does not
  // blur this small offset.
  for (double& v : scaled) v *= 1.001;
  writeNpz(w.eval->referencePath, ArrayMap{{"y", NDArray::fromDoubles(DType::float64, x.shape(), scaled)}});
  Target cuda = testing::fakeTarget("cuda:0", "gpu");
  cuda.backend = "onnxruntime";
  const struct {
    const char* precision;
    std::optional<std::string> mode;
  } cases[] = {{"fp32", "ran as TF32"}, {"fp16", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision);
    FakeBackend b;
    // Changes the precision on a copy, so both cases share the same files and the same SNR, and
    // the label alone decides the outcome.
    Variant v = w.variants[0];
    v.precision = c.precision;
    const Map s = measure(b, cuda, w, v, cfg(true, 1)).stats;
    const double snr = s.at("eval")["snr_db"].asDouble();
    EXPECT_GT(snr, 59.0);
    EXPECT_LT(snr, 61.0);
    if (c.mode) {
      EXPECT_EQ(s.at("math_mode").asString(), *c.mode);
      EXPECT_EQ(s.at("gate_pass"), Value(false));
      EXPECT_EQ(s.at("gate_pass_strict"), Value(false));
      // The key follows the gate keys it overrides.
      const auto keys = s.keys();
      EXPECT_EQ(*(std::find(keys.begin(), keys.end(), "timed_check") + 1), "math_mode");
    } else {
      // Without a mismatch the key is absent, not null, unlike most optional stats.
      EXPECT_FALSE(s.contains("math_mode"));
      EXPECT_EQ(s.at("gate_pass"), Value(true));
      EXPECT_EQ(s.at("gate_pass_strict"), Value(true));
    }
  }
}

TEST_F(HarnessTest, ProbesNoneLeavesEveryProbeKeyNull) {
  MeasureConfig c = cfg();
  c.probes = "none";
  const Map s = run(fakeWorkload(folder_), c).stats;
  EXPECT_FALSE(s.contains("probe_ips"));
  // With probes off the probe keys stay in the result as nulls, so readers find the same columns,
  // whereas probe_ips is left out entirely.
  for (const char* k : probeKeys()) EXPECT_TRUE(s.at(k).isNull()) << k;
}

// The SNR tells which arithmetic really ran, as TF32 keeps fewer mantissa bits than FP32 and so
// lands lower. The label is contradicted when fp32 scores 60 dB or tf32 scores 69 dB. Without an
// SNR there is no verdict.
TEST(CudaMathMismatch, OnlyPeakWorkloadsOnCudaTargets) {
  Workload peak;
  peak.kind = "peak";
  Workload net;
  Target cuda;
  cuda.backend = "onnxruntime";
  cuda.key = "cuda:0";
  // Differs from the CUDA target in its key alone, so the cpu case shows that the key, not the
  // backend, enables the check.
  Target cpu = cuda;
  cpu.key = "cpu";
  Variant fp32;
  fp32.precision = "fp32";
  Variant tf32;
  tf32.precision = "tf32";
  const struct {
    const char* what;
    const Workload* w;
    const Target* t;
    const Variant* v;
    std::optional<double> snr;
    std::optional<std::string> mode;
  } cases[] = {
      {"fp32 at 60 dB", &peak, &cuda, &fp32, 60.0, "ran as TF32"},
      {"fp32 at 69 dB", &peak, &cuda, &fp32, 69.0, std::nullopt},
      {"tf32 at 69 dB", &peak, &cuda, &tf32, 69.0, "ran as FP32"},
      {"tf32 at 50 dB", &peak, &cuda, &tf32, 50.0, std::nullopt},
      {"no snr", &peak, &cuda, &fp32, std::nullopt, std::nullopt},
      {"network workload", &net, &cuda, &fp32, 60.0, std::nullopt},
      {"cpu target", &peak, &cpu, &fp32, 60.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cudaMathMismatch(*c.t, *c.w, *c.v, c.snr), c.mode);
  }
}

// The cosine compares direction only, so outputs scaled by 2 still count as the same. Names,
// element counts or types that cannot be compared are skipped, and a pair with nothing left to
// compare is the same. A zero vector has no direction, so it matches another zero vector but not a
// nonzero one.
TEST(SameOutput, CosineOnFloatOutputsOnly) {
  auto f32 = [](std::vector<float> v) { return NDArray(DType::float32, {static_cast<std::int64_t>(v.size())}, v); };
  auto i32 = [](std::vector<std::int32_t> v) { return NDArray(DType::int32, {static_cast<std::int64_t>(v.size())}, v); };
  // NaN is let through here: 0 times a NaN norm is NaN, which misses the zero-norm case, and the
  // NaN cosine does not count as a difference. Failing non-finite outputs is the gate's job, as
  // NonFiniteOutputsFailTheGate checks.
  const float nan = std::nanf("");
  const struct {
    const char* what;
    ArrayMap kept;
    ArrayMap untimed;
    bool same;
  } cases[] = {
      {"equal", {{"y", f32({1, 2, 3})}}, {{"y", f32({1, 2, 3})}}, true},
      {"scaled: cosine 1", {{"y", f32({1, 2, 3})}}, {{"y", f32({2, 4, 6})}}, true},
      {"opposite", {{"y", f32({1, 2, 3})}}, {{"y", f32({-1, -2, -3})}}, false},
      {"zeros equal", {{"y", f32({0, 0})}}, {{"y", f32({0, 0})}}, true},
      {"zero against nonzero", {{"y", f32({0, 0})}}, {{"y", f32({0, 1})}}, false},
      {"NaN cosine passes", {{"y", f32({nan, 1})}}, {{"y", f32({1, 1})}}, true},
      {"a NaN norm makes the product NaN, not zero: passes", {{"y", f32({0, 0})}}, {{"y", f32({0, nan})}}, true},
      {"missing name skipped", {{"y", f32({1, 0})}}, {{"z", f32({0, 1})}}, true},
      {"other counts skipped", {{"y", f32({1, 0})}}, {{"y", f32({0, 1, 0})}}, true},
      {"integer outputs skipped", {{"y", i32({1, 0})}}, {{"y", i32({0, 1})}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sameOutput(c.kept, c.untimed), c.same);
  }
}

}  // namespace
}  // namespace velkora
