#include "velkora/measure/executor_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velkora/formats/blocking_queue.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/formats/scrub.hpp"
#include "velkora/measure/protocol.hpp"

extern char** environ;

namespace velkora {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Kept standard error: about this many UTF-16 code units of the most recent
// output; older text is dropped a line at a time.
constexpr std::size_t kErrorTailUnits = 65536;
// Crash texts carry at most this many standard-error lines.
constexpr std::size_t kErrorTailLines = 20;
// A standard-output line longer than this cannot be a message the worker
// meant to send; it is dropped so a runaway worker cannot exhaust memory.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
// Room over an attempt's nominal measuring time: warm-ups, the engine's own
// warm-up, the evaluation pass and slow calls all come on top of it.
constexpr double kDeadlineFactor = 4.0;
// A wake of the attempt's loop this much later than it asked for means this
// process was not running (stopped with Ctrl-Z, or starved): that time is
// not held against the worker.
constexpr auto kStalledWake = std::chrono::seconds(1);

// Writing to a worker that has died must fail with EPIPE, not end the
// application. A handler the application installed itself is left alone.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::pair<Fd, Fd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw FileSystemError("Could not create a pipe for the worker", "", errno);
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// UTF-16 code units of a valid UTF-8 text: four-byte sequences count two.
std::size_t utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (const unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

// Length of the longest valid UTF-8 prefix of bytes, and whether the rest is
// only an unfinished sequence that later bytes may complete.
struct Utf8Scan {
  std::size_t validBytes = 0;
  bool incompleteTail = false;
};

Utf8Scan scanUtf8(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  for (const unsigned char* p = begin; p < end;) {
    char32_t cp;
    std::size_t len;
    const detail::Utf8Fault fault = detail::decodeUtf8(p, end, false, cp, len);
    if (fault != detail::Utf8Fault::None) {
      return {static_cast<std::size_t>(p - begin), fault == detail::Utf8Fault::UnexpectedEnd};
    }
    p += len;
  }
  return {bytes.size(), false};
}

// Standard output of the worker as decoded messages, in a pull interface.
// Lines that are not messages leave one marker (consecutive ones merge), so a
// waiter still sees that the worker is alive and printing.
class LineQueue {
 public:
  enum class Status { Message, Other, End, Timeout };
  struct Next {
    Status status;
    Map message;
  };

  // Called by the reader thread.
  void push(std::optional<Map> message) {
    lines_.pushOrMerge(std::move(message),
                       [](const std::optional<Map>& last, const std::optional<Map>& line) { return !last && !line; });
  }
  void finish() { lines_.close(); }
  // Stops keeping output: later lines are discarded and waiters get End.
  void cancel() { lines_.cancel(); }

  // The oldest kept line at once, End once the output has ended and nothing
  // is kept, else waits for a line until deadline.
  Next next(Clock::time_point deadline) {
    if (std::optional<std::optional<Map>> line = lines_.popUntil(deadline)) {
      if (!*line) return {Status::Other, {}};
      return {Status::Message, std::move(**line)};
    }
    return {lines_.drained() ? Status::End : Status::Timeout, {}};
  }

  bool ended() const { return lines_.drained(); }

 private:
  // None marks lines that were not messages.
  BlockingQueue<std::optional<Map>> lines_;
};

// The most recent standard error of a worker, capped, decoded as UTF-8.
// Decoding ends at the first invalid byte; the stream is still drained.
class ErrorTail {
 public:
  void append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (decodeEnded_) return;
    carry_.append(bytes);
    const Utf8Scan scan = scanUtf8(carry_);
    std::string_view valid(carry_.data(), scan.validBytes);
    text_.append(valid);
    units_ += utf16Units(valid);
    if (scan.validBytes < carry_.size() && !scan.incompleteTail) {
      decodeEnded_ = true;
      cv_.notify_all();
    }
    carry_.erase(0, scan.validBytes);
    if (units_ > 2 * kErrorTailUnits) trim();
  }
  void end() {
    std::lock_guard lock(mutex_);
    streamEnded_ = true;
    cv_.notify_all();
  }
  // True when the stream ended (or stopped decoding) within the wait.
  bool waitEnd(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return streamEnded_ || decodeEnded_; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    trim();
    return text_;
  }

 private:
  // Drops whole lines from the front until the tail fits; a single line
  // longer than the cap keeps its last characters.
  void trim() {
    if (units_ <= kErrorTailUnits) return;
    std::size_t excess = units_ - kErrorTailUnits;
    std::size_t cut = 0, dropped = 0;
    while (cut < text_.size() && dropped < excess) {
      const auto c = static_cast<unsigned char>(text_[cut]);
      if ((c & 0xC0) != 0x80) dropped += (c >= 0xF0) ? 2 : 1;
      ++cut;
    }
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    const std::size_t lf = text_.find('\n', cut);
    if (cut > 0 && text_[cut - 1] != '\n' && lf != std::string::npos) {
      dropped += utf16Units(std::string_view(text_).substr(cut, lf + 1 - cut));
      cut = lf + 1;
    }
    text_.erase(0, cut);
    units_ -= dropped;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  std::string carry_;
  std::size_t units_ = 0;
  bool decodeEnded_ = false;
  bool streamEnded_ = false;
};

// A side file that has served its purpose; one already gone is no failure.
void removeSideFile(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Removes the side files in `folder` whose names begin with `prefix` (say
// "raw_4711_"): those of a process that is gone. Failures are ignored.
void removeSideFiles(const std::filesystem::path& folder, const std::string& prefix) noexcept {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".npz")) removeSideFile(it->path());
  }
}

class WorkerProcess;

// Every worker process of this program, for endAllWorkers.
struct LiveWorkers {
  std::mutex mutex;
  std::set<WorkerProcess*> all;
};
LiveWorkers& liveWorkers() {
  static LiveWorkers live;
  return live;
}

// One running worker process with its pipes. A reaper thread waits for the
// exit and reaps under mutex_, and signals are sent only under the same lock
// while the child is unreaped, so a pid that may have been reused is never
// signalled. An I/O thread drains standard output and error until both end
// or the object is destroyed. The destructor kills a child still running,
// joins both threads, and removes the raw_ files the worker left in its
// scratch folder (it can write no more).
class WorkerProcess {
 public:
  static std::unique_ptr<WorkerProcess> spawn(const std::vector<std::string>& command,
                                              const std::filesystem::path& scratch) {
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    auto [wakeRead, wakeWrite] = makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
    // Every descriptor of the application is O_CLOEXEC or closed here, so a
    // worker never holds another worker's pipe (which would hide its end).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Ignored signals survive exec: give the worker default SIGPIPE handling
    // and an empty signal mask whatever the calling thread has.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw FileSystemError("Could not start the worker program", command[0], rc);

    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    const int flags = ::fcntl(inWrite.get(), F_GETFL);
    ::fcntl(inWrite.get(), F_SETFL, flags | O_NONBLOCK);

    std::unique_ptr<WorkerProcess> p(new WorkerProcess(pid, scratch));
    p->stdin_ = std::move(inWrite);
    p->stdout_ = std::move(outRead);
    p->stderr_ = std::move(errRead);
    p->wakeRead_ = std::move(wakeRead);
    p->wakeWrite_ = std::move(wakeWrite);
    p->reaper_ = std::thread([raw = p.get()] { raw->reapLoop(); });
    p->io_ = std::thread([raw = p.get()] { raw->ioLoop(); });
    {
      std::lock_guard lock(liveWorkers().mutex);
      liveWorkers().all.insert(p.get());
    }
    return p;
  }

