// An in-process engine for harness, probe and box tests: sessions whose
// outputs echo input "x" as output "y", whose timed loop answers scripted
// latencies, and which count every call.
#pragma once

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/npy.hpp"

namespace velkora::testing {

// Scripted answers and call counts stand in for real inference. A test fills in the script, hands
// the backend to the code under test, then reads the counts. The backend owns both, and each
// session it loads keeps references to them, so a script change reaches sessions already loaded,
// counts outlive a destroyed session, and the backend must outlive its sessions. Calls are counted
// before their hooks run, so a load or timed loop that throws still shows up. The workload builder
// at the end writes files whose references equal the inputs, which is what an echoing session
// answers.
struct FakeScript {
  std::vector<double> latencies = std::vector<double>(40, 0.002);
  // Only timedLoop reads this; predict and predictBatch keep echoing, so the kept outputs disagree
  // with theirs.
  bool corruptKept = false;      // kept outputs differ from untimed ones
  bool nanOutputs = false;       // untimed outputs carry a NaN
  bool batch = true;
  bool concurrency = true;
  // `ips2` answers calls with 2 threads, `ips4` those with any other number.
  std::optional<double> ips2, ips4;  // concurrency answers; none = unsupported
  std::optional<std::pair<double, double>> contention;
  double predictSleepSeconds = 0.0;
  std::function<void()> onTimedLoop;  // may throw
  std::function<void()> onLoad;       // may throw
  std::optional<Map> placement;
};

// Counters add up over every session of one backend, while `timedSets`, `timedOptions` and `keep`
// hold just the latest timed loop's arguments.
struct FakeCounts {
  int loads = 0;
  int closes = 0;
  int predicts = 0;
  int batches = 0;
  int timedLoops = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> concurrencyCalls;  // (streams, iterations)
  std::vector<std::int64_t> contentionIterations;
  std::vector<std::string> loadedTargets;
  std::size_t timedSets = 0;
  TimedLoopOptions timedOptions;
  std::vector<std::int64_t> keep;
};

// Without an "x" the result is an empty map, which is why predict looks for "y" before it plants a
// NaN.
inline ArrayMap echo(const ArrayMap& inputs) {
  ArrayMap out;
  if (const NDArray* x = inputs.find("x")) out.set("y", x->copy());
  return out;
}

class FakeSession final : public Session {
 public:
  // Both arguments are kept by reference and must outlive the session.
  FakeSession(const FakeScript& script, FakeCounts& counts) : script_(script), counts_(counts) {}

  ArrayMap prepare(const ArrayMap& inputs) override { return inputs; }
  ArrayMap predict(const ArrayMap& inputs) override {
    ++counts_.predicts;
    if (script_.predictSleepSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(script_.predictSleepSeconds));
    ArrayMap out = echo(inputs);
    if (script_.nanOutputs && out.contains("y")) {
      NDArray y = out.at("y").copy();
      // One NaN in the first element is enough to spoil the output; an array with no elements
      // stays as it is.
      if (y.size() > 0) y.setDouble(0, std::nan(""));
      out.set("y", y);
    }
    return out;
  }
  // Echoes each set directly instead of going through predict, so neither the scripted sleep nor
  // the NaN applies and `predicts` does not move.
  std::vector<ArrayMap> predictBatch(const std::vector<ArrayMap>& sets) override {
    ++counts_.batches;
    std::vector<ArrayMap> out;
    for (const auto& s : sets) out.push_back(echo(s));
    return out;
  }
  bool supportsBatch() const override { return script_.batch; }
  bool supportsConcurrency() const override { return script_.concurrency; }
  std::string timer() const override { return "fake"; }
  TimedLoopResult timedLoop(const std::vector<ArrayMap>& sets, const std::vector<std::int64_t>& keep,
                            const TimedLoopOptions& options) override {
    ++counts_.timedLoops;
    counts_.timedSets = sets.size();
    counts_.timedOptions = options;
    counts_.keep = keep;
    // The hook runs before the stop check, so a test can raise the stop request from inside it and
    // see Stopped thrown by this same call.
    if (script_.onTimedLoop) script_.onTimedLoop();
    if (options.stop && options.stop()) throw Stopped{};
    TimedLoopResult r;
    r.latencies = script_.latencies;
    for (const std::int64_t j : keep) {
      // An index past the scripted latencies was never "run" and gets no kept entry. With the
      // default 40 latencies, 39 is kept and 40 is skipped.
      if (j >= static_cast<std::int64_t>(r.latencies.size())) continue;
      // Iterations cycle through the input sets: with 3 sets, iteration 7 echoes set 1. `sets`
      // must not be empty when `keep` names an iteration that ran.
      ArrayMap outputs = echo(sets[static_cast<std::size_t>(j) % sets.size()]);
      if (script_.corruptKept) {
        NDArray y = outputs.at("y").copy();
        auto e = y.mutableElements<float>();
        // Overwrites the echo with alternating signs, so an input of 1, 2, 3, 4 is kept as 1, -1,
        // 1, -1.
        for (std::size_t i = 0; i < e.size(); ++i) e[i] = (i % 2 == 0) ? 1.0f : -1.0f;
        outputs.set("y", y);
      }
      r.kept.emplace(j, std::move(outputs));
    }
    if (options.progress) options.progress(1.0);
    return r;
  }
  std::optional<double> concurrencyIps(const ArrayMap&, std::int64_t threads, std::int64_t iters,
                                       const StopCheck&) override {
    counts_.concurrencyCalls.emplace_back(threads, iters);
    return threads == 2 ? script_.ips2 : script_.ips4;
  }
  std::optional<std::pair<double, double>> contentionIps(Session&, const ArrayMap&, const ArrayMap&,
                                                         std::int64_t iterations, const StopCheck&) override {
    counts_.contentionIterations.push_back(iterations);
    return script_.contention;
  }
  void* handle() const override { return nullptr; }
  // Each call counts, even a repeated one, so a double close shows as more closes than loads.
  void close() override { ++counts_.closes; }

