// ProcessExecutor: the one executor of the system. It owns at most one
// measuring worker process at a time, started through the worker command (a
// launcher and its arguments, no shell), and keeps it across attempts so the
// pack and the engines are loaded once. A worker that crashed, was killed
// after a stop or past its attempt's deadline, or exited (also between
// attempts) is replaced at the next attempt; close() ends it for good.
//
// Guarantees: writing to a dead worker never raises SIGPIPE in the
// application (SIGPIPE is set to ignored on first construction when it was at
// its default); every child is reaped and never signalled after reaping; the
// worker's standard output and error are drained at all times, so a chatty
// worker never blocks; no exception escapes the executor's threads; the raw_
// files a worker leaves in the data folder's worker folder go once it is gone.
//
// Thread safety: one attempt at a time per executor (see executor.hpp);
// separate executors may run at the same time on different threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/measure_config.hpp"
#include "velkora/measure/executor.hpp"

namespace velkora {

struct ProcessExecutorOptions {
  // Longest wait for each line of output before "ready".
  std::chrono::milliseconds startTimeout{60000};
  // From the "stop" line to the forced kill (run and runBox alike).
  std::chrono::milliseconds stopGrace{15000};
  // Period of the stop check during an attempt.
  std::chrono::milliseconds pollInterval{50};
  // close(), and a crash: how long the worker may take to exit before SIGKILL.
  std::chrono::milliseconds exitWait{5000};
  // A crash: how long to wait for the end of the worker's standard error.
  std::chrono::milliseconds stderrWait{1000};
  // Longest wait for the worker to take one line on its standard input; a
  // worker that takes none for this long counts as a closed pipe.
  std::chrono::milliseconds writeTimeout{15000};
  // Every attempt has a deadline (attemptDeadline): its measuring time plus
  // this margin, and at least this margin after the worker's latest line.
  // A worker that has not answered by then (stopped, or stuck in an engine)
  // is ended as a crashed one and the attempt is a hung one.
  std::chrono::milliseconds deadlineMargin{300000};
  // No deadline is shorter.
  std::chrono::milliseconds deadlineFloor{60000};
};

// The deadline of an attempt with `cfg`, from its start: the timed loop's
// minimum time (with the probes' shares when probes run) times a factor of
// room, plus options.deadlineMargin, never below options.deadlineFloor. A
// prepare-only attempt (a compile) gets the margin alone. Time the
// application itself spends stopped (Ctrl-Z) does not count against it.
std::chrono::milliseconds attemptDeadline(const MeasureConfig& cfg, const ProcessExecutorOptions& options);

class ProcessExecutor final : public Executor, public BoxExecutor {
 public:
  // command: the worker program, then its arguments ("worker", "--workloads",
  // the pack folder, "--data", the data folder). dataDir: the data folder,
  // whose folder "worker" holds the ref_ and raw_ side files. No process is
  // started until the first attempt. ArgumentError when command is empty.
  ProcessExecutor(std::vector<std::string> command, std::filesystem::path dataDir,
                  ProcessExecutorOptions options = {});
  // Closes the executor (as close()).
  ~ProcessExecutor() override;
  ProcessExecutor(const ProcessExecutor&) = delete;
  ProcessExecutor& operator=(const ProcessExecutor&) = delete;

  AttemptResultPtr run(const Job& job, const ProgressFn& progress, const StopRequestedFn& stopRequested) override;
  AttemptResultPtr runBox(const Job& job, const BoxArmFn& arm, const StopRequestedFn& stopRequested) override;
  // Writes "quit", closes the worker's input, waits up to exitWait for it to
  // exit and kills it after that. Nothing happens without a worker.
  void close() override;

  // For a program that ends at once (a second Ctrl-C): kills every worker
  // process of every executor of this program, waits a moment for each to be
  // reaped and removes its raw_ files and this program's ref_ files. Any
  // thread; an attempt under way on another thread ends as a crash.
  static void endAllWorkers() noexcept;

  // The process id of the current worker, none when no worker is held.
  std::optional<pid_t> workerPid() const;

  // The text of a worker's end: none "worker lost"; a negative code (ended by
  // signal -code) or 129..159 naming a known signal "crashed (SIGSEGV)";
  // another signal "crashed (signal 12)"; else "worker exited with status 70".
  static std::string describeExit(std::optional<int> exitCode);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkora
