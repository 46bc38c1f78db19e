// ProcessExecutor against the scripted fake worker (tests/support/fake_worker):
// every outcome, stop and kill, start failures, side files, chatty and broken
// workers. Every test ends with no child process left, reaped or running.
#include "velkora/measure/executor_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/measure/protocol.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {

// Readable values in failure messages.
void PrintTo(const Value& v, std::ostream* os) { *os << compactJson(v); }
// Both overloads must stay in velkora itself: googletest finds them through the namespace of the
// argument, and that lookup does not see into the unnamed namespace below.
void PrintTo(const Map& m, std::ostream* os) { *os << compactJson(Value(m)); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = AttemptResult::Kind;

const char* kindName(Kind k) {
  // Has no default label, so a compiler can warn when a new kind is not listed.
  switch (k) {
    case Kind::Done: return "Done";
    case Kind::Stopped: return "Stopped";
    case Kind::Error: return "Error";
    case Kind::Crashed: return "Crashed";
    case Kind::CrashedAfterPartial: return "CrashedAfterPartial";
  }
  return "?";
}

// The message of an Error, Crashed or CrashedAfterPartial result.
std::string messageOf(const AttemptResultPtr& r) {
  if (auto* e = dynamic_cast<const AttemptError*>(r.get())) return e->message;
  if (auto* c = dynamic_cast<const AttemptCrashed*>(r.get())) return c->message;
  if (auto* p = dynamic_cast<const AttemptCrashedAfterPartial*>(r.get())) return p->message;
  // Done and Stopped carry no message. The kind in brackets makes a failed comparison show what
  // came instead.
  return "<no message: " + std::string(kindName(r->kind())) + ">";
}

// Throws instead of using an ASSERT macro, which cannot be used in a function that returns a
// value. The exception ends the test and names the kind and message that came.
std::shared_ptr<const AttemptDone> done(const AttemptResultPtr& r) {
  auto d = std::dynamic_pointer_cast<const AttemptDone>(r);
  if (!d) throw std::runtime_error(std::string("expected Done, got ") + kindName(r->kind()) + ": " + messageOf(r));
  return d;
}

std::vector<std::string> splitBar(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find(" | ", start);
    // For the last part bar is npos, and substr cuts the oversized length at the end of the text.
    // "a | b" gives "a" and "b"; a text without a bar comes back whole.
    parts.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) return parts;
    start = bar + 3;
  }
}

// Polls for about 5 s, then asks once more, so a process that goes during the last sleep still
// counts as gone.
bool waitReaped(pid_t pid) {
  for (int i = 0; i < 500 && !test_support::processGone(pid); ++i) std::this_thread::sleep_for(10ms);
  return test_support::processGone(pid);
}

// Supplies the fake worker's command line, short time limits and a plain job. Each test has its
// own temporary folder, which serves as both workload and data folder.
class ExecutorTest : public ::testing::Test {
 protected:
  // Runs after the test body, whose local executors have by then been destroyed, so a child found
  // here was left by one of them.
  void TearDown() override {
    // The executors of the test are gone: no child may be left, running or
    // unreaped.
    EXPECT_FALSE(test_support::hasChildren()) << "a child process was left behind";
  }

  // The script options go before the word "worker"; the arguments after it are the same in each
  // test.
  std::vector<std::string> command(std::vector<std::string> options) const {
    std::vector<std::string> cmd{VELKORA_FAKE_WORKER};
    cmd.insert(cmd.end(), options.begin(), options.end());
    for (const char* a : {"worker", "--workloads"}) cmd.emplace_back(a);
    cmd.push_back(dir_.string());
    cmd.emplace_back("--data");
    cmd.push_back(dir_.string());
    return cmd;
  }

  // Limits short enough for tests of timeouts and kills to end quickly. Tests that depend on one
  // particular limit change it on the returned copy.
  static ProcessExecutorOptions fast() {
    ProcessExecutorOptions o;
    o.startTimeout = 10s;  // generous: sanitizer builds start slowly
    o.stopGrace = 300ms;
    o.pollInterval = 10ms;
    o.exitWait = 3s;
    o.stderrWait = 1s;
    o.writeTimeout = 2s;
    return o;
  }

  static Job job() {
    Job j;
    j.backend = "mlx";
    j.target = "mlx:gpu";
    j.workload = "resnet50";
    j.variantId = "resnet50-fp16";
    return j;
  }

  // The worker reports the name and the first value of this array, 0.25, which proves that it
  // could read the side file.
  static ArrayMap reference() {
    return ArrayMap{{"logits", NDArray(DType::float32, Shape{3}, std::vector<float>{0.25f, 1.0f, 2.0f})}};
  }

  static bool never() { return false; }

  test_support::TempDir tmp_{"vk_executor"};
  const fs::path dir_ = tmp_.path();
};

