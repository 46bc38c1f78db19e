/*
 * Starts child programs with chosen standard streams, collects what they print, and waits for them
 * under time limits. The constructor forks, learns through a pipe whether exec worked, and then
 * starts a reader thread that gathers output until it is stopped. That thread shares the collected
 * text and end flags with the caller under one mutex and announces changes through a condition
 * variable; a wake-up pipe interrupts its poll. The destructor kills and reaps a child not yet
 * waited for, then joins the reader before closing the descriptors it uses. Separate helpers run a
 * function in a fork and ask whether processes still exist.
 */
#include "velkora/test_support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace velkora::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Code that closes descriptors before reporting should save errno first and pass it as `err`.
[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Resets the variable to -1, so a second call does nothing instead of closing an unrelated file
// that was given the same number.
void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Folds both endings into one number as shells do: exit code 3 stays 3, death by SIGKILL (9)
// becomes 137. `raw` must come from a child that has ended.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Whole milliseconds for poll: a passed deadline, or less than 1 ms left, gives 0. The upper bound
// of 2^30 ms, about 12 days, keeps a huge limit within an int.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The program file for a name: as given when it holds a "/", else the first
// executable of that name on PATH (as execvp would, but found here, before
// the fork).
std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: with PATH ":/bin", "ls" is tried as "./ls"
    // and then "/bin/ls".
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return name;  // exec reports it missing
    rest.remove_prefix(colon + 1);
  }
}

// Drops every inherited variable named in `changes`, then adds those that have a value. From A=1
// and B=2, the changes A to nullopt and B to "3" leave just B=3.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item(*e);
    if (!changes.count(item.substr(0, item.find('=')))) out.push_back(item);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The array exec expects, ended by a null pointer. It points into `texts`, which must stay alive
// and unchanged until exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Lets a write to a child that closed its input fail with EPIPE instead of killing the test
// program. The setting holds for the whole process and is made once.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// In the forked child: only async-signal-safe calls. Puts `fd` on `target`
// with close-on-exec cleared.
void placeOn(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so exec would close
  // the stream.
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else if (::dup2(fd, target) < 0) {
    ::_exit(127);
  }
}

}  // namespace