  ~WorkerProcess() {
    {
      std::lock_guard lock(liveWorkers().mutex);
      liveWorkers().all.erase(this);
    }
    kill();
    if (reaper_.joinable()) reaper_.join();
    removeScratch();
    if (wakeWrite_) {
      const char b = 1;
      [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &b, 1);
    }
    if (io_.joinable()) io_.join();
  }

  pid_t pid() const noexcept { return pid_; }
  // The raw_ files of this worker; call once it is reaped.
  void removeScratch() const noexcept { removeSideFiles(scratch_, "raw_" + std::to_string(pid_) + "_"); }
  const std::filesystem::path& scratch() const noexcept { return scratch_; }
  LineQueue& lines() noexcept { return lines_; }
  ErrorTail& errors() noexcept { return errors_; }

  bool exited() const {
    std::lock_guard lock(mutex_);
    return reaped_;
  }
  std::optional<int> exitCode() const {
    std::lock_guard lock(mutex_);
    return exitCode_;
  }
  // True once reaped within the wait.
  bool waitExit(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return exitCv_.wait_for(lock, wait, [&] { return reaped_; });
  }
  void kill() {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  // One line plus its line feed. False when the pipe is closed or broken, or
  // the worker took nothing for the whole wait (it is then as good as gone).
  bool writeLine(const std::string& line, Clock::time_point deadline) {
    if (!stdin_) return false;
    std::string data = line;
    data += '\n';
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(stdin_.get(), data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) return false;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{stdin_.get(), POLLOUT, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) throw FileSystemError("Could not write to the worker", "", errno);
        if (r > 0 && (pfd.revents & (POLLERR | POLLHUP))) return false;
        continue;
      }
      throw FileSystemError("Could not write to the worker", "", n < 0 ? errno : 0);
    }
    return true;
  }
  void closeInput() noexcept { stdin_.reset(); }