// A negative code is death by that signal, and 128 + n is how a shell reports signal n, so -11 and
// 139 read the same. The two differ for a signal without a name: -12 is surely a signal and keeps
// its number, while 140 may be an ordinary exit status and is shown as one.
TEST(DescribeExit, Table) {
  struct Case {
    std::optional<int> code;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "worker lost"},
      {-11, "crashed (SIGSEGV)"},
      {139, "crashed (SIGSEGV)"},
      {-9, "crashed (SIGKILL)"},
      {137, "crashed (SIGKILL)"},
      {-7, "crashed (SIGBUS)"},
      {-10, "crashed (SIGUSR1)"},
      {-12, "crashed (signal 12)"},
      {-14, "crashed (signal 14)"},
      {-31, "crashed (signal 31)"},
      {129, "crashed (SIGHUP)"},
      {140, "worker exited with status 140"},  // 12 has no name
      {128, "worker exited with status 128"},
      {159, "worker exited with status 159"},  // 31 has no name
      {160, "worker exited with status 160"},
      {70, "worker exited with status 70"},
      {0, "worker exited with status 0"},
      {127, "worker exited with status 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "none");
    EXPECT_EQ(ProcessExecutor::describeExit(c.code), c.text);
  }
}

TEST_F(ExecutorTest, EmptyCommandIsRejected) {
  // Both an empty list and an empty program name are refused in the constructor, before any
  // attempt.
  EXPECT_THROW(ProcessExecutor({}, dir_), ArgumentError);
  EXPECT_THROW(ProcessExecutor({""}, dir_), ArgumentError);
}

// A program that cannot be started at all is an exception, not a crashed attempt. A launcher that
// starts and then exits with 126 or 127 is a crash, as StartFailures shows.
TEST_F(ExecutorTest, ProgramThatCannotStartIsRaised) {
  ProcessExecutor ex({(dir_ / "no-such-worker").string(), "worker"}, dir_, fast());
  EXPECT_THROW(ex.run(job(), nullptr, never), FileSystemError);
  EXPECT_FALSE(ex.workerPid());
}

// Covers the plain path: the progress value, the stats, the exact job line, and a second job
// served by the same process.
TEST_F(ExecutorTest, DoneCarriesStatsAndKeepsTheWorker) {
  ProcessExecutor ex(command({"--jobs=done"}), dir_, fast());
  std::vector<double> fractions;
  const auto progress = [&](double f) { fractions.push_back(f); };
  const auto stop = never;

  const auto d = done(ex.run(job(), progress, stop));
  ASSERT_TRUE(d->stats);
  EXPECT_EQ(d->stats->at("ips"), Value(100.0));
  EXPECT_FALSE(d->rawOutput);
  EXPECT_EQ(fractions, std::vector<double>{0.5});
  // The job line as the worker received it.
  const Map& line = d->stats->at("job").asMap();
  // The fake worker returns the job line in its stats. The comparison covers the order of the keys
  // too, so a key that is added or moved in the line shows up here.
  EXPECT_EQ(line.keys(), (std::vector<std::string>{"type", "backend", "target", "workload", "variant_id", "cfg",
                                                   "rival_variant_id", "reference_path"}));
  EXPECT_EQ(line.at("type"), Value("job"));
  EXPECT_EQ(line.at("variant_id"), Value("resnet50-fp16"));
  EXPECT_EQ(line.at("cfg"), Value(MeasureConfig{}.toJson()));
  EXPECT_TRUE(line.at("rival_variant_id").isNull());
  EXPECT_TRUE(line.at("reference_path").isNull());

  const auto pid = ex.workerPid();
  ASSERT_TRUE(pid);
  done(ex.run(job(), progress, stop));
  EXPECT_EQ(ex.workerPid(), pid) << "one worker serves every attempt";
}

