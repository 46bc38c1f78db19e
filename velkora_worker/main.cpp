// velkora-worker-x86_64: the measuring worker program and command-line tool.
//
//   velkora-worker-x86_64 worker --workloads <pack folder> --data <data folder>
//
// serves the worker line protocol on standard input and output;
//
//   velkora-worker-x86_64 run [options]
//
// (reached as `velkora-cli run`) runs one benchmark from the command line.
// In worker mode standard output carries protocol lines only: the original descriptor is kept
// privately for them and descriptor 1 is pointed at standard error before
// any engine loads, so an engine's own printing can never glue onto a line.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "velkora/cli/run_command.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/measure/harness.hpp"
#include "velkora/native_helpers.hpp"
#include "velkora/registry.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/worker.hpp"

namespace {

// Writes whole protocol lines to the private descriptor. A closed pipe
// (EPIPE) silences it for good; nobody is left to read.
class ProtocolOut {
 public:
  explicit ProtocolOut(int fd) : fd_(fd) {}

  void write(const std::string& line) {
    if (closed_) return;
    std::string bytes = line;
    bytes += '\n';
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        closed_ = true;  // EPIPE or any other failure: the reader is gone
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  bool closed_ = false;
};

// A continue after a stop (Ctrl-Z and fg, kill -STOP and -CONT): the
// harness measures a timed part that the stop fell into again.
void onContinued(int) { velkora::noteProcessContinued(); }

int serve(const std::string& workloads, const std::string& data) {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction continued {};
  continued.sa_handler = onContinued;
  continued.sa_flags = SA_RESTART;
  sigemptyset(&continued.sa_mask);
  ::sigaction(SIGCONT, &continued, nullptr);
  const int protocolFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocolFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("velkora-worker: cannot set up the protocol output");
    return 70;
  }
  ProtocolOut out(protocolFd);

  velkora::WorkerConfig config;
  config.workloads = workloads;
  config.data = data;
  // The engines the application's jobs may name, as the application registers them.
  config.registerEngines = [](const std::filesystem::path& dataDir, const velkora::Suite& suite, const velkora::Map&) {
    velkora::registerDesktopEngines(dataDir, suite, velkora::BuildConfig::current());
  };
  int status = 70;
  {
    velkora::FdLineSource input(STDIN_FILENO);
    velkora::ServeOptions options;
    options.lingerSeconds = 1.0;
    status = velkora::serveWorker(config, input, [&out](const std::string& line) { out.write(line); }, options);
  }
  // Every line went out in one write already; stdio may still hold an
  // engine's text for standard error. A measuring thread stuck in an engine
  // call must not keep the process alive.
  std::fflush(nullptr);
  ::_exit(status);
}

// A descriptor of 0, 1 and 2 that the caller left closed would be taken by
// the next file opened (the store lock, a record) and the program's output
// would land in that file: each is opened on /dev/null before anything else.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) ::_exit(70);
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ensureStandardDescriptors();
  CLI::App app{"Velkora: a benchmark of machine-learning inference on this computer's processors"};
  app.set_version_flag("--version", std::string("Velkora ") + velkora::kAppVersion);
  app.require_subcommand(1);
  std::string workloads;
  std::string data;
  // The worker protocol is the application's own: not listed in the help.
  CLI::App* worker = app.add_subcommand("worker", "Serve measurement jobs on standard input and output");
  worker->group("");
  worker->add_option("--workloads", workloads, "Workload pack folder (of manifest.json)")->required();
  worker->add_option("--data", data, "Data folder")->required();
  velkora::cli::RunCommandOptions runOptions;
  CLI::App* run = velkora::cli::addRunCommand(app, runOptions);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    // Before anything reads the build configuration or hashes a file.
    velkora::installNativeHelpers();
    if (worker->parsed()) return serve(workloads, data);
    if (run->parsed()) return velkora::cli::runCommand(runOptions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkora-worker: %s\n", e.what());
    return 70;
  }
  return 0;
}