 private:
  WorkerProcess(pid_t pid, std::filesystem::path scratch) : pid_(pid), scratch_(std::move(scratch)) {}

  void reapLoop() noexcept {
    siginfo_t info{};
    int rc;
    // WNOWAIT: learn of the exit without reaping, so the pid stays ours
    // until the lock below is held.
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    std::lock_guard lock(mutex_);
    if (rc == 0) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r == pid_) {
        if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) exitCode_ = -WTERMSIG(status);
      }
    }
    // ECHILD: someone else reaped it (or SIGCHLD is ignored); the code is lost.
    reaped_ = true;
    exitCv_.notify_all();
  }

  void ioLoop() noexcept {
    LineSplitter splitter;
    bool discarding = false;
    bool outOpen = true, errOpen = true;
    std::array<char, 65536> buf;
    auto onLine = [this](std::string line) { lines_.push(decodeWorkerLine(line)); };
    auto endOut = [&] {
      if (!outOpen) return;
      outOpen = false;
      try {
        if (!discarding) splitter.finish(onLine);
      } catch (...) {
      }
      lines_.finish();
    };
    auto endErr = [&] {
      if (!errOpen) return;
      errOpen = false;
      errors_.end();
    };
    try {
      while (outOpen || errOpen) {
        pollfd fds[3] = {{outOpen ? stdout_.get() : -1, POLLIN, 0},
                         {errOpen ? stderr_.get() : -1, POLLIN, 0},
                         {wakeRead_.get(), POLLIN, 0}};
        const int r = ::poll(fds, 3, -1);
        if (r < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[2].revents) break;
        if (fds[0].revents) {
          const ssize_t n = ::read(stdout_.get(), buf.data(), buf.size());
          if (n > 0) {
            std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
            if (discarding) {
              const auto pos = chunk.find_first_of("\r\n");
              if (pos == std::string_view::npos) chunk = {};
              else {
                discarding = false;
                chunk = chunk.substr(pos + 1);
              }
            }
            splitter.feed(chunk, onLine);
            if (splitter.pending() > kMaxLineBytes) {
              splitter = LineSplitter{};
              discarding = true;
            }
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            endOut();
          }
        }
        if (fds[1].revents) {
          // Small chunks keep the tail close to its cap.
          const ssize_t n = ::read(stderr_.get(), buf.data(), 4096);
          if (n > 0) errors_.append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
          else if (n == 0 || (errno != EINTR && errno != EAGAIN)) endErr();
        }
      }
    } catch (...) {
      // Out of memory while keeping output: treat the streams as ended.
    }
    endOut();
    endErr();
  }

  const pid_t pid_;
  const std::filesystem::path scratch_;
  Fd stdin_, stdout_, stderr_, wakeRead_, wakeWrite_;
  LineQueue lines_;
  ErrorTail errors_;
  mutable std::mutex mutex_;
  std::condition_variable exitCv_;
  bool reaped_ = false;
  std::optional<int> exitCode_;
  std::thread reaper_;
  std::thread io_;
};

// Linux numbering: 7 is SIGBUS and 10 is SIGUSR1 here (10 is SIGBUS only on
// BSD-derived systems), so a crash text never names the wrong signal.
const char* signalName(int sig) {
  switch (sig) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 10: return "SIGUSR1";
    case 11: return "SIGSEGV";
    case 13: return "SIGPIPE";
    case 15: return "SIGTERM";
    default: return nullptr;
  }
}

