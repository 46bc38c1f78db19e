// The worker program as a real process: spawned with pipes on its standard
// streams, the scripted test engine found through the dynamic linker's path,
// and the tiny pack.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velkora/formats/pyjson.hpp"
#include "velkora/measure/protocol.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

// One worker process. Standard error goes to a file; every line read from
// standard output is kept, protocol or not.
class WorkerProcess {
 public:
  WorkerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const fs::path& stderrFile)
      : child_([&] {
          test_support::ChildOptions options;
          options.args = args;
          for (const auto& [k, v] : env) options.env[k] = v;
          options.err = test_support::Stream::toFile(stderrFile);
          return options;
        }()) {}

  void send(const Map& message) { sendRaw(encodeWorkerLine(message) + "\n"); }
  void sendRaw(const std::string& bytes) { ASSERT_TRUE(child_.write(bytes)); }
  void closeInput() { child_.closeInput(); }
  // Nobody reads the worker's answers any more.
  void closeOutput() {
    child_.closeOutput();
    ended_ = true;
  }
  pid_t pid() const { return child_.pid(); }

  // The next protocol message, or nothing at the end of the output or after
  // `timeout`.
  std::optional<Map> next(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto keep = [this](std::string l) { lines_.push_back(std::move(l)); };
    while (true) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        allLines.push_back(line);
        if (auto m = decodeWorkerLine(line)) return m;
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const bool more = child_.waitForOutput([this](const std::string& out) { return out.size() > read_; }, left);
      const std::string out = child_.out();
      splitter_.feed(std::string_view(out).substr(read_), keep);
      read_ = out.size();
      if (!more && child_.waitForEndOfOutput(0ms)) {
        splitter_.finish(keep);
        ended_ = true;
      }
    }
  }
  // The next message of one of the types, skipping progress lines.
  std::optional<Map> nextOf(const std::string& type, std::chrono::milliseconds timeout = 30s) {
    while (auto m = next(timeout)) {
      if (m->at("type").asString() == type) return m;
      if (m->at("type").asString() != "progress") return m;
    }
    return std::nullopt;
  }

  // The exit status, waiting at most `timeout`; nothing when it is still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 15s) { return child_.wait(timeout); }

  std::vector<std::string> allLines;

 private:
  test_support::ChildProcess child_;
  LineSplitter splitter_;
  std::size_t read_ = 0;  // bytes of the output fed to the splitter
  std::vector<std::string> lines_;
  bool ended_ = false;
};

Map peakJob(const Map& cfg) {
  return Map{{"type", "job"},
             {"backend", "mlx"},
             {"target", "mlx:cpu"},
             {"workload", "peak_tiny"},
             {"variant_id", "peak_tiny.mlx.fp16"},
             {"cfg", cfg},
             {"rival_variant_id", Value()},
             {"reference_path", Value()}};
}

Map cfgOf(double minSeconds, std::int64_t iters, bool eval = true) {
  return Map{{"min_seconds", minSeconds}, {"min_iters", iters}, {"max_iters", iters}, {"warmup_iters", 2},
             {"probes", "none"},          {"eval", eval},       {"rotate_k", 8}};
}

class WorkerProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<WorkerProcess> start(std::map<std::string, std::string> env,
                                       const fs::path& pack = VELKORA_TINY_PACK,
                                       const std::string& program = VELKORA_WORKER_PROGRAM) {
    env.try_emplace("LD_LIBRARY_PATH", std::string(VELKORA_TEST_ENGINES_DIR) + "/table");
    return std::make_unique<WorkerProcess>(
        std::vector<std::string>{program, "worker", "--workloads", pack.string(), "--data", data_.path().string()},
        env, data_.path() / "stderr.txt");
  }
  std::string stderrText() const { return test_support::readFile(data_.path() / "stderr.txt"); }

  TempDir data_;
};

