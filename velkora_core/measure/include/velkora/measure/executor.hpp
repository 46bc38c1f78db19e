// How the run driver and the box stage get a measurement attempt done: an
// executor carries one Job to a measuring worker and answers what came of it.
//
// Callers run one attempt at a time on one executor (run, runBox and close are
// never overlapped on the same object). Callbacks are called on the caller's
// thread, from inside run or runBox; an exception a callback throws (Stopped
// included) propagates out of run or runBox unchanged, after the attempt's
// reference file is deleted, and the caller then closes the executor.
#pragma once

#include <functional>
#include <future>

#include "velkora/measure/box_measure.hpp"
#include "velkora/measure/job.hpp"

namespace velkora {

// Receives the share of the timed loop done so far, 0 to 1.
using ProgressFn = std::function<void(double fraction)>;
// True once the user has asked to stop the run. Polled every 50 ms during an
// attempt; may be called any number of times.
using StopRequestedFn = std::function<bool()>;
// Called when the card is warm ("armed"). The future completes with the
// shared measuring window once every card of the attempt has armed or given
// up; the executor keeps polling the stop check while it waits.
using BoxArmFn = std::function<std::shared_future<BoxWindow>()>;

class Executor {
 public:
  virtual ~Executor() = default;
  // One measurement attempt: AttemptDone, AttemptStopped, AttemptError,
  // AttemptCrashed or AttemptCrashedAfterPartial. Failures of the executor
  // itself (the program cannot be started, the reference file cannot be
  // written) and of the callbacks are thrown.
  virtual AttemptResultPtr run(const Job& job, const ProgressFn& progress, const StopRequestedFn& stopRequested) = 0;
  // Ends the worker, if any. Never throws.
  virtual void close() = 0;
};

class BoxExecutor {
 public:
  virtual ~BoxExecutor() = default;
  // One card of a box attempt: AttemptDone (stats: the box measurement),
  // AttemptStopped, AttemptError or AttemptCrashed. The job carries no
  // reference outputs. Throws as Executor::run does.
  virtual AttemptResultPtr runBox(const Job& job, const BoxArmFn& arm, const StopRequestedFn& stopRequested) = 0;
  virtual void close() = 0;
};

}  // namespace velkora