std::string secondsText(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  return pyFloatRepr(static_cast<double>(ms.count()) / 1000.0);
}

const Value& field(const Map& message, std::string_view key) {
  const Value* v = message.find(key);
  return v ? *v : Value::null();
}

std::string messageText(const Map& message) {
  const Value* m = message.find("message");
  if (!m) return "null";
  if (m->isString()) return m->asString();
  return compactJson(*m);
}

std::string trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

struct ProcessExecutor::Impl {
  std::vector<std::string> command;
  std::filesystem::path dataDir;
  ProcessExecutorOptions options;
  std::unique_ptr<WorkerProcess> process;
  std::int64_t refCounter = 0;

  // The stop, kill and deadline timers of one attempt, driven from the
  // reading loop.
  struct Timers {
    Clock::time_point nextTick;
    std::optional<Clock::time_point> killAt;
    bool stopSent = false;
    bool forced = false;
    std::chrono::milliseconds allowed{0};  // the attempt's deadline from its start
    Clock::time_point deadline;
    Clock::time_point lastWake;
  };

  Timers timersFor(const MeasureConfig& cfg) const {
    const auto now = Clock::now();
    Timers t;
    t.nextTick = now + options.pollInterval;
    t.allowed = attemptDeadline(cfg, options);
    t.deadline = now + t.allowed;
    t.lastWake = now;
    return t;
  }

  enum class Event { Message, End, Hung };

  // ---- lines -------------------------------------------------------------

  bool write(const Map& message, Clock::time_point deadline) {
    if (!process) return false;
    return process->writeLine(encodeWorkerLine(message), deadline);
  }
  bool write(const Map& message) { return write(message, Clock::now() + options.writeTimeout); }

  void tick(Timers& t, const StopRequestedFn& stopRequested) {
    const auto now = Clock::now();
    if (const auto late = now - t.lastWake - options.pollInterval; late > kStalledWake) t.deadline += late;
    t.lastWake = now;
    if (now >= t.nextTick) {
      while (t.nextTick <= now) t.nextTick += options.pollInterval;
      if (!t.stopSent && stopRequested && stopRequested()) {
        t.stopSent = true;
        t.killAt = now + options.stopGrace;
        try {
          write(Map{{"type", "stop"}}, std::min(*t.killAt, now + options.writeTimeout));
        } catch (const std::exception&) {
          // A failed stop line changes nothing: the kill follows regardless.
        }
      }
    }
    if (t.killAt && !t.forced && Clock::now() >= *t.killAt) {
      t.forced = true;
      if (process) process->kill();
    }
  }

  Clock::time_point wakeAt(const Timers& t) const {
    if (t.killAt && !t.forced) return std::min(t.nextTick, *t.killAt);
    return t.nextTick;
  }

  // Past the deadline with no stop under way (a stop has its own kill).
  static bool hung(const Timers& t) { return !t.stopSent && Clock::now() >= t.deadline; }

  // Any line shows the worker alive: the deadline is at least a margin away.
  void heard(Timers& t) const { t.deadline = std::max(t.deadline, Clock::now() + options.deadlineMargin); }

  // The next message of the attempt, running the timers while waiting.
  Event nextMessage(Timers& t, const StopRequestedFn& stopRequested, Map& out) {
    for (;;) {
      tick(t, stopRequested);
      if (hung(t)) return Event::Hung;
      LineQueue::Next n = process->lines().next(wakeAt(t));
      if (n.status == LineQueue::Status::Message || n.status == LineQueue::Status::Other) heard(t);
      if (n.status == LineQueue::Status::Message) {
        out = std::move(n.message);
        return Event::Message;
      }
      if (n.status == LineQueue::Status::End) return Event::End;
    }
  }

  // The worker did not answer in time: ended as a crashed one.
  AttemptResultPtr hungResult(const Timers& t, std::optional<Map> partial) {
    if (process) process->kill();
    return crashResult(std::move(partial), "worker hung: no answer within " + secondsText(t.allowed) + " s");
  }

  // ---- results -----------------------------------------------------------

