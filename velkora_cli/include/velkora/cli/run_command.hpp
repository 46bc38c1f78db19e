// The "run" command of the worker program (reached as `velkora-cli run`):
// one benchmark run from the command line, as the application runs one, with
// live progress, the headline at the end, the saved record's path and its
// HTML report's.
#pragma once

#include <filesystem>
#include <optional>

#include <CLI/CLI.hpp>

#include "velkora/host/engine_host.hpp"

namespace velkora::cli {

// Exit statuses of the run command.
inline constexpr int kRunSaved = 0;    // finished; the record was saved
inline constexpr int kRunFailed = 1;   // failed, or no measurement succeeded; nothing saved
inline constexpr int kRunStopped = 130;  // stopped with Ctrl-C; nothing saved

struct RunCommandOptions {
  bool quick = false;
  std::optional<std::filesystem::path> dataDir;       // none: the usual data folder
  std::optional<std::filesystem::path> workloadsDir;  // none: the usual pack folder
  // How the engine host finds the worker and runs it. Never set from the
  // command line: the program keeps the defaults, a test program that runs
  // the command gives its own (a short attempt deadline, say).
  host::EngineHostOptions host;
};

// Adds the "run" subcommand with its options and help (including the exit
// statuses) to the program's command line; `options` is filled by parsing
// and must outlive it.
CLI::App* addRunCommand(CLI::App& app, RunCommandOptions& options);

// Runs the command and answers its exit status. Must be called before the
// program starts any thread: it sets how SIGINT is handled process-wide.
int runCommand(const RunCommandOptions& options);

}  // namespace velkora::cli