// Returns only after exec has succeeded; when it fails, the child is reaped and the constructor
// throws with exec's own error.
ChildProcess::ChildProcess(const ChildOptions& options) : ownGroup_(options.ownGroup) {
  if (options.args.empty() && options.execFd < 0 && !options.program)
    throw std::runtime_error("a child needs a program");
  ignoreSigpipe();
  // Strings and pointer arrays are built before the fork, because another thread may hold the
  // allocator's lock at that moment and the child could then hang on its first allocation.
  std::vector<std::string> args = options.args;
  std::vector<std::string> env = environmentWith(options.env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  const std::string program =
      options.execFd >= 0 ? std::string() : programPath(options.program ? *options.program : args[0]);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  // Every descriptor made here is close-on-exec; the child's standard
  // streams are duplicated onto 0, 1 and 2.
  int childFds[3] = {-1, -1, -1};
  int parentFds[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int& fd : childFds) closeFd(fd);
    for (int& fd : parentFds) closeFd(fd);
  };
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i) {
    const Stream& s = *streams[i];
    switch (s.kind) {
      case Stream::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          cleanup();
          fail("pipe2");
        }
        // Standard input runs the other way: the child gets the read end and the parent the write
        // end, while for output and error the child writes and the parent reads.
        childFds[i] = i == 0 ? p[0] : p[1];
        parentFds[i] = i == 0 ? p[1] : p[0];
        break;
      }
      case Stream::Kind::Null:
      case Stream::Kind::File: {
        const std::string file = s.kind == Stream::Kind::Null ? std::string("/dev/null") : s.file.string();
        // Output files are created or emptied here in the parent, so the parent's umask applies to
        // them, not `options.umask`, which the child sets later.
        const int flags = i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        childFds[i] = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
        if (childFds[i] < 0) {
          // Saved first, since the closes in cleanup may change errno.
          const int err = errno;
          cleanup();
          fail("cannot open " + file + " for the child", err);
        }
        break;
      }
      case Stream::Kind::SameAsOutput:
        if (i != 2) throw std::runtime_error("only standard error can go where standard output goes");
        break;
      case Stream::Kind::Terminal: {
        if (i != 1) throw std::runtime_error("only standard output can be a terminal");
        // The parent reads the master side and the child writes to the other side. O_NOCTTY keeps
        // the terminal from becoming the test program's controlling terminal.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
          const int err = errno;
          if (master >= 0) ::close(master);
          cleanup();
          fail("posix_openpt", err);
        }
        parentFds[i] = master;
        childFds[i] = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (childFds[i] < 0) {
          const int err = errno;
          cleanup();
          fail("cannot open the terminal for the child", err);
        }
        termios mode{};
        ::tcgetattr(childFds[i], &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\r" added before "\n"
        ::tcsetattr(childFds[i], TCSANOW, &mode);
        winsize size{};
        // A new pseudo-terminal reports a size of 0 by 0; a fixed 80 columns gives programs that
        // fit their output to the width a usable one.
        size.ws_row = 24;
        size.ws_col = 80;
        ::ioctl(master, TIOCSWINSZ, &size);
        break;
      }
      case Stream::Kind::Inherit:
      case Stream::Kind::Closed: break;
    }
  }
  // Tells the parent why exec failed; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    cleanup();
    fail("pipe2");
  }

  // Puts the parent's buffered text out before anything the child may write to an inherited
  // stream.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    cleanup();
    closeFd(report[0]);
    closeFd(report[1]);
    fail("fork", err);
  }
  if (pid == 0) {
    if (options.ownGroup) ::setpgid(0, 0);
    // An ignored signal stays ignored across exec, so the parent's SIGPIPE setting would otherwise
    // reach the program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The signal mask also survives exec; clearing it keeps a signal blocked in the calling thread
    // from being blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (childFds[0] >= 0) placeOn(childFds[0], 0);
    if (childFds[1] >= 0) placeOn(childFds[1], 1);
    // Must follow the placing of standard output, so that descriptor 1 already leads to its final
    // destination when it is duplicated.
    if (options.err.kind == Stream::Kind::SameAsOutput) {
      ::dup2(1, 2);
    } else if (childFds[2] >= 0) {
      placeOn(childFds[2], 2);
    }
    for (int i = 0; i < 3; ++i)
      if (streams[i]->kind == Stream::Kind::Closed) ::close(i);
    if (options.umask) ::umask(*options.umask);
    int err = 0;
    // The descriptor's folder is entered first, so a relative `cwd` is resolved from there.
    if (options.cwdFd >= 0 && ::fchdir(options.cwdFd) != 0) err = errno;
    if (err == 0 && !cwd.empty() && ::chdir(cwd.c_str()) != 0) err = errno;
    if (err == 0) {
      if (options.execFd >= 0) ::fexecve(options.execFd, argv.data(), envp.data());
      else ::execve(program.c_str(), argv.data(), envp.data());
      // Reached only when exec failed, since a successful exec does not return.
      err = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }

  pid_ = pid;
  if (options.ownGroup) ::setpgid(pid, pid);  // also here: no race with an early signal()
  for (int& fd : childFds) closeFd(fd);
  // The parent's own write end has to go, or the read below would never see the end of the pipe
  // after a successful exec.
  closeFd(report[1]);
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  closeFd(report[0]);
  // A whole int means that the child sent an error; end of file means that exec closed the pipe.
  // The destructor does not run when a constructor throws, so the child is reaped and the pipes
  // are closed here.
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    pid_ = -1;
    for (int& fd : parentFds) closeFd(fd);
    fail("cannot run " + (program.empty() ? std::string("the given file") : program), execErr);
  }

  // Stays -1 where the kernel lacks the call; wait() then checks at short intervals instead.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  in_ = parentFds[0];
  out_ = parentFds[1];
  err_ = parentFds[2];
  // A stream with no parent end counts as ended from the start, so waiting for the end of output
  // does not hang on it.
  outEnded_ = out_ < 0;
  errEnded_ = err_ < 0;
  // Non-blocking, so write() can keep its time limit when the child is slow to read.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe2");
  // Started last, because the thread uses the descriptors and flags set above.
  reader_ = std::thread([this] { readLoop(); });
}