TEST_F(ExecutorTest, OutputBeforeReadyIsSkipped) {
  struct Case {
    const char* start;
    std::chrono::milliseconds startTimeout;
  };
  // slow-junk prints a line every 100 ms for 1 s: the limit applies to each
  // line, not to the whole start.
  const Case cases[] = {{"--start=junk", 10s}, {"--start=slow-junk", 600ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ProcessExecutorOptions o = fast();
    o.startTimeout = c.startTimeout;
    ProcessExecutor ex(command({c.start}), dir_, o);
    std::vector<double> fractions;
    done(ex.run(job(), [&](double f) { fractions.push_back(f); }, never));
    EXPECT_EQ(fractions, std::vector<double>{0.5}) << "a progress line before ready is not relayed";
  }
}

// Each way of failing before the worker is ready ends as Crashed and leaves no worker. The text is
// the reason, followed where there is any by the worker's error output, with " | " between the
// parts.
TEST_F(ExecutorTest, StartFailures) {
  struct Case {
    const char* start;
    const char* text;
  };
  const Case cases[] = {
      {"--start=silent", "worker did not start within 0.3 s"},
      {"--start=fatal", "worker failed to start: no engines | cannot read manifest.json"},
      // A launcher that cannot find or start the worker program.
      {"--start=exit126",
       "worker exited with status 126 | velkora: cannot run velkora-worker-x86_64: No such file or directory"},
      {"--start=exit127", "worker exited with status 127 | velkora: cannot locate the launcher"},
      {"--start=exit0", "worker exited with status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ProcessExecutorOptions o = fast();
    // Appears in the first expected text as "0.3 s", so the two must change together.
    o.startTimeout = 300ms;
    ProcessExecutor ex(command({c.start}), dir_, o);
    const AttemptResultPtr r = ex.run(job(), nullptr, never);
    EXPECT_EQ(r->kind(), Kind::Crashed) << kindName(r->kind());
    EXPECT_EQ(messageOf(r), c.text);
    EXPECT_FALSE(ex.workerPid());
  }
}

// After a timeout the executor must be usable again. That the silent processes are really gone is
// checked by TearDown, which finds any child that is left.
TEST_F(ExecutorTest, SilentWorkerIsKilledAndReaped) {
  ProcessExecutorOptions o = fast();
  o.startTimeout = 200ms;
  ProcessExecutor ex(command({"--start=silent"}), dir_, o);
  EXPECT_EQ(ex.run(job(), nullptr, never)->kind(), Kind::Crashed);
  // A second attempt starts a new worker, which again gets its own limit.
  EXPECT_EQ(messageOf(ex.run(job(), nullptr, never)), "worker did not start within 0.2 s");
}

// What decides the kind is whether partial stats had arrived: the same SIGSEGV is Crashed without
// them and CrashedAfterPartial with them. Exit status 139 must read like the signal itself.
TEST_F(ExecutorTest, CrashesDuringAJob) {
  struct Case {
    const char* jobs;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"--jobs=segv", Kind::Crashed, "crashed (SIGSEGV) | loading model from net.mlpackage"},
      {"--jobs=exit139", Kind::Crashed, "crashed (SIGSEGV) | loading model from net.mlpackage"},
      {"--jobs=exit70", Kind::Crashed, "worker exited with status 70 | loading model from net.mlpackage"},
      {"--jobs=sig12", Kind::Crashed, "crashed (signal 12) | loading model from net.mlpackage"},
      {"--jobs=partial-segv", Kind::CrashedAfterPartial, "crashed (SIGSEGV)"},
      {"--jobs=partial-fatal", Kind::CrashedAfterPartial, "worker failed: engine lost | eval set failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    ProcessExecutor ex(command({c.jobs}), dir_, fast());
    const AttemptResultPtr r = ex.run(job(), nullptr, never);
    EXPECT_EQ(r->kind(), c.kind) << kindName(r->kind());
    EXPECT_EQ(messageOf(r), c.text);
    // The stats sent before the crash must survive it unchanged.
    if (auto* p = dynamic_cast<const AttemptCrashedAfterPartial*>(r.get())) {
      EXPECT_EQ(p->stats, (Map{{"ips", 100.0}, {"phase", "timed"}}));
    }
    EXPECT_FALSE(ex.workerPid()) << "a crashed worker is forgotten";
    // The next attempt starts a fresh worker, which runs its script from the
    // top and crashes the same way.
    const AttemptResultPtr again = ex.run(job(), nullptr, never);
    EXPECT_EQ(again->kind(), c.kind);
    EXPECT_EQ(messageOf(again), c.text);
  }
}

// The script names one behaviour per job, separated by commas. An error answer means that the job
// failed and not the process, so all three jobs must reach the same worker; an error without a
// message gets the text "worker error".
TEST_F(ExecutorTest, ErrorsKeepTheWorker) {
  ProcessExecutor ex(command({"--jobs=error,error-nomsg,done"}), dir_, fast());
  const AttemptResultPtr first = ex.run(job(), nullptr, never);
  EXPECT_EQ(first->kind(), Kind::Error);
  EXPECT_EQ(messageOf(first), "ValueError: bad input");
  const auto pid = ex.workerPid();
  const AttemptResultPtr second = ex.run(job(), nullptr, never);
  EXPECT_EQ(second->kind(), Kind::Error);
  EXPECT_EQ(messageOf(second), "worker error");
  done(ex.run(job(), nullptr, never));
  EXPECT_EQ(ex.workerPid(), pid);
}

// The deadline is four times the time asked for plus the margin, and at least the floor. The time
// asked for is the loop plus 8 or 20 probes of a sixth of the loop, each at least 0.25 s. Quick
// with standard probes: 4 x (1 + 8 x 0.25) + 300 = 312 s. Default with standard probes: 4 x (2 + 8
// x 0.333) + 300 = 318.667 s.
TEST(AttemptDeadline, FromTheMeasurementConfiguration) {
  ProcessExecutorOptions defaults;  // a 300 s margin, a 60 s floor
  ProcessExecutorOptions tight;
  // Small enough to show the floor: 4 x 0.1 + 1 = 1.4 s is raised to 2 s, while 4 x 1 + 1 = 5 s
  // stands.
  tight.deadlineMargin = 1s;
  tight.deadlineFloor = 2s;
  MeasureConfig quick;
  quick.minSeconds = 1.0;
  struct Case {
    const char* what;
    MeasureConfig cfg;
    ProcessExecutorOptions options;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"a benchmark attempt: 4 x 2 s + the margin", MeasureConfig{}, defaults, 308s},
      {"a quick attempt", quick, defaults, 304s},
      {"standard probes: 8 of at least 0.25 s", quick.copyWith({.probes = std::string("standard")}), defaults, 312s},
      {"standard probes: 8 of a sixth of the loop", MeasureConfig{}.copyWith({.probes = std::string("standard")}),
       defaults, 318667ms},
      {"deep probes: 20 of at least 0.25 s", quick.copyWith({.probes = std::string("deep")}), defaults, 324000ms},
      {"a compile only: the margin", MeasureConfig{}.copyWith({.prepareOnly = true}), defaults, 300s},
      {"no time asked for", quick.copyWith({.minSeconds = 0.0}), defaults, 300s},
      {"a NaN time counts as none", quick.copyWith({.minSeconds = std::nan("")}), defaults, 300s},
      {"an absurd time is bounded", quick.copyWith({.minSeconds = 1e300}), defaults, 86400s + 300s},
      {"never below the floor", quick.copyWith({.minSeconds = 0.1}), tight, 2s},
      {"above the floor", quick, tight, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(attemptDeadline(c.cfg, c.options), c.want);
  }
}

// A worker that lives but says nothing must not hold up the run: it is ended at the deadline and
// the next job gets a new one. Partial stats that came before the silence still decide the kind.
TEST_F(ExecutorTest, AWorkerThatGoesSilentIsEndedAsHungAndReplaced) {
  ProcessExecutorOptions o = fast();
  // With the usual floor of 60 s each case would take a minute; at zero the computed 1.4 s
  // applies.
  o.deadlineFloor = 0ms;
  o.deadlineMargin = 1s;
  Job j = job();
  j.cfg.minSeconds = 0.1;  // a deadline of 4 x 0.1 s + 1 s
  struct Case {
    const char* what;
    const char* jobs;
    bool stopWorker;  // the worker is stopped (SIGSTOP) before the attempt
    Kind kind;
  };
  // Each worker answers its first job and then fails as the case says.
  const Case cases[] = {
      {"silent after its progress line", "--jobs=done,hang", false, Kind::Crashed},
      {"silent after its partial stats", "--jobs=done,partial-hang", false, Kind::CrashedAfterPartial},
      {"a stopped worker", "--jobs=done", true, Kind::Crashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessExecutor ex(command({c.jobs}), dir_, o);
    done(ex.run(j, nullptr, never));
    const std::optional<pid_t> silent = ex.workerPid();
    ASSERT_TRUE(silent);
    if (c.stopWorker) {
      // SIGSTOP leaves the process alive with its pipes open, so neither an exit nor a closed pipe
      // tells the executor, just the missing answer.
      ASSERT_EQ(::kill(*silent, SIGSTOP), 0);
    }
    const AttemptResultPtr r = ex.run(j, nullptr, never);
    EXPECT_EQ(r->kind(), c.kind) << kindName(r->kind());
    // Compares the first part alone, because lines of the worker's error output may follow it.
    EXPECT_EQ(splitBar(messageOf(r)).front(), "worker hung: no answer within 1.4 s") << messageOf(r);
    EXPECT_TRUE(waitReaped(*silent));
    EXPECT_FALSE(ex.workerPid());
    // The run goes on with a new worker.
    done(ex.run(j, nullptr, never));
    EXPECT_NE(ex.workerPid(), silent);
  }

  // A box attempt whose worker goes silent after arming.
  ProcessExecutor box(command({"--jobs=box-hang"}), dir_, o);
  const AttemptResultPtr r = box.runBox(j, nullptr, never);
  EXPECT_EQ(r->kind(), Kind::Crashed) << kindName(r->kind());
  EXPECT_EQ(splitBar(messageOf(r)).front(), "worker hung: no answer within 1.4 s");
}

// The deadline is meant for the worker's silence, not for delays on this side. An answer that is
// already waiting when this process wakes up must still be accepted, though the clock is past the
// deadline.
TEST_F(ExecutorTest, TimeThisProcessSpendsStoppedIsNotHeldAgainstTheWorker) {
  ProcessExecutorOptions o = fast();
  o.deadlineFloor = 0ms;
  o.deadlineMargin = 1s;
  Job j = job();
  j.cfg.minSeconds = 0.1;
  ProcessExecutor ex(command({"--jobs=done"}), dir_, o);
  // The worker has answered; this process is held up (as by Ctrl-Z and fg)
  // for longer than the deadline before it reads the answer.
  bool stalled = false;
  const auto progress = [&](double) {
    // std::exchange lets the stall happen on the first progress call alone. Its 3 s are well over
    // the deadline of 4 x 0.1 + 1 = 1.4 s.
    if (!std::exchange(stalled, true)) std::this_thread::sleep_for(3s);
  };
  done(ex.run(j, progress, never));
  EXPECT_TRUE(stalled);
}

TEST_F(ExecutorTest, StopAnsweredInTimeKeepsTheWorker) {
  ProcessExecutor ex(command({"--jobs=hang-stop,done"}), dir_, fast());
  bool running = false;
  // The check turns true once progress has arrived, so the stop reaches a job that is certainly
  // under way.
  const AttemptResultPtr r = ex.run(job(), [&](double) { running = true; }, [&] { return running; });
  // Compares pointers, which works because all stopped results share one instance.
  EXPECT_EQ(r, AttemptStopped::instance());
  const auto pid = ex.workerPid();
  ASSERT_TRUE(pid);
  done(ex.run(job(), nullptr, never));
  EXPECT_EQ(ex.workerPid(), pid);
}

// The worker never answers the stop, so the attempt ends by a kill after the grace of 300 ms. It
// still counts as stopped and not as crashed, and the second round shows that the executor
// recovers.
TEST_F(ExecutorTest, WorkerIgnoringStopIsKilledAfterTheGrace) {
  ProcessExecutor ex(command({"--jobs=hang"}), dir_, fast());
  std::vector<pid_t> pids;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    bool running = false;
    int checksAfterStop = 0;
    bool stopSeen = false;
    // stopSeen becomes true in the call that first answers true, so each later call within the
    // attempt is counted.
    const auto stop = [&] {
      if (stopSeen) ++checksAfterStop;
      stopSeen = running;
      return running;
    };
    const auto progress = [&](double) {
      running = true;
      // Taken while the job runs, because workerPid is empty once the worker has been killed.
      pids.push_back(*ex.workerPid());
    };
    const AttemptResultPtr r = ex.run(job(), progress, stop);
    EXPECT_EQ(r, AttemptStopped::instance());
    EXPECT_EQ(checksAfterStop, 0) << "once the stop is sent the check is not asked again";
    ASSERT_EQ(pids.size(), static_cast<std::size_t>(attempt) + 1);
    EXPECT_TRUE(waitReaped(pids.back()));
    EXPECT_FALSE(ex.workerPid());
  }
  EXPECT_NE(pids[0], pids[1]) << "the attempt after a kill starts a new worker";
}

// The job line carries the path of the file instead of the arrays. The file has to be gone after a
// finished job and after a crash alike, or the worker folder would fill up over a long run.
TEST_F(ExecutorTest, ReferenceOutputsTravelInASideFileRemovedAfterwards) {
  // The worker crashes on its second job: the file goes either way.
  ProcessExecutor ex(command({"--jobs=done,segv"}), dir_, fast());
  Job j = job();
  j.reference = reference();
  const auto d = done(ex.run(j, nullptr, never));
  // The name is made of the pid of this process, not the worker's, and a counter that starts at 0.
  const fs::path first = workerFolder(dir_) / refFileName(::getpid(), 0);
  EXPECT_EQ(d->stats->at("job").asMap().at("reference_path"), Value(first.string()));
  EXPECT_EQ(d->stats->at("ref_keys"), Value(List{Value("logits")}));
  EXPECT_EQ(d->stats->at("ref_first"), Value(0.25));
  EXPECT_FALSE(fs::exists(first));

  EXPECT_EQ(ex.run(j, nullptr, never)->kind(), Kind::Crashed);
  EXPECT_TRUE(fs::is_empty(workerFolder(dir_)));
}

// An exception from a callback passes through run with its type and is not turned into an error
// result. That holds for Stopped too: thrown by the check, it comes out as an exception and not as
// AttemptStopped. The reference file must go on this path as well.
TEST_F(ExecutorTest, CallbackFailuresAreRaisedAndTheReferenceFileRemoved) {
  ProcessExecutor ex(command({"--jobs=done"}), dir_, fast());
  Job j = job();
  j.reference = reference();
  EXPECT_THROW(ex.run(j, [](double) { throw std::runtime_error("sink failed"); }, never), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(workerFolder(dir_)));
  // A worker that waits for the stop, so the check is certainly asked.
  ProcessExecutor waiting(command({"--jobs=hang-stop"}), dir_, fast());
  EXPECT_THROW(waiting.run(j, nullptr, []() -> bool { throw Stopped(); }), Stopped);
  EXPECT_TRUE(fs::is_empty(workerFolder(dir_)));
}

// Files are tied to a worker by the pid in their name, so closing an executor must not touch those
// of another process that shares the folder.
TEST_F(ExecutorTest, TheRawFilesOfAWorkerThatIsGoneAreRemoved) {
  ProcessExecutor ex(command({"--jobs=done"}), dir_, fast());
  done(ex.run(job(), nullptr, never));
  const pid_t pid = *ex.workerPid();
  // Raw outputs the worker wrote and never delivered, and another program's.
  const fs::path mine = workerFolder(dir_) / rawFileName(pid, 7);
  const fs::path other = workerFolder(dir_) / rawFileName(1, 0);
  test_support::writeFile(mine, "x");
  test_support::writeFile(other, "x");
  ex.close();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
}

// endAllWorkers reaches workers whose attempts are still running on other threads. Those attempts
// are not told beforehand, so they see their worker die by SIGKILL and return that as a crash.
TEST_F(ExecutorTest, EndAllWorkersKillsEveryWorkerAndRemovesItsSideFiles) {
  ProcessExecutor a(command({"--jobs=hang"}), dir_, fast());
  ProcessExecutor b(command({"--jobs=hang"}), dir_, fast());
  // Fulfilled from the progress callbacks. Waiting for both ensures that each executor has a
  // worker with a pid before the files are named after them.
  std::promise<void> aRuns, bRuns;
  auto ra = std::async(std::launch::async, [&] {
    return a.run(
        job(), [&](double) { aRuns.set_value(); }, never);
  });
  auto rb = std::async(std::launch::async, [&] {
    return b.run(
        job(), [&](double) { bRuns.set_value(); }, never);
  });
  aRuns.get_future().wait();
  bRuns.get_future().wait();
  const pid_t pa = *a.workerPid();
  const pid_t pb = *b.workerPid();
  // Raw files carry the pid of a worker, the reference file that of this process; both kinds must
  // be removed, whatever their counter.
  const std::vector<fs::path> theirs = {workerFolder(dir_) / rawFileName(pa, 0),
                                        workerFolder(dir_) / rawFileName(pb, 3),
                                        workerFolder(dir_) / refFileName(::getpid(), 5)};
  for (const fs::path& p : theirs) test_support::writeFile(p, "x");
  const fs::path other = workerFolder(dir_) / rawFileName(1, 0);
  test_support::writeFile(other, "x");

  ProcessExecutor::endAllWorkers();
  EXPECT_TRUE(waitReaped(pa));
  EXPECT_TRUE(waitReaped(pb));
  for (const fs::path& p : theirs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(other));
  // The attempts under way end as crashes.
  EXPECT_EQ(messageOf(ra.get()), "crashed (SIGKILL)");
  EXPECT_EQ(messageOf(rb.get()), "crashed (SIGKILL)");
}

// The worker names the file to read, so the executor checks that path. Anything but a readable raw
// file directly in the worker folder is ignored, and the attempt still counts as done with its
// stats.
TEST_F(ExecutorTest, RawOutputsAreReadOnlyFromTheWorkerFolder) {
  struct Case {
    const char* raw;
    bool read;
  };
  const Case cases[] = {{"--raw=ok", true},       {"--raw=missing", false}, {"--raw=outside", false},
                        {"--raw=badname", false}, {"--raw=symlink", false}, {"--raw=corrupt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    ProcessExecutor ex(command({c.raw}), dir_, fast());
    const auto d = done(ex.run(job(), nullptr, never));
    ASSERT_TRUE(d->stats);
    // The path is part of the exchange with the worker and must not reach the stats, even when the
    // file was refused.
    EXPECT_FALSE(d->stats->contains("raw_output_path"));
    EXPECT_EQ(d->rawOutput.has_value(), c.read);
    if (d->rawOutput) {
      EXPECT_EQ(d->rawOutput->keys(), std::vector<std::string>{"out"});
      EXPECT_EQ(d->rawOutput->at("out").toFloat64List(), (std::vector<double>{1.5, 2.5}));
    }
    // Ends the worker, which is when its remaining raw files are removed; the listing below
    // depends on that.
    ex.close();
    // Read files are deleted, and so are the raw_ files of the worker that is
    // gone (a link goes, not what it points to); anything else the executor
    // refused is left alone.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_directory()) left.push_back(e.path().lexically_relative(dir_).string());
    }
    std::sort(left.begin(), left.end());
    // "missing" never had a file, and a corrupt one has the name of a raw file of this worker, so
    // it goes with the worker.
    if (c.read || std::string(c.raw) == "--raw=missing" || std::string(c.raw) == "--raw=corrupt") {
      EXPECT_TRUE(left.empty()) << left.front();
    } else if (std::string(c.raw) == "--raw=badname") {
      // Lies in the right folder under a name that does not follow the raw file pattern, so it is
      // neither read nor removed.
      EXPECT_EQ(left, std::vector<std::string>{"worker/other.npz"});
    } else if (std::string(c.raw) == "--raw=outside") {
      ASSERT_EQ(left.size(), 1u);
      // Has the right kind of name but lies in the data folder itself, one level above the worker
      // folder, so it stays.
      EXPECT_EQ(left[0].rfind("raw_", 0), 0u) << left[0];
    } else {
      // The link had a raw file name and is removed; its target must remain, with its content.
      EXPECT_EQ(left, std::vector<std::string>{"target.npz"});
      EXPECT_EQ(test_support::readFile(dir_ / "target.npz").empty(), false);
    }
    // The cases share one folder, so it is emptied before the next one lists what is left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(ExecutorTest, HugeStandardErrorIsDrainedAndItsLastLinesScrubbed) {
  ProcessExecutor ex(command({"--jobs=huge-stderr"}), dir_, fast());
  // A worker blocked on a full pipe would hang the attempt; the stop turns
  // that into a failure of this test instead.
  const auto until = std::chrono::steady_clock::now() + 60s;
  const AttemptResultPtr r = ex.run(job(), nullptr, [&] { return std::chrono::steady_clock::now() > until; });
  ASSERT_EQ(r->kind(), Kind::CrashedAfterPartial) << kindName(r->kind());
  const std::vector<std::string> parts = splitBar(messageOf(r));
  // The exit text plus the last 20 lines of error output.
  ASSERT_EQ(parts.size(), 21u);
  EXPECT_EQ(parts[0], "crashed (SIGSEGV)");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(parts[static_cast<std::size_t>(i) + 1],
              "final " + std::to_string(i + 5) + " at file_" + std::to_string(i + 5) + ".txt");
  }
}

// Lines that are no valid message must neither end the attempt nor be taken for progress; the
// result that comes after them still counts.
TEST_F(ExecutorTest, ChattyAndGarbledOutputIsSkipped) {
  for (const char* jobs : {"--jobs=chatty", "--jobs=garbage"}) {
    SCOPED_TRACE(jobs);
    ProcessExecutor ex(command({jobs}), dir_, fast());
    int progressCalls = 0;
    const auto d = done(ex.run(job(), [&](double) { ++progressCalls; }, never));
    ASSERT_TRUE(d->stats);
    EXPECT_EQ(d->stats->at("ips"), Value(100.0));
    EXPECT_EQ(progressCalls, 0);
  }
}

TEST_F(ExecutorTest, ClosedInputIsABrokenPipeNotASignal) {
  // The worker closes its input after the first job and exits 3 a second
  // later: the next job line meets EPIPE, which must not end this process.
  ProcessExecutor ex(command({"--jobs=close-stdin"}), dir_, fast());
  done(ex.run(job(), nullptr, never));
  const AttemptResultPtr r = ex.run(job(), nullptr, never);
  EXPECT_EQ(r->kind(), Kind::Crashed);
  EXPECT_EQ(messageOf(r), "worker exited with status 3");
  // With a null new action, sigaction reports the current setting without changing it. SIGPIPE
  // must be ignored in this process, since its default action would end the process on the write
  // to the closed pipe.
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// A worker may die while no attempt is running, by itself or through a signal from outside. The
// next attempt must start a new one and succeed instead of reporting the old death as its own
// crash.
TEST_F(ExecutorTest, WorkerGoneBetweenAttemptsIsReplaced) {
  struct Case {
    const char* jobs;
    bool killFromOutside;
  };
  const Case cases[] = {{"--jobs=exit-after-done", false}, {"--jobs=done", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    ProcessExecutor ex(command({c.jobs}), dir_, fast());
    done(ex.run(job(), nullptr, never));
    const auto pid = ex.workerPid();
    ASSERT_TRUE(pid);
    if (c.killFromOutside) {
      ::kill(*pid, SIGKILL);
    }
    // Without this wait the next job could be sent to a worker that is still on its way out, and
    // the test would depend on timing.
    ASSERT_TRUE(waitReaped(*pid));
    done(ex.run(job(), nullptr, never));
    EXPECT_NE(ex.workerPid(), pid);
  }
}

// Close must work before the first job, with a live worker that obeys or ignores "quit", and with
// one that has already died. In each case the executor can be used again afterwards.
TEST_F(ExecutorTest, CloseEndsTheWorker) {
  struct Case {
    const char* options;
    bool dieFirst;
  };
  const Case cases[] = {
      {"--on-quit=exit", false},    // leaves on "quit"
      {"--on-quit=ignore", false},  // ignores "quit" and its closed input: killed
      {"--jobs=exit-after-done", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ProcessExecutorOptions o = fast();
    // Bounds the time spent on the worker that ignores "quit" before it is killed.
    o.exitWait = 300ms;
    ProcessExecutor ex(command({c.options}), dir_, o);
    ex.close();  // no worker yet: nothing happens
    done(ex.run(job(), nullptr, never));
    const auto pid = ex.workerPid();
    ASSERT_TRUE(pid);
    if (c.dieFirst) {
      ASSERT_TRUE(waitReaped(*pid));
    }
    ex.close();
    EXPECT_FALSE(ex.workerPid());
    // Asks once and does not poll, because the process must already be gone when close returns.
    EXPECT_TRUE(test_support::processGone(*pid)) << "close returns with the worker reaped";
    // A later attempt starts another worker.
    done(ex.run(job(), nullptr, never));
    EXPECT_NE(ex.workerPid(), pid);
  }
}

TEST_F(ExecutorTest, WorkerInheritsOnlyItsStandardStreams) {
  // A descriptor the application opened without O_CLOEXEC, and a second
  // worker's pipes: neither may reach a worker, or one worker could hold
  // another's output open and hide its end.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ProcessExecutor first(command({"--jobs=fds"}), dir_, fast());
  ProcessExecutor second(command({"--jobs=fds"}), dir_, fast());
  const auto a = done(first.run(job(), nullptr, never));
  const auto b = done(second.run(job(), nullptr, never));
  ::close(leaky);
  // The worker lists the descriptors it holds besides its standard streams. The second one starts
  // while the pipes of the first are open, so its list would show those too.
  EXPECT_EQ(a->stats->at("fds"), Value(List{}));
  EXPECT_EQ(b->stats->at("fds"), Value(List{}));
}

// ---- box attempts ---------------------------------------------------------

TEST_F(ExecutorTest, BoxJobGetsTheWindowOnceArmed) {
  ProcessExecutor ex(command({"--jobs=box"}), dir_, fast());
  std::promise<BoxWindow> promise;
  std::shared_future<BoxWindow> window = promise.get_future().share();
  int armed = 0;
  // The window comes later, from another thread, as the other cards arm.
  std::thread other;
  // Returns at once with a future that is not ready. The executor must keep waiting for it after
  // the callback has returned; here the value follows about 100 ms later.
  const auto arm = [&] {
    ++armed;
    other = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      promise.set_value(BoxWindow{1'700'000'000'000'000, 1'700'000'005'000'000});
    });
    return window;
  };
  const AttemptResultPtr r = ex.runBox(job(), arm, never);
  // Joined before done, which may throw: destroying a thread that is still joinable would end the
  // whole test program.
  other.join();
  const auto d = done(r);
  EXPECT_EQ(armed, 1);
  ASSERT_TRUE(d->stats);
  // Times in microseconds since the epoch need more than 32 bits, so this also shows that they
  // reach the worker without loss.
  EXPECT_EQ(d->stats->at("start_us"), Value(std::int64_t{1'700'000'000'000'000}));
  EXPECT_EQ(d->stats->at("end_us"), Value(std::int64_t{1'700'000'005'000'000}));
}

TEST_F(ExecutorTest, BoxStopWhileWaitingForTheWindow) {
  struct Case {
    const char* jobs;
    bool killed;
  };
  // The window never comes: the stop must end the attempt either way, by the
  // worker's answer or by the kill after the grace.
  const Case cases[] = {{"--jobs=box", false}, {"--jobs=box-hang,box", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    ProcessExecutor ex(command({c.jobs}), dir_, fast());
    // Stays alive and unset during the attempt. If it were destroyed earlier, the future would
    // become ready with a broken promise error and the wait would end for the wrong reason.
    std::promise<BoxWindow> never_set;
    std::shared_future<BoxWindow> window = never_set.get_future().share();
    bool armed = false;
    std::optional<pid_t> pid;
    const auto arm = [&] {
      armed = true;
      pid = ex.workerPid();
      return window;
    };
    // The stop turns true as soon as the worker has armed, so it falls into the wait for the
    // window.
    const AttemptResultPtr r = ex.runBox(job(), arm, [&] { return armed; });
    EXPECT_EQ(r, AttemptStopped::instance());
    ASSERT_TRUE(pid);
    // A worker that answered the stop is kept for the next job; one that had to be killed is
    // forgotten.
    EXPECT_EQ(!ex.workerPid(), c.killed);
    if (c.killed) {
      EXPECT_TRUE(waitReaped(*pid));
    }
  }
}

// Differs from run for the same scripts: partial-segv and partial-fatal give CrashedAfterPartial
// there but plain Crashed here, because a box result has no use for stats from before the window.
TEST_F(ExecutorTest, BoxFailures) {
  struct Case {
    const char* jobs;
    Kind kind;
    const char* text;
  };
  // A box attempt never reports partial stats: partial lines are skipped.
  const Case cases[] = {
      {"--jobs=segv", Kind::Crashed, "crashed (SIGSEGV) | loading model from net.mlpackage"},
      {"--jobs=partial-fatal", Kind::Crashed, "worker failed: engine lost | eval set failed"},
      {"--jobs=partial-segv", Kind::Crashed, "crashed (SIGSEGV)"},
      {"--jobs=error", Kind::Error, "ValueError: bad input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    ProcessExecutor ex(command({c.jobs}), dir_, fast());
    const AttemptResultPtr r = ex.runBox(job(), nullptr, never);
    EXPECT_EQ(r->kind(), c.kind) << kindName(r->kind());
    EXPECT_EQ(messageOf(r), c.text);
  }
}

// Both kinds of attempt go through the same process, so a switch between them must not restart it.
// The window is set beforehand and is ready as soon as the worker arms.
TEST_F(ExecutorTest, OneExecutorServesRunAndRunBox) {
  ProcessExecutor ex(command({"--jobs=box"}), dir_, fast());
  std::promise<BoxWindow> promise;
  promise.set_value(BoxWindow{10, 20});
  std::shared_future<BoxWindow> window = promise.get_future().share();
  done(ex.run(job(), nullptr, never));
  const auto pid = ex.workerPid();
  const auto d = done(ex.runBox(job(), [&] { return window; }, never));
  EXPECT_EQ(d->stats->at("end_us"), Value(20));
  EXPECT_EQ(ex.workerPid(), pid);
}

TEST_F(ExecutorTest, BoxCardsRunSideBySide) {
  // Two cards on two executors and threads, released together once both
  // have armed, as the box stage does.
  ProcessExecutor card1(command({"--jobs=box"}), dir_, fast());
  ProcessExecutor card2(command({"--jobs=box"}), dir_, fast());
  std::mutex mutex;
  int arrived = 0;
  std::promise<BoxWindow> promise;
  const std::shared_future<BoxWindow> window = promise.get_future().share();
  // Called from both threads, so the lock guards the counter and makes sure that the promise is
  // set once, by whichever card comes second. The first card gets a future that is not yet ready
  // and must wait without blocking the other.
  const auto arm = [&] {
    std::lock_guard lock(mutex);
    if (++arrived == 2) promise.set_value(BoxWindow{100, 200});
    return window;
  };
  // Each thread writes its own result, and both are read after the joins, so they need no lock.
  AttemptResultPtr r1, r2;
  std::thread t1([&] { r1 = card1.runBox(job(), arm, never); });
  std::thread t2([&] { r2 = card2.runBox(job(), arm, never); });
  t1.join();
  t2.join();
  EXPECT_EQ(arrived, 2);
  for (const AttemptResultPtr& r : {r1, r2}) {
    const auto d = done(r);
    EXPECT_EQ(d->stats->at("start_us"), Value(100));
    EXPECT_EQ(d->stats->at("end_us"), Value(200));
  }
}

}  // namespace
}  // namespace velkora
