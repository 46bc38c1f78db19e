// The command line's run as the program runs it, with the engine host's
// options a test gives in place of the production ones:
//
//   velkora_run_command_runner --worker-dir <folder> --deadline-ms <n> run [run options]
//
// --worker-dir: where the worker programs are; --deadline-ms: the margin of
// every attempt's deadline (with no floor), so a silent worker is ended
// within seconds.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "velkora/cli/run_command.hpp"

int main(int argc, char** argv) {
  CLI::App app{"velkora-cli run with a test's engine host options"};
  std::string workerDir;
  std::int64_t deadlineMs = 0;
  app.add_option("--worker-dir", workerDir)->required();
  app.add_option("--deadline-ms", deadlineMs)->required();
  app.require_subcommand(1);
  velkora::cli::RunCommandOptions options;
  CLI::App* run = velkora::cli::addRunCommand(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!run->parsed()) return 2;
  options.host.executableDir = workerDir;
  options.host.executor.deadlineFloor = std::chrono::milliseconds(0);
  options.host.executor.deadlineMargin = std::chrono::milliseconds(deadlineMs);
  return velkora::cli::runCommand(options);
}