 private:
  const FakeScript& script_;
  FakeCounts& counts_;
};

// The device kind follows the role, and a role other than "npu" or "gpu" becomes "cpu". The "auto"
// option is set only when asked for, not stored as false.
inline Target fakeTarget(const std::string& key, const std::string& role, bool isAuto = false) {
  Target t;
  t.backend = "fake";
  t.key = key;
  t.role = role;
  t.name = "Fake " + key;
  t.precisions = {"fp32", "fp16"};
  t.device.kind = role == "npu" ? "npu" : role == "gpu" ? "gpu" : "cpu";
  if (isAuto) t.options.set("auto", true);
  return t;
}

// The public members are the test's controls and may be changed between calls.
class FakeBackend final : public Backend {
 public:
  FakeScript script;
  FakeCounts counts;
  std::vector<Target> all = {fakeTarget("cpu", "cpu"), fakeTarget("gpu", "gpu"), fakeTarget("npu", "npu"),
                             fakeTarget("auto", "npu", true)};
  // Copied from `all`, so it has to be declared after it. The "auto" target is left out here, yet
  // target() still finds it because it searches `all`.
  std::vector<Target> visible = {all[0], all[1], all[2]};

  std::string name() const override { return "fake"; }
  std::string format() const override { return "fake"; }
  const std::vector<Target>& allTargets() override { return all; }
  const std::vector<Target>& targets() override { return visible; }
  bool available() override { return true; }
  std::optional<std::string> reason() const override { return std::nullopt; }
  Map versions() override { return Map{{"fake", "1"}}; }
  std::unique_ptr<Session> load(const Variant&, const Target& target) override {
    ++counts.loads;
    counts.loadedTargets.push_back(target.key);
    if (script.onLoad) script.onLoad();
    return std::make_unique<FakeSession>(script, counts);
  }
  std::optional<Map> placement(Session&) override { return script.placement; }

  const Target& target(const std::string& key) const {
    for (const Target& t : all)
      if (t.key == key) return t;
    throw std::runtime_error("no fake target " + key);
  }
};

// A workload over small .npz files in `folder`: input "x" of 4 float32
// values, the reference "y" equal to it, and, with `evalSamples`, an
// evaluation set of that many samples whose reference equals its inputs.
inline Workload fakeWorkload(const std::filesystem::path& folder, int evalSamples = 0) {
  std::filesystem::create_directories(folder);
  Workload w;
  w.id = "fake";
  w.name = "Fake";
  w.outputKind = "dense";
  w.gate = Map{{"min_snr_db", 20.0}};
  w.inputsPath = folder / "inputs.npz";
  w.referencePath = folder / "reference.npz";
  const NDArray x(DType::float32, {4}, std::vector<float>{1, 2, 3, 4});
  writeNpz(w.inputsPath, ArrayMap{{"x", x}});
  writeNpz(*w.referencePath, ArrayMap{{"y", x}});
  if (evalSamples > 0) {
    std::vector<float> values;
    // Repeatable values from -5 to 5 without a random generator: the first sample is -5, 2, -2, 5
    // and the second 1, -3, 4, 0. The sequence repeats after 11 values.
    for (int i = 0; i < evalSamples * 4; ++i) values.push_back(static_cast<float>((i * 7) % 11) - 5.0f);
    const NDArray e(DType::float32, {evalSamples, 4}, values);
    EvalSpec evalSpec;
    evalSpec.inputsPath = folder / "eval_inputs.npz";
    evalSpec.referencePath = folder / "eval_ref.npz";
    evalSpec.n = evalSamples;
    writeNpz(evalSpec.inputsPath, ArrayMap{{"x", e}});
    writeNpz(evalSpec.referencePath, ArrayMap{{"y", e}});
    w.eval = evalSpec;
  }
  Variant v;
  v.id = "fake.fp32";
  v.format = "fake";
  v.precision = "fp32";
  // No file is written at this path; FakeBackend's load ignores the variant, so it does not need
  // one.
  v.path = folder / "model.fake";
  w.variants.push_back(v);
  return w;
}

}  // namespace velkora::testing
