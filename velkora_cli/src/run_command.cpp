// `velkora-cli run`: the driver on a thread of its own, this thread showing
// its events and watching for Ctrl-C, SIGTERM and SIGHUP.
//
// Ctrl-C at a terminal (and a hang-up) signals the whole foreground process
// group, worker programs included. SIGINT, SIGTERM and SIGHUP are therefore
// ignored (a disposition that worker programs inherit through exec, so none
// dies of a signal meant for the run) and blocked in every thread; this
// thread collects them with sigtimedwait. A blocked signal stays pending on
// Linux even while ignored. The first one raises the run's stop switch: the
// driver stops between attempts and the executor sends the worker its stop
// line and kills it after the grace. A second one ends the process at once,
// after killing its workers and removing their scratch files.
#include "velkora/cli/run_command.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "velkora/cli/run_progress.hpp"
#include "velkora/cli/run_sharing.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/host/app_env.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/host/run_session.hpp"
#include "velkora/measure/executor_process.hpp"
#include "velkora/run/runner.hpp"

namespace velkora::cli {

namespace fs = std::filesystem;
using host::AppEnv;
using host::benchmarkRunConfig;
using host::historyLines;
using host::kNoMeasurementMessage;
using host::LocalEngineHost;
using host::makeAppEnv;
using host::RecordOutcome;
using host::recordOutcome;

namespace {

constexpr const char* kExitStatusHelp =
    "\nExit status:\n"
    "  0    the run finished and its record was saved (a run history that could not be\n"
    "       updated is told on standard error)\n"
    "  1    the run failed, or no measurement succeeded; nothing was saved\n"
    "  130  the run was stopped (Ctrl-C, SIGTERM or SIGHUP); nothing was saved\n"
    "  other  the command line was not understood\n"
    "\nCtrl-C (or SIGTERM, SIGHUP) stops the run after the attempt under way; a second one ends at once.\n";

// The signals that stop the run: Ctrl-C, a kill, a closed terminal.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The outcome of the run thread: the record or the exception it threw.
struct RunOutcome {
  std::atomic<bool> finished{false};
  std::optional<Map> record;
  std::exception_ptr error;
};

// A line on standard error. Its text can carry a worker's or a record's
// text, so its control characters are shown as "?" as on standard output;
// every other character is left as it is.
void printLineToError(const std::string& text) { std::fprintf(stderr, "%s\n", Display{}.show(text).c_str()); }

void printError(const std::string& text) { printLineToError("velkora-cli run: " + text); }

}  // namespace

CLI::App* addRunCommand(CLI::App& app, RunCommandOptions& options) {
  CLI::App* run = app.add_subcommand("run", "Run the benchmark and save its result record");
  run->add_flag("--quick", options.quick, "A quick run: shorter measurements, no repeats (not shared)");
  run->add_option("--data", options.dataDir, "Data folder (default: the user's Velkora data folder)");
  run->add_option("--workloads", options.workloadsDir, "Workload pack folder, holding manifest.json "
                                                       "(default: the installed pack)");
  run->footer(kExitStatusHelp);
  return run;
}

int runCommand(const RunCommandOptions& options) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int sig : kStopSignals) {
    sigaddset(&interrupt, sig);
    ::sigaction(sig, &ignore, nullptr);
  }
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  Display display = Display::ofStandardOutput();
  if (display.redraw) display.width = terminalWidth();
  std::unique_ptr<LocalEngineHost> host;
  RunConfig config;
  try {
    AppEnv env = makeAppEnv(BuildConfig::current(), options.dataDir, options.workloadsDir);
    config = benchmarkRunConfig(env.config, loadSettings(env.dataDir), options.quick);
    const std::string startup = std::string("Velkora ") + (config.quick ? "quick" : "benchmark") + " run · data " +
                                env.dataDir.string() + " · pack " +
                                (env.workloadsDir ? env.workloadsDir->string() : std::string("none"));
    std::printf("%s\n", display.show(startup).c_str());
    std::fflush(stdout);
    if (env.dataNote) printLineToError(*env.dataNote);
    host = std::make_unique<LocalEngineHost>(std::move(env), options.host);
  } catch (const std::exception& e) {
    printError(e.what());
    return kRunFailed;
  }

  RunProgress progress(stdout, display);
  EventQueue events;
  StopSwitch stop;
  auto outcome = std::make_shared<RunOutcome>();
  std::thread runner([&host, &config, &events, stop, outcome] {
    try {
      outcome->record = host->run(config, events.sink(), stop.check());
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->finished.store(true, std::memory_order_release);
  });

  int interrupts = 0;
  for (;;) {
    const bool finished = outcome->finished.load(std::memory_order_acquire);
    while (auto event = events.tryPop()) progress.onEvent(**event);
    if (finished) break;
    if (auto event = events.pop(std::chrono::milliseconds(100))) progress.onEvent(**event);
    progress.tick();  // the elapsed clock moves on during a long attempt
    const timespec zero{0, 0};
    while (::sigtimedwait(&interrupt, nullptr, &zero) > 0) {
      if (++interrupts == 1) {
        stop.request();
        progress.note("Stopping after the attempt under way… (Ctrl-C again to quit at once)");
      } else {
        progress.finish();
        ProcessExecutor::endAllWorkers();
        std::fputs("Stopped at once; nothing was saved.\n", stdout);
        std::fflush(nullptr);
        ::_exit(kRunStopped);
      }
    }
  }
  runner.join();
  progress.finish();

  if (outcome->error) {
    try {
      std::rethrow_exception(outcome->error);
    } catch (const Stopped&) {
      std::puts("Run stopped; nothing was saved.");
      return kRunStopped;
    } catch (const std::exception& e) {
      printError(e.what());
      if (stop.requested()) {
        std::puts("Run stopped; nothing was saved.");
        return kRunStopped;
      }
      return kRunFailed;
    } catch (...) {
      printError("the run failed with an unknown error");
      return kRunFailed;
    }
  }

  const Map& record = *outcome->record;
  switch (recordOutcome(record, stop.requested())) {
    case RecordOutcome::stopped:
      std::puts("Run stopped; nothing was saved.");
      return kRunStopped;
    case RecordOutcome::failed:
      printError(std::string(kNoMeasurementMessage) + "; nothing was saved");
      return kRunFailed;
    case RecordOutcome::keep:
      break;
  }
  fs::path saved;
  std::optional<std::string> sharingFailure;
  HistoryUpdate history;
  try {
    saved = host->keep(record, &history);
  } catch (const host::SharingFailed& e) {
    saved = e.recordFile();
    sharingFailure = e.message();
  } catch (const std::exception& e) {
    printError(std::string("saving the run failed: ") + e.what());
    return kRunFailed;
  }
  if (const auto damaged = host::damagedFilesLine(record)) printLineToError(*damaged);
  std::fputs(display.show(summaryText(record)).c_str(), stdout);
  std::printf("Record: %s\n", saved.c_str());
  std::fflush(stdout);
  for (const std::string& line : historyLines(history)) printLineToError(line);
  // The record is kept whatever becomes of its report; a failed report is
  // told by the host on this output. A report written before the upload is
  // written again once the run's submission was sent, with its receipt.
  const std::optional<fs::path> report = host->writeReport(record);
  if (report) std::printf("Report: %s\n", report->c_str());
  if (sharingFailure) {
    printError("sharing the run failed: " + *sharingFailure);
  } else if (reportSharing(*host, record, stdout) && report) {
    host->writeReport(record);
  }
  return kRunSaved;
}

}  // namespace velkora::cli
