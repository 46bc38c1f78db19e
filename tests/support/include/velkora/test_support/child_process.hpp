// Child processes for tests: a program started with its arguments and
// environment, its standard input fed and its output collected, waited for
// with a time limit, and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkora::test_support {

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { Pipe, Null, File, SameAsOutput, Inherit, Closed, Terminal };
  Kind kind = Kind::Pipe;
  std::filesystem::path file;  // Kind::File: read for input, created or truncated for output

  static Stream pipe() { return {}; }
  static Stream null() { return {Kind::Null, {}}; }
  static Stream toFile(std::filesystem::path file) { return {Kind::File, std::move(file)}; }
  // Standard error only: wherever standard output goes.
  static Stream sameAsOutput() { return {Kind::SameAsOutput, {}}; }
  static Stream inherit() { return {Kind::Inherit, {}}; }
  // The descriptor is closed in the child, as a careless caller leaves it.
  static Stream closed() { return {Kind::Closed, {}}; }
  // Standard output only: a terminal (a pseudo-terminal of 80 columns that
  // passes the bytes unchanged), collected as a pipe is.
  static Stream terminal() { return {Kind::Terminal, {}}; }
};

struct ChildOptions {
  // The argument vector, args[0] included. args[0] is also the program
  // unless `program` or `execFd` names another; a program without a "/" is
  // looked for on PATH.
  std::vector<std::string> args;
  std::optional<std::string> program;
  int execFd = -1;  // an open file to run instead (fexecve)
  // Changes to this process's environment: a value sets, none unsets.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  int cwdFd = -1;  // a folder to start in, for paths too long to name
  Stream in = Stream::pipe();
  Stream out = Stream::pipe();
  Stream err = Stream::pipe();
  // A process group of its own, as a shell starts a job: signal() and the
  // destructor then reach every process of the group.
  bool ownGroup = false;
  // The child's file-creation mask; none keeps this process's.
  std::optional<mode_t> umask;
};

// One running child. A thread of the object drains the output pipes while
// it lives, so the child never blocks on a full pipe. The destructor closes
// standard input, kills a child that is still running (its group with
// ownGroup) and reaps it. One test thread uses an object at a time.
class ChildProcess {
 public:
  // Throws std::runtime_error, with the system's reason, when the program
  // cannot be started. This process ignores SIGPIPE from then on (a write to
  // a child that is gone fails instead); the child starts with the default.
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Writes every byte to standard input; false when the child closed it or
  // took nothing for `limit`.
  bool write(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void closeInput() noexcept;
  // Stops reading standard output and closes it: the child's next write to
  // it fails.
  void closeOutput();

  // What the child wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until `done(out())` holds, standard output ends or `limit` passes;
  // answers `done` of the output at the end.
  bool waitForOutput(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);
  // Waits at most `limit` for both output pipes to end; true when they did.
  bool waitForEndOfOutput(std::chrono::milliseconds limit);

  // Waits at most `limit` for the exit: the exit code, or 128 + the signal;
  // none while the child still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends the signal to the child, or to its group with ownGroup; nothing
  // once the child is reaped.
  void signal(int sig);
  // True while any process of the child's group lives (ownGroup only).
  bool groupAlive() const;

 private:
  void readLoop();

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  std::optional<int> status_;
  int pidFd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int wake_[2] = {-1, -1};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string outText_;
  std::string errText_;
  bool outEnded_ = true;
  bool errEnded_ = true;
  bool closeOutRequested_ = false;
  bool stopping_ = false;
  std::thread reader_;
};

struct ChildResult {
  pid_t pid = -1;
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Starts the child, writes `input` and closes its standard input, collects
// its output to the end and waits for its exit. Throws std::runtime_error
// when that takes longer than `limit` (the child is killed and reaped first).
ChildResult runChild(const ChildOptions& options, std::string_view input = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

// Runs `body` in a forked copy of this process, which ends with its answer
// as exit code; answers the exit status (or 128 + signal). Throws
// std::runtime_error when the copy has not ended within `limit` (it is
// killed and reaped first). The copy may only use what fork leaves usable:
// no other thread runs in it.
int runForked(const std::function<int()>& body, std::chrono::milliseconds limit = std::chrono::seconds(60));

// True once the process is gone: exited and reaped (by whoever is its
// parent).
bool processGone(pid_t pid);

// True while this process has a child, running or not yet reaped: a test
// that started processes checks it ends with none.
bool hasChildren();

}  // namespace velkora::test_support
