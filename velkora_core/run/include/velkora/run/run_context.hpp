// What the engine host hands to the run driver (RunContext), and the pieces
// it is made of: the executor that serves both ordinary and box attempts, the
// clock the driver measures and sleeps by, a thread-safe stop switch, and the
// engine specifics the core cannot see through Backend.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/events.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/measure/executor.hpp"

namespace velkora {

// A shared handle on one executor object that implements both Executor and
// BoxExecutor (ProcessExecutor does; so do test fakes). Copies share the
// object. One attempt at a time per object (executor.hpp).
class RunExecutor {
 public:
  RunExecutor() = default;
  template <typename E>
    requires(std::derived_from<E, Executor> && std::derived_from<E, BoxExecutor>)
  RunExecutor(std::shared_ptr<E> executor)  // NOLINT: implicit on purpose
      : owner_(executor), run_(executor.get()), box_(executor.get()) {}

  explicit operator bool() const noexcept { return run_ != nullptr; }
  // StateError "no executor" on an empty handle.
  Executor& executor() const;
  BoxExecutor& box() const;
  // Closes the object; does nothing on an empty handle. Never throws.
  void close() const noexcept;

 private:
  std::shared_ptr<void> owner_;
  Executor* run_ = nullptr;
  BoxExecutor* box_ = nullptr;
};

// Receives the run events, in order, on the driver's thread.
using EventSink = std::function<void(const EngineEvent&)>;

// Makes a further executor over the same worker command and data folder; the
// caller owns it and closes it.
using ExecutorFactory = std::function<RunExecutor()>;

// Time as the driver sees it. The system clock is the real one; tests pass a
// fake that advances when it is asked to sleep. Must be thread-safe: the box
// stage reads wallUs from its card threads.
class RunClock {
 public:
  virtual ~RunClock() = default;
  // Monotonic seconds from an arbitrary origin.
  virtual double monotonicSeconds() = 0;
  // Blocks the calling thread for `seconds` (at least 0).
  virtual void sleepSeconds(double seconds) = 0;
  // The wall clock in microseconds since the Unix epoch (box windows).
  virtual std::int64_t wallUs() = 0;
  // The wall clock as a time point (the record's start and finish times).
  virtual std::chrono::system_clock::time_point wallNow() = 0;
};
// The process's steady and system clocks; one shared instance.
std::shared_ptr<RunClock> systemRunClock();

// A stop request that any thread may raise and any thread may poll.
// Copies share one flag.
class StopSwitch {
 public:
  StopSwitch() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void request() const noexcept { flag_->store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return flag_->load(std::memory_order_relaxed); }
  // A stop check over this switch, for runBenchmark and the executors.
  std::function<bool()> check() const {
    return [flag = flag_] { return flag->load(std::memory_order_relaxed); };
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// What the driver needs of an engine beyond Backend. The engine host fills
// these for its engine backends; an absent function means "no".
struct BackendHooks {
  // True when the engine compiles a model for the target on its first load,
  // so the run starts with one prepare attempt for each such step.
  std::function<bool(Backend&, const Target&)> compiles;
  // Hands the backend the run id it sends as the "run" session option.
  std::function<void(Backend&, const std::string& runId)> setRunId;
};

struct RunContext {
  Suite suite;
  // Candidate engines; shared with the host, used only by the driver's thread
  // during a run.
  std::vector<std::shared_ptr<Backend>> backends;
  Map system;  // system facts document
  std::string machineId;
  // Runs every attempt; the driver closes it before it builds the record,
  // and on every failure.
  RunExecutor executor;
  Value marketedSpec;              // the marketed chip figure entry, or null
  double minAttemptSpacing = 10.0;  // seconds between starts of one step's attempts
  // Further executors for the box stage's second and later cards; may be
  // empty (then the box stage is skipped with a note).
  ExecutorFactory executorFactory;
  BackendHooks hooks;
  // Null: systemRunClock().
  std::shared_ptr<RunClock> clock;
};

}  // namespace velkora
