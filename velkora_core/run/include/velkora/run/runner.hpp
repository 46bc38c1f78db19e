// The run driver: one whole benchmark from discovery to the finished result
// record, reported as run events on the way.
//
// runBenchmark blocks its calling thread for the whole run; BenchmarkRun runs
// it on a thread of its own. Events go to the sink on the driver's thread, in
// order; each event owns copies of its values, so a consumer may keep or move
// them across threads (EventQueue does). The stop check is polled from the
// driver's thread and, during the box stage, from its card threads: it must be
// thread-safe (StopSwitch::check is).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "velkora/definitions/events.hpp"
#include "velkora/definitions/measure_config.hpp"
#include "velkora/definitions/planner.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/formats/blocking_queue.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/measure/executor.hpp"
#include "velkora/measure/job.hpp"
#include "velkora/run/run_context.hpp"
#include "velkora/store/missing_components.hpp"

namespace velkora {

// Runs one benchmark and answers its result record.
// Throws MissingComponents before the plan event when slim-pack files the
// plan needs are missing. Every failure (Stopped thrown by a callback
// included) closes the context's executor first and then reaches the caller
// unchanged; no done event then. A stop request is no failure: the record
// comes back with "stopped": true. The executor is closed before the record
// is built, so a context serves one run.
Map runBenchmark(const RunConfig& config, const RunContext& context, const EventSink& onEvent,
                 const StopRequestedFn& stopRequested);

// The measurement configuration of attempt passIndex + 1 of a step.
MeasureConfig attemptConfig(const RunConfig& config, const Step& step, std::int64_t passIndex);

// What one attempt came to, as the scheduler keeps it.
struct MeasuredAttempt {
  std::optional<Map> stats;
  std::optional<std::string> error;
  bool stopped = false;
  std::optional<ArrayMap> rawOutput;  // the worker's raw outputs, when sent
};
MeasuredAttempt measuredAttempt(const AttemptResult& result);

// A thread-safe FIFO of events, for a consumer on another thread than the
// driver's. Each pushed event is copied into an immutable shared object.
class EventQueue {
 public:
  using EventPtr = std::shared_ptr<const EngineEvent>;
  // A sink that pushes copies into this queue; the queue must outlive it.
  EventSink sink();
  void push(const EngineEvent& event);
  // Waits up to `timeout` for the next event; none when there was none.
  std::optional<EventPtr> pop(std::chrono::milliseconds timeout);
  // The next event when one is waiting.
  std::optional<EventPtr> tryPop();

 private:
  BlockingQueue<EventPtr> events_;
};

// runBenchmark on a thread of its own. The destructor waits for the thread
// (raise the stop check first to end a run early).
class BenchmarkRun {
 public:
  BenchmarkRun(RunConfig config, RunContext context, EventSink onEvent, StopRequestedFn stopRequested);
  ~BenchmarkRun();
  BenchmarkRun(const BenchmarkRun&) = delete;
  BenchmarkRun& operator=(const BenchmarkRun&) = delete;

  // True once the driver has returned or thrown.
  bool finished() const;
  // Waits for the end and answers the record, or rethrows the driver's
  // exception (Stopped included). May be called once.
  Map wait();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace velkora