ChildProcess::~ChildProcess() {
  closeInput();
  // A child already reaped is not signalled, as its number may belong to another process by now.
  if (!status_ && pid_ > 0) {
    ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(raw);
  }
  if (reader_.joinable()) {
    {
      // The flag is set before the wake-up byte is sent, so the reader finds it when it wakes.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    reader_.join();
  }
  closeFd(out_);
  closeFd(err_);
  closeFd(pidFd_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

// Runs on the reader thread and keeps draining both streams, so the child does not stall on a full
// pipe while the test does something else.
void ChildProcess::readLoop() {
  char buffer[65536];
  while (true) {
    int out, err;
    {
      std::unique_lock lock(mutex_);
      if (closeOutRequested_ && out_ >= 0) {
        closeFd(out_);
        outEnded_ = true;
        changed_.notify_all();
      }
      // Taken under the lock for use outside it; poll skips an entry whose descriptor is -1.
      out = outEnded_ ? -1 : out_;
      err = errEnded_ ? -1 : err_;
    }
    if (out < 0 && err < 0) {
      // Nothing left to read: wait for the destructor's wake-up only.
      pollfd w{wake_[0], POLLIN, 0};
      while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) {
      char drop[16];
      [[maybe_unused]] const ssize_t n = ::read(wake_[0], drop, sizeof drop);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;  // closeOutput's request, handled at the top
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included, because text may still be waiting in the
      // pipe after the child has closed its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      // Zero is the end of a pipe. An error ends the stream too, such as the EIO that a Linux
      // terminal master gives once its other side is closed.
      if (n > 0) {
        (i == 0 ? outText_ : errText_).append(buffer, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? outEnded_ : errEnded_) = true;
      }
      changed_.notify_all();
    }
  }
}

// False does not mean that nothing was sent: part of `bytes` may already have reached the pipe.
// The limit matters only when the pipe is full, so even a limit of 0 writes what fits.
bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds limit) {
  if (in_ < 0) return false;
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{in_, POLLOUT, 0};
      const int r = ::poll(&p, 1, msLeft(deadline));
      if (r == 0) return false;
      if (r < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // EPIPE: the child closed it
  }
  return true;
}

// Gives the child end of file on a piped input. Repeated calls are harmless, and a later write()
// returns false.
void ChildProcess::closeInput() noexcept { closeFd(in_); }

void ChildProcess::closeOutput() {
  std::unique_lock lock(mutex_);
  // After the end of the stream the reader no longer touches this descriptor, so it can be closed
  // here.
  if (outEnded_) {
    closeFd(out_);
    return;
  }
  // The reader may be polling the descriptor right now, so it does the closing itself. Waiting
  // releases the lock, which the reader needs for that.
  closeOutRequested_ = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  changed_.wait(lock, [this] { return outEnded_ && out_ < 0; });
  closeOutRequested_ = false;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return outText_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return errText_;
}

// `done` runs with the lock held, so it should judge the text it is given and not call out() or
// err(). Output that ends early stops the wait, but the result still depends on `done`.
bool ChildProcess::waitForOutput(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return outEnded_ || done(outText_); });
  return done(outText_);
}

// Can come later than the child's exit: a process it started may have inherited the streams and
// still hold them open.
bool ChildProcess::waitForEndOfOutput(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return outEnded_ && errEnded_; });
}

// waitpid delivers a status once, so it is stored and later calls return it. The child is checked
// before the clock, so a limit of 0 still notices one that has ended.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = statusOf(raw);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;  // not ours to wait for
    const int left = msLeft(deadline);
    if (left == 0) return std::nullopt;
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      ::poll(&p, 1, left);  // readable once the child has exited
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

void ChildProcess::signal(int sig) {
  if (status_ || pid_ <= 0) return;
  ::kill(ownGroup_ ? -pid_ : pid_, sig);
}

// A negative number addresses the group, and signal 0 only tests for it. The stored status plays
// no part, so this can be true after the child is reaped, while others in its group live on.
bool ChildProcess::groupAlive() const { return ownGroup_ && pid_ > 0 && ::kill(-pid_, 0) == 0; }

ChildResult runChild(const ChildOptions& options, std::string_view input, std::chrono::milliseconds limit) {
  // One deadline covers all steps: if writing takes 4 s of a 10 s limit, 6 s remain for the output
  // and the exit.
  const auto deadline = Clock::now() + limit;
  auto left = [&] { return std::chrono::milliseconds(msLeft(deadline)); };
  ChildProcess child(options);
  // The result is ignored, because a child may properly end without reading all its input.
  if (!input.empty()) child.write(input, left());
  child.closeInput();
  // Waiting for the streams before the exit status makes the returned text complete.
  const bool ended = child.waitForEndOfOutput(left());
  const std::optional<int> status = ended ? child.wait(left()) : std::nullopt;
  if (!status) {
    const std::string what = options.args.empty() ? std::string("the child") : options.args[0];
    // Leaving by this throw destroys `child`, which kills and reaps the process.
    throw std::runtime_error(what + " did not end within " + std::to_string(limit.count()) + " ms; its output:\n" +
                             child.out() + child.err());
  }
  return {child.pid(), *status, child.out(), child.err()};
}

int runForked(const std::function<int()>& body, std::chrono::milliseconds limit) {
  // Otherwise the child would inherit the buffered text and could print it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      // An exception must not unwind into the child's copy of the calling test, so it becomes exit
      // code 125.
      code = 125;
    }
    ::_exit(code);
  }
  const auto deadline = Clock::now() + limit;
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      if (pidFd >= 0) ::close(pidFd);
      return statusOf(raw);
    }
    const int left = msLeft(deadline);
    // The kill is followed by a blocking wait, so no zombie is left behind when this throws.
    if (left == 0 || (r < 0 && errno != EINTR)) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      if (pidFd >= 0) ::close(pidFd);
      throw std::runtime_error("a forked test body did not end within " + std::to_string(limit.count()) + " ms");
    }
    if (pidFd >= 0) {
      pollfd p{pidFd, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

// A zombie still counts as present, and so does a process that may not be signalled, since that
// fails with EPERM instead of ESRCH.
bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// WNOWAIT leaves an ended child's status in place for a later wait, and WNOHANG keeps the call
// from blocking on running ones. Children that ended but were not reaped count too.
bool hasChildren() {
  siginfo_t info{};
  errno = 0;
  return !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD);
}

}  // namespace velkora::test_support