TEST_F(WorkerProgramTest, AnswersDescribeAndAJobThenQuits) {
  auto w = start({{"VKTEST_VIRTUAL_CLOCK", "1"}, {"VKTEST_PREDICT_SECONDS", "0.002"}});
  auto ready = w->next();
  ASSERT_TRUE(ready) << stderrText();
  EXPECT_EQ(ready->at("type").asString(), "ready");
  // Descriptor 1 now goes where standard error goes: stray engine output can
  // never reach the protocol pipe.
  const std::string self = "/proc/" + std::to_string(w->pid()) + "/fd/";
  EXPECT_EQ(fs::read_symlink(self + "1"), fs::read_symlink(self + "2"));
  EXPECT_EQ(fs::read_symlink(self + "2"), data_.path() / "stderr.txt");

  w->send(Map{{"type", "describe"}, {"backends", List{"mlx"}}});
  auto backends = w->nextOf("backends");
  ASSERT_TRUE(backends) << stderrText();
  const Value& mlx = backends->at("backends").asList().at(0);
  EXPECT_EQ(mlx["name"].asString(), "mlx");
  EXPECT_TRUE(mlx["available"].asBool());
  EXPECT_EQ(mlx["versions"]["testengine"].asString(), "1.0.0") << "not the scripted test engine";

  w->send(peakJob(cfgOf(0.05, 40)));
  auto partial = w->nextOf("partial");
  ASSERT_TRUE(partial) << stderrText();
  auto done = w->nextOf("done");
  ASSERT_TRUE(done) << stderrText();
  const Value& stats = done->at("stats");
  // Every timed call takes exactly 2 ms on the engine's clock.
  EXPECT_EQ(stats["iterations"].asInt(), 40);
  EXPECT_DOUBLE_EQ(stats["ips"].asDouble(), 500.0);
  EXPECT_DOUBLE_EQ(stats["tops"].asDouble(), 1024.0 * 500.0 / 1e12);
  EXPECT_EQ(stats["timer"].asString(), "test-clock");
  EXPECT_FALSE(stats.contains("_raw_output"));
  EXPECT_EQ(partial->at("stats")["ips"].asDouble(), stats["ips"].asDouble());
  // eval is on, so the cold call's outputs went to a raw_ file of this worker.
  ASSERT_TRUE(stats["raw_output_path"].isString());
  const fs::path raw = stats["raw_output_path"].asString();
  EXPECT_EQ(raw.parent_path(), data_.path() / "worker");
  EXPECT_EQ(raw.filename().string().rfind("raw_", 0), 0u);
  EXPECT_TRUE(fs::exists(raw));

  w->send(Map{{"type", "quit"}});
  EXPECT_EQ(w->waitExit(), 0);
  for (const auto& line : w->allLines) EXPECT_EQ(line.rfind(std::string(kWorkerLinePrefix), 0), 0u) << line;
}

// A library the engine search passes over is written to the worker's
// standard error and into the engine's note; the job's error reads as before.
TEST_F(WorkerProgramTest, PassedOverLibrariesGoToStandardErrorAndTheNote) {
  const std::string wrongAbi = std::string(VELKORA_TEST_ENGINES_DIR) + "/wrong_abi";
  auto w = start({{"LD_LIBRARY_PATH", wrongAbi}});
  ASSERT_TRUE(w->nextOf("ready")) << stderrText();
  const std::string reason = wrongAbi + "/libVelkoraMLXDynamic.so: engine interface version 1, wanted 2";

  w->send(Map{{"type", "describe"}, {"backends", List{"mlx"}}});
  auto backends = w->nextOf("backends");
  ASSERT_TRUE(backends) << stderrText();
  EXPECT_EQ(backends->at("backends"), Value(List{}));
  EXPECT_EQ(backends->at("notes"),
            Value(List{"mlx: Bad state: mlx: backend library not found (passed over: " + reason + ")"}));

  w->send(peakJob(cfgOf(0.01, 10)));
  auto error = w->nextOf("error");
  ASSERT_TRUE(error) << stderrText();
  EXPECT_EQ(error->at("message"), Value("StateError: Bad state: mlx: backend library not found"));

  w->send(Map{{"type", "quit"}});
  EXPECT_EQ(w->waitExit(), 0);
  const std::string log = stderrText();
  const std::string line = "Velkora note: mlx: passed over " + reason + "\n";
  const std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + line.size()), std::string::npos) << "the job's search logs its own: " << log;
}