  AttemptResultPtr crashResult(std::optional<Map> partial, std::optional<std::string> reason) {
    std::unique_ptr<WorkerProcess> p = std::move(process);
    std::optional<int> code;
    std::string tail;
    if (p) {
      p->lines().cancel();
      if (p->waitExit(options.exitWait)) {
        code = p->exitCode();
      } else {
        p->kill();
        code = -9;
      }
      p->errors().waitEnd(options.stderrWait);
      tail = p->errors().text();
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= tail.size()) {
      std::size_t end = tail.find_first_of("\r\n", start);
      if (end == std::string::npos) end = tail.size();
      std::string line = trim(std::string_view(tail).substr(start, end - start));
      if (!line.empty()) lines.push_back(scrubPaths(line));
      start = end + 1;
    }
    std::string text = reason ? *reason : describeExit(code);
    const std::size_t first = lines.size() > kErrorTailLines ? lines.size() - kErrorTailLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) text += " | " + lines[i];
    p.reset();
    if (partial) return std::make_shared<AttemptCrashedAfterPartial>(std::move(*partial), std::move(text));
    return std::make_shared<AttemptCrashed>(std::move(text));
  }

  AttemptResultPtr forcedStopResult() {
    std::unique_ptr<WorkerProcess> p = std::move(process);
    if (p) {
      p->lines().cancel();
      p->waitExit(options.exitWait);
    }
    return AttemptStopped::instance();
  }

  AttemptResultPtr endOfOutput(const Timers& t, std::optional<Map> partial) {
    if (t.forced) return forcedStopResult();
    return crashResult(std::move(partial), std::nullopt);
  }

  // ---- start -------------------------------------------------------------

  // Replaces a worker that is gone, starts one when none is held. A crash
  // result when the new worker does not come up.
  AttemptResultPtr ensureWorker() {
    if (process && (process->exited() || process->lines().ended())) process.reset();
    if (process) return nullptr;
    // The worker writes its raw outputs there; made here so that it has the
    // system's mode, not whatever the umask gives the worker.
    try {
      createFolders(workerFolder(dataDir));
    } catch (const FileSystemError&) {
      // The worker reports what it cannot write itself.
    }
    process = WorkerProcess::spawn(command, workerFolder(dataDir));
    for (;;) {
      LineQueue::Next n = process->lines().next(Clock::now() + options.startTimeout);
      switch (n.status) {
        case LineQueue::Status::Timeout:
          process->kill();
          return crashResult(std::nullopt,
                             "worker did not start within " + secondsText(options.startTimeout) + " s");
        case LineQueue::Status::End:
          return crashResult(std::nullopt, std::nullopt);
        case LineQueue::Status::Other:
          break;
        case LineQueue::Status::Message: {
          const Value& type = field(n.message, "type");
          if (type == Value("ready")) return nullptr;
          if (type == Value("fatal")) return crashResult(std::nullopt, "worker failed to start: " + messageText(n.message));
          break;
        }
      }
    }
  }

  // ---- raw outputs -------------------------------------------------------

  // A raw-output path is read only when it names a regular raw_*.npz file
  // directly inside the worker folder: the path comes from the worker, and
  // the file is deleted after reading.
  bool acceptedRawPath(const std::filesystem::path& path) const {
    namespace fs = std::filesystem;
    const std::string name = path.filename().string();
    if (name.size() < 8 || name.rfind("raw_", 0) != 0 || name.substr(name.size() - 4) != ".npz") return false;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return false;
    const fs::path parent = fs::canonical(absolute.parent_path(), ec);
    if (ec) return false;
    const fs::path folder = fs::canonical(workerFolder(dataDir), ec);
    if (ec) return false;
    return parent == folder;
  }

  AttemptResultPtr doneResult(const Map& message) {
    const Value& statsValue = field(message, "stats");
    if (!statsValue.isMap()) return std::make_shared<AttemptDone>(std::nullopt);
    Map stats = statsValue.asMap();
    const Value* pathValue = stats.find("raw_output_path");
    std::optional<std::string> rawPath;
    if (pathValue && pathValue->isString()) rawPath = pathValue->asString();
    stats.erase("raw_output_path");
    std::optional<ArrayMap> raw;
    if (rawPath && acceptedRawPath(*rawPath)) {
      ScopeGuard removeRaw([&rawPath] { removeSideFile(*rawPath); });
      // A file the worker left unreadable (cut short, not an archive) costs
      // the attempt its raw outputs, not its figures and not the run.
      try {
        raw = readNpz(*rawPath);
      } catch (const Error&) {
        raw.reset();
      }
    }
    return std::make_shared<AttemptDone>(std::move(stats), std::move(raw));
  }

  static AttemptResultPtr errorResult(const Map& message) {
    const Value* m = message.find("message");
    return std::make_shared<AttemptError>(m && m->isString() ? m->asString() : std::string("worker error"));
  }

  // ---- attempts ----------------------------------------------------------

  AttemptResultPtr run(const Job& job, const ProgressFn& progress, const StopRequestedFn& stopRequested) {
    if (AttemptResultPtr crash = ensureWorker()) return crash;

    // The reference file goes however the attempt ends.
    std::optional<std::filesystem::path> refPath;
    ScopeGuard removeRef([&refPath] {
      if (refPath) removeSideFile(*refPath);
    });
    Value referencePath;
    if (job.reference) {
      const std::filesystem::path folder = workerFolder(dataDir);
      createFolders(folder);
      const std::filesystem::path path = folder / refFileName(::getpid(), refCounter++);
      refPath = path;
      writeNpz(path, *job.reference);
      referencePath = Value(path.string());
    }

    Timers t = timersFor(job.cfg);
    Map line{{"type", "job"}};
    for (auto& [k, v] : job.toJson()) line.set(k, v);
    line.set("reference_path", referencePath);

    std::optional<Map> partial;
    if (!write(line)) return endOfOutput(t, std::move(partial));
    Map message;
    for (;;) {
      const Event event = nextMessage(t, stopRequested, message);
      if (event == Event::End) return endOfOutput(t, std::move(partial));
      if (event == Event::Hung) return hungResult(t, std::move(partial));
      const Value& type = field(message, "type");
      if (!type.isString()) continue;
      const std::string& kind = type.asString();
      if (kind == "progress") {
        const Value& f = field(message, "fraction");
        if (f.isNumber() && progress) progress(f.asDouble());
      } else if (kind == "partial") {
        const Value& s = field(message, "stats");
        if (s.isMap()) partial = s.asMap();
      } else if (kind == "done") {
        return doneResult(message);
      } else if (kind == "stopped") {
        return AttemptStopped::instance();
      } else if (kind == "error") {
        return errorResult(message);
      } else if (kind == "fatal") {
        return crashResult(std::move(partial), "worker failed: " + messageText(message));
      }
    }
  }

  AttemptResultPtr runBox(const Job& job, const BoxArmFn& arm, const StopRequestedFn& stopRequested) {
    if (AttemptResultPtr crash = ensureWorker()) return crash;

    Timers t = timersFor(job.cfg);
    Map line{{"type", "box"}};
    for (auto& [k, v] : job.toJson()) line.set(k, v);
    if (!write(line)) return endOfOutput(t, std::nullopt);

    std::optional<std::shared_future<BoxWindow>> window;
    Map message;
    for (;;) {
      if (window) {
        // Waiting for the other cards: keep the timers running and notice a
        // worker that answers or dies meanwhile.
        tick(t, stopRequested);
        if (hung(t)) return hungResult(t, std::nullopt);
        if (window->wait_until(wakeAt(t)) == std::future_status::ready) {
          const BoxWindow w = window->get();
          window.reset();
          if (!write(Map{{"type", "go"}, {"start_us", w.startUs}, {"end_us", w.endUs}})) {
            return endOfOutput(t, std::nullopt);
          }
          continue;
        }
        LineQueue::Next n = process->lines().next(Clock::now());
        if (n.status == LineQueue::Status::End) return endOfOutput(t, std::nullopt);
        if (n.status == LineQueue::Status::Other) heard(t);
        if (n.status != LineQueue::Status::Message) continue;
        heard(t);
        message = std::move(n.message);
      } else if (const Event event = nextMessage(t, stopRequested, message); event != Event::Message) {
        return event == Event::End ? endOfOutput(t, std::nullopt) : hungResult(t, std::nullopt);
      }
      const Value& type = field(message, "type");
      if (!type.isString()) continue;
      const std::string& kind = type.asString();
      if (kind == "armed") {
        if (arm) {
          window = arm();
          if (!window->valid()) throw StateError("the arm callback gave no window");
        }
      } else if (kind == "done") {
        const Value& s = field(message, "stats");
        return std::make_shared<AttemptDone>(s.isMap() ? std::optional<Map>(s.asMap()) : std::nullopt);
      } else if (kind == "stopped") {
        return AttemptStopped::instance();
      } else if (kind == "error") {
        return errorResult(message);
      } else if (kind == "fatal") {
        return crashResult(std::nullopt, "worker failed: " + messageText(message));
      }
    }
  }

  void close() noexcept {
    std::unique_ptr<WorkerProcess> p = std::move(process);
    if (!p) return;
    const auto deadline = Clock::now() + std::min(options.writeTimeout, options.exitWait);
    try {
      p->writeLine(encodeWorkerLine(Map{{"type", "quit"}}), deadline);
    } catch (const std::exception&) {
    }
    p->closeInput();
    if (!p->waitExit(options.exitWait)) p->kill();
    p.reset();
  }
};

