// Fakes for the run driver's tests: an engine with fixed targets, a clock
// that only moves when the code under test sleeps or an attempt "takes time",
// a scripted executor, and a small pack laid out in a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/measure/executor.hpp"
#include "velkora/measure/job.hpp"
#include "velkora/run/run_context.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::testing {

class FakeBackend : public Backend {
 public:
  FakeBackend(std::string name, std::string format, std::vector<Target> targets)
      : name_(std::move(name)), format_(std::move(format)), targets_(std::move(targets)) {}
  std::string name() const override { return name_; }
  std::string format() const override { return format_; }
  const std::vector<Target>& allTargets() override { return targets_; }
  const std::vector<Target>& targets() override { return targets_; }
  bool available() override { return true; }
  std::optional<std::string> reason() const override { return std::nullopt; }
  Map versions() override {
    if (versionsFail) throw StateError("no versions");
    return Map{{"engine", name_ + " 1.0"}};
  }
  std::unique_ptr<Session> load(const Variant&, const Target&) override { throw UnsupportedError("fake"); }
  std::optional<Map> placement(Session&) override { return std::nullopt; }

  bool versionsFail = false;
  std::string runId;

 private:
  std::string name_, format_;
  std::vector<Target> targets_;
};

inline Target makeTarget(const std::string& backend, const std::string& key, const std::string& role,
                         std::vector<std::string> precisions, TargetDevice device = {}) {
  Target t;
  t.backend = backend;
  t.key = key;
  t.role = role;
  t.name = backend + " " + key;
  t.precisions = std::move(precisions);
  t.device = device.kind.empty() ? TargetDevice{role, "", role + "0"} : std::move(device);
  return t;
}

// Starts at 0 s; moves only through sleepSeconds and advance. Thread-safe.
class FakeClock final : public RunClock {
 public:
  double monotonicSeconds() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleepSeconds(double seconds) override {
    std::lock_guard lock(mutex_);
    sleeps.push_back(seconds);
    if (seconds > 0) now_ += seconds;
  }
  std::int64_t wallUs() override {
    std::lock_guard lock(mutex_);
    return kEpochUs + static_cast<std::int64_t>(now_ * 1e6);
  }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(wallUs()));
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }

  static constexpr std::int64_t kEpochUs = 1'767'225'600'000'000;  // 2026-01-01
  std::vector<double> sleeps;

 private:
  std::mutex mutex_;
  double now_ = 0.0;
};

// Good stats of one attempt: countable ips and tops, passing gates, full
// accelerator residency and phase times that fit in a 1 s attempt.
inline Map goodStats(double ips, std::optional<double> tops = std::nullopt) {
  Map s{{"iterations", std::int64_t{100}},
        {"median_ms", 1000.0 / ips},
        {"ips", ips},
        {"load_s", 0.1},
        {"warmup_s", 0.1},
        {"loop_s", 0.5},
        {"timed_check", true},
        {"gate_pass", true},
        {"gate_pass_strict", true},
        {"placement", Map{{"accel_pct", 100.0}}}};
  if (tops) s.set("tops", *tops);
  return s;
}

// One recorded call of the fake executor.
struct JobCall {
  Job job;
  double startedAt;  // fake clock seconds
  bool box = false;
};

// Answers each job through `script`; every attempt takes `attemptSeconds` of
// fake time. Records every job. Implements both executor interfaces, as the
// process executor does.
class FakeExecutor final : public Executor, public BoxExecutor {
 public:
  using Script = std::function<AttemptResultPtr(const Job&, int call)>;
  using BoxScript = std::function<AttemptResultPtr(const Job&, const BoxArmFn&, const StopRequestedFn&)>;

  FakeExecutor(std::shared_ptr<FakeClock> clock, Script script) : clock_(std::move(clock)), script_(std::move(script)) {}

  AttemptResultPtr run(const Job& job, const ProgressFn& progress, const StopRequestedFn& stop) override {
    int call;
    {
      std::lock_guard lock(mutex_);
      call = static_cast<int>(calls.size());
      calls.push_back(JobCall{job, clock_->monotonicSeconds(), false});
    }
    if (progress) progress(0.5);
    if (beforeAnswer) beforeAnswer(job, call);
    clock_->advance(attemptSeconds);
    if (stop && stop()) return AttemptStopped::instance();
    return script_(job, call);
  }
  AttemptResultPtr runBox(const Job& job, const BoxArmFn& arm, const StopRequestedFn& stop) override {
    {
      std::lock_guard lock(mutex_);
      calls.push_back(JobCall{job, clock_->monotonicSeconds(), true});
    }
    if (!boxScript) throw StateError("no box script");
    return boxScript(job, arm, stop);
  }
  void close() override { closed.fetch_add(1); }

  double attemptSeconds = 1.0;
  std::function<void(const Job&, int)> beforeAnswer;
  BoxScript boxScript;
  std::vector<JobCall> calls;
  std::atomic<int> closed{0};

 private:
  std::shared_ptr<FakeClock> clock_;
  Script script_;
  std::mutex mutex_;
};

inline AttemptResultPtr done(Map stats) { return std::make_shared<AttemptDone>(std::move(stats)); }
inline AttemptResultPtr crashed(std::string message) { return std::make_shared<AttemptCrashed>(std::move(message)); }

// A temporary folder removed with the object.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("velkora-driver") {}
  std::filesystem::path touch(const std::string& name, const std::string& text = "x") const { return write(name, text); }
};

// A workload with one variant per (format, precision), its files created in
// `dir` unless `present` is false.
inline Workload makeWorkload(const TempDir& dir, const std::string& id, const std::string& kind,
                             const std::vector<std::pair<std::string, std::string>>& variants, bool present = true) {
  Workload w;
  w.id = id;
  w.name = id;
  w.kind = kind;
  w.scored = kind != "peak";
  w.inputsPath = present ? dir.touch(id + "/inputs.npz") : dir.path() / id / "inputs.npz";
  if (kind == "peak") w.flops = 1e9;
  for (const auto& [format, precision] : variants) {
    Variant v;
    v.format = format;
    v.precision = precision;
    v.id = id + "." + format + "." + precision;
    v.path = present ? dir.touch(id + "/" + v.id + ".bin") : dir.path() / id / (v.id + ".bin");
    w.variants.push_back(std::move(v));
  }
  return w;
}

}  // namespace velkora::testing