TEST_F(WorkerProgramTest, JobErrorsLeaveTheWorkerReady) {
  auto w = start({{"VKTEST_VIRTUAL_CLOCK", "1"}});
  ASSERT_TRUE(w->nextOf("ready")) << stderrText();
  struct Case {
    const char* what;
    Map job;
    const char* inMessage;
  };
  Map unknownEngine = peakJob(cfgOf(0.01, 10));
  unknownEngine.set("backend", "nosuch");
  Map noCfg = peakJob(cfgOf(0.01, 10));
  noCfg.erase("cfg");
  Map missingReference = peakJob(cfgOf(0.01, 10));
  missingReference.set("reference_path", (data_.path() / "worker" / "ref_1_0.npz").string());
  Map noVariant = peakJob(cfgOf(0.01, 10));
  noVariant.set("variant_id", "nosuch");
  const Case cases[] = {
      {"engine the registry does not know", unknownEngine, "unknown backend 'nosuch'"},
      {"no cfg", noCfg, "TypeError"},
      {"reference file missing", missingReference, "ref_1_0.npz"},
      {"variant not in the workload", noVariant, "no variant nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w->send(c.job);
    auto answer = w->nextOf("error");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->at("type").asString(), "error");
    EXPECT_NE(answer->at("message").asString().find(c.inMessage), std::string::npos) << answer->at("message").asString();
  }
  w->send(peakJob(cfgOf(0.01, 10, false)));
  auto done = w->nextOf("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("stats")["iterations"].asInt(), 10);
  w->closeInput();  // the end of the input ends the worker as quit does
  EXPECT_EQ(w->waitExit(), 0);
}

TEST_F(WorkerProgramTest, StopEndsARunningJobAndTheNextJobRuns) {
  // Real time: 5 ms a call, a loop that would run for a minute.
  auto w = start({{"VKTEST_PREDICT_SECONDS", "0.005"}});
  ASSERT_TRUE(w->nextOf("ready")) << stderrText();
  w->send(peakJob(cfgOf(60.0, 1000000)));
  auto progress = w->next();
  ASSERT_TRUE(progress) << stderrText();
  EXPECT_EQ(progress->at("type").asString(), "progress");
  w->send(Map{{"type", "stop"}});
  auto stopped = w->nextOf("stopped");
  ASSERT_TRUE(stopped) << stderrText();
  EXPECT_EQ(stopped->at("type").asString(), "stopped");

  // The stop flag was cleared by the next job.
  w->send(peakJob(cfgOf(0.01, 3, false)));
  auto done = w->nextOf("done");
  ASSERT_TRUE(done) << stderrText();
  EXPECT_EQ(done->at("stats")["iterations"].asInt(), 3);
  w->send(Map{{"type", "quit"}});
  EXPECT_EQ(w->waitExit(), 0);
}

TEST_F(WorkerProgramTest, AWorkerStoppedDuringItsTimedLoopTakesItAgain) {
  // Real time: 10 ms a call, a loop of at least 3 s.
  auto w = start({{"VKTEST_PREDICT_SECONDS", "0.01"}});
  ASSERT_TRUE(w->nextOf("ready")) << stderrText();
  Map cfg = cfgOf(3.0, 10, false);
  cfg.set("max_iters", 1000000);
  w->send(peakJob(cfg));
  auto progress = w->next();
  ASSERT_TRUE(progress) << stderrText();
  ASSERT_EQ(progress->at("type").asString(), "progress");
  // Ctrl-Z, then fg, while the loop runs.
  ASSERT_EQ(::kill(w->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(w->pid(), SIGCONT), 0);
  std::vector<double> fractions{progress->at("fraction").asDouble()};
  std::optional<Map> answer;
  while ((answer = w->next(60s)) && answer->at("type").asString() != "done") {
    if (answer->at("type").asString() == "progress") fractions.push_back(answer->at("fraction").asDouble());
  }
  ASSERT_TRUE(answer) << stderrText();
  EXPECT_EQ(answer->at("type").asString(), "done");
  // The loop ran to its end (1.0) and began again: its progress fell back.
  bool again = false;
  for (std::size_t i = 1; i < fractions.size(); ++i) again = again || fractions[i] < fractions[i - 1];
  EXPECT_TRUE(again) << ::testing::PrintToString(fractions);
  w->send(Map{{"type", "quit"}});
  EXPECT_EQ(w->waitExit(), 0);
}

TEST_F(WorkerProgramTest, QuitEndsTheWorkerWhileAnEngineCallHangs) {
  // One call takes 60 s; quit must not wait for it.
  auto w = start({{"VKTEST_PREDICT_SECONDS", "60"}});
  ASSERT_TRUE(w->nextOf("ready")) << stderrText();
  w->send(peakJob(cfgOf(0.01, 3)));
  std::this_thread::sleep_for(200ms);
  w->send(Map{{"type", "quit"}});
  EXPECT_EQ(w->waitExit(10s), 0);
}

TEST_F(WorkerProgramTest, AClosedOutputPipeDoesNotKillTheWorker) {
  auto w = start({{"VKTEST_VIRTUAL_CLOCK", "1"}, {"VKTEST_PREDICT_SECONDS", "0.001"}});
  ASSERT_TRUE(w->nextOf("ready")) << stderrText();
  w->closeOutput();
  w->send(peakJob(cfgOf(0.01, 10)));  // its answers meet a closed pipe
  std::this_thread::sleep_for(300ms);
  w->send(Map{{"type", "quit"}});
  EXPECT_EQ(w->waitExit(), 0) << "not ended by SIGPIPE (which would read 141)";
}

#ifdef VELKORA_WORKER_LAUNCHER
TEST_F(WorkerProgramTest, ThroughTheLauncher) {
  auto w = start({{"VKTEST_VIRTUAL_CLOCK", "1"}, {"VKTEST_PREDICT_SECONDS", "0.0025"}}, VELKORA_TINY_PACK,
                 VELKORA_WORKER_LAUNCHER);
  ASSERT_TRUE(w->nextOf("ready")) << stderrText();
  w->send(peakJob(cfgOf(0.05, 20, false)));
  ASSERT_TRUE(w->nextOf("partial")) << stderrText();
  auto done = w->nextOf("done");
  ASSERT_TRUE(done) << stderrText();
  EXPECT_DOUBLE_EQ(done->at("stats")["ips"].asDouble(), 400.0);
  EXPECT_DOUBLE_EQ(done->at("stats")["tops"].asDouble(), 1024.0 * 400.0 / 1e12);
  w->send(Map{{"type", "quit"}});
  EXPECT_EQ(w->waitExit(), 0);
}
#endif

TEST_F(WorkerProgramTest, AMissingPackIsFatalWithStatus70) {
  auto w = start({}, data_.path() / "no_pack");
  auto fatal = w->next();
  ASSERT_TRUE(fatal) << stderrText();
  EXPECT_EQ(fatal->at("type").asString(), "fatal");
  EXPECT_NE(fatal->at("message").asString().find("FileSystemError"), std::string::npos)
      << fatal->at("message").asString();
  EXPECT_FALSE(w->next(2s)) << "fatal must be the last line";
  EXPECT_EQ(w->waitExit(), 70);
}

}  // namespace
}  // namespace velkora