ProcessExecutor::ProcessExecutor(std::vector<std::string> command, std::filesystem::path dataDir,
                                 ProcessExecutorOptions options)
    : impl_(std::make_unique<Impl>()) {
  if (command.empty() || command.front().empty()) throw ArgumentError("the worker command is empty");
  ignoreSigpipeOnce();
  impl_->command = std::move(command);
  impl_->dataDir = std::move(dataDir);
  impl_->options = options;
}

ProcessExecutor::~ProcessExecutor() { impl_->close(); }

AttemptResultPtr ProcessExecutor::run(const Job& job, const ProgressFn& progress,
                                      const StopRequestedFn& stopRequested) {
  return impl_->run(job, progress, stopRequested);
}

AttemptResultPtr ProcessExecutor::runBox(const Job& job, const BoxArmFn& arm, const StopRequestedFn& stopRequested) {
  return impl_->runBox(job, arm, stopRequested);
}

void ProcessExecutor::close() { impl_->close(); }

void ProcessExecutor::endAllWorkers() noexcept {
  LiveWorkers& live = liveWorkers();
  std::lock_guard lock(live.mutex);
  for (WorkerProcess* p : live.all) p->kill();
  std::set<std::filesystem::path> folders;
  for (WorkerProcess* p : live.all) {
    // Killed, so reaped at once unless the machine is far behind; a killed
    // worker writes nothing more either way.
    p->waitExit(std::chrono::seconds(1));
    p->removeScratch();
    folders.insert(p->scratch());
  }
  for (const std::filesystem::path& folder : folders) {
    removeSideFiles(folder, "ref_" + std::to_string(::getpid()) + "_");
  }
}

std::optional<pid_t> ProcessExecutor::workerPid() const {
  if (!impl_->process) return std::nullopt;
  return impl_->process->pid();
}

std::chrono::milliseconds attemptDeadline(const MeasureConfig& cfg, const ProcessExecutorOptions& options) {
  double seconds = 0.0;
  if (!cfg.prepareOnly) {
    const double loop = std::isfinite(cfg.minSeconds) && cfg.minSeconds > 0.0 ? cfg.minSeconds : 0.0;
    // The probes take about a sixth of the loop's time each (at least 0.25 s),
    // some twenty of them at the deepest.
    const double probe = std::max(loop / 6.0, 0.25);
    const double probes = cfg.probes == "deep" ? 20.0 * probe : cfg.probes == "standard" ? 8.0 * probe : 0.0;
    seconds = std::min(kDeadlineFactor * (loop + probes), 86400.0);
  }
  const auto budget = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
  return std::max(options.deadlineFloor, budget + options.deadlineMargin);
}

std::string ProcessExecutor::describeExit(std::optional<int> exitCode) {
  if (!exitCode) return "worker lost";
  const int code = *exitCode;
  if (code < 0) {
    if (const char* name = signalName(-code)) return std::string("crashed (") + name + ")";
    return "crashed (signal " + std::to_string(-code) + ")";
  }
  if (code >= 129 && code <= 159) {
    if (const char* name = signalName(code - 128)) return std::string("crashed (") + name + ")";
  }
  return "worker exited with status " + std::to_string(code);
}

}  // namespace velkora
