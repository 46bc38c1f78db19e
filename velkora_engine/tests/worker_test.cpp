// The worker service in process: scripted input lines, the output lines it
// writes, and the side files it sweeps. Engines are the scripted test
// engine's "mlx" build, opened through the registry as the worker program
// opens its engines.
#include "velkora/worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/measure/box_measure.hpp"
#include "velkora/measure/protocol.hpp"
#include "velkora/registry.hpp"
#include "velkora/test_engine.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Runs the worker service inside the test process and checks its answers, along with the sweep of
// old side files, for which touch back-dates files. ServedWorker runs the service on its own
// thread, feeds it lines through a queue and collects the answers under a mutex, and the test
// reads them in order. Engine settings go through a control object on the same library the service
// opens. Tests set the engine up first, wait for "ready", send jobs, and finish with quit or the
// end of the input, after which the exit status can be read.
void touch(const fs::path& p, std::chrono::seconds age) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(SweepWorkerFiles, DeletesOnlyOldNpzFilesDirectlyInTheWorkerFolder) {
  TempDir data;
  const fs::path w = data.path() / "worker";
  fs::create_directories(w / "nested");
  touch(w / "raw_1_0.npz", std::chrono::seconds(7200));
  touch(w / "ref_1_0.npz", std::chrono::seconds(3700));
  touch(w / "young.npz", std::chrono::seconds(60));
  touch(w / "old.txt", std::chrono::seconds(7200));
  touch(w / "nested" / "old.npz", std::chrono::seconds(7200));
  // Only raw_1_0.npz and ref_1_0.npz qualify, at 7200 and 3700 seconds. The others each miss one
  // condition: too young, another extension, or inside a subfolder.
  EXPECT_EQ(sweepWorkerFiles(data.path()), 2);
  EXPECT_FALSE(fs::exists(w / "raw_1_0.npz"));
  EXPECT_FALSE(fs::exists(w / "ref_1_0.npz"));
  EXPECT_TRUE(fs::exists(w / "young.npz"));
  EXPECT_TRUE(fs::exists(w / "old.txt"));
  EXPECT_TRUE(fs::exists(w / "nested" / "old.npz"));
}

// First the data folder exists without a worker folder, then the data folder itself is absent.
// Both count as nothing to delete and must not throw.
TEST(SweepWorkerFiles, MissingFolderDeletesNothing) {
  TempDir data;
  EXPECT_EQ(sweepWorkerFiles(data.path()), 0);
  EXPECT_EQ(sweepWorkerFiles(data.path() / "absent"), 0);
}


using namespace std::chrono_literals;
using testing::TestEngineControl;
using testing::testEnginePath;
using testing::testEnginesDir;

// serveWorker on a thread of its own, fed by a queue, its lines collected.
class ServedWorker {
 public:
  explicit ServedWorker(WorkerConfig config) {
    // The thread is started in the constructor's body because the mutex, the condition variable
    // and the vectors are declared after thread_ and have to exist before the service uses them.
    // The configuration is captured by copy, so the thread does not depend on the caller's object.
    thread_ = std::thread([this, config] {
      ServeOptions options;
      options.lingerSeconds = 5.0;
      status_ = serveWorker(config, input_, [this](const std::string& line) {
        {
          std::lock_guard g(mutex_);
          // Every line is kept raw, but only lines that decode become messages, so rawLines() can
          // hold more than next() ever returns.
          raw_.push_back(line);
          if (auto m = decodeWorkerLine(line)) messages_.push_back(*m);
        }
        ready_.notify_all();
      }, options);
      {
        // Set under the mutex so that a reader cannot check ended_, miss the change, and then
        // sleep through the notification.
        std::lock_guard g(mutex_);
        ended_ = true;
      }
      ready_.notify_all();
    });
  }
  // Closing the input ends the service loop, so the join can finish even when a failed assertion
  // leaves the test early. After join() the thread is no longer joinable and is skipped here.
  ~ServedWorker() {
    input_.close();
    if (thread_.joinable()) thread_.join();
  }

  void send(const Map& message) { input_.push(encodeWorkerLine(message)); }
  // Bypasses the encoding, for lines that are deliberately not valid messages.
  void sendRaw(std::string line) { input_.push(std::move(line)); }
  void endInput() { input_.close(); }

  // The next message (progress lines skipped unless asked for), or nothing
  // after `timeout` or once the service ended with nothing left.
  std::optional<Map> next(std::chrono::milliseconds timeout = 20s, bool progress = false) {
    std::unique_lock g(mutex_);
    // One deadline covers the whole call, so skipped progress lines do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Collected messages are handed out before ended_ is looked at, so the last answers of a
      // finished service are still delivered.
      while (read_ < messages_.size()) {
        const Map& m = messages_[read_++];
        if (progress || m.at("type").asString() != "progress") return m;
      }
      if (ended_) return std::nullopt;
      // A timeout gives up only if nothing is unread; a message that arrived right at the deadline
      // is still picked up by another round.
      if (ready_.wait_until(g, deadline) == std::cv_status::timeout && read_ >= messages_.size()) return std::nullopt;
    }
  }
  // The placeholder turns a missing answer into a readable mismatch in the comparison, without
  // touching an empty optional.
  std::string nextType(std::chrono::milliseconds timeout = 20s) {
    auto m = next(timeout);
    return m ? m->at("type").asString() : std::string("<none>");
  }
  // The exit status once the service returned.
  int join() {
    // May be called once only, since joining a thread that is already joined throws. status_ is
    // read without the mutex because the thread that wrote it has finished.
    input_.close();
    thread_.join();
    return status_;
  }
  std::vector<std::string> rawLines() {
    std::lock_guard g(mutex_);
    return raw_;
  }

 private:
  QueuedLineSource input_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> raw_;
  std::vector<Map> messages_;
  // Index of the first message not yet read. Messages stay in the vector, and the index only moves
  // forward, under the mutex.
  std::size_t read_ = 0;
  bool ended_ = false;
  int status_ = -1;
};

// The minimum and maximum iteration counts are equal, which pins the number of iterations: 50
// calls of 4 ms take 0.2 s, past a minimum of 0.1 s, and stop at exactly 50.
Map cfgOf(double minSeconds, std::int64_t iters, bool eval) {
  return Map{{"min_seconds", minSeconds}, {"min_iters", iters}, {"max_iters", iters}, {"warmup_iters", 2},
             {"probes", "none"},          {"eval", eval},       {"rotate_k", 8}};
}

Map jobLine(const std::string& type, const Map& cfg, const std::string& target = "mlx:cpu") {
  Map m{{"type", type},       {"backend", "mlx"},
        {"target", target},   {"workload", "peak_tiny"},
        {"variant_id", "peak_tiny.mlx.fp16"}, {"cfg", cfg},
        {"rival_variant_id", Value()}};
  // Only "job" messages carry a reference path, null by default; "box" messages leave the key out.
  if (type == "job") m.set("reference_path", Value());
  return m;
}

class ServeWorkerTest : public ::testing::Test {
 protected:
  // The control opens the same build that config() registers below, so settings made here reach
  // the engine the service runs.
  ServeWorkerTest() : engine_(testEnginePath("table", "VelkoraMLXDynamic")) {}
  void SetUp() override {
    // Engine settings and registered factories both live in the process and would otherwise carry
    // over from the previous test.
    engine_.reset();
    clearBackendRegistry();
  }
  void TearDown() override { clearBackendRegistry(); }

  WorkerConfig config() {
    WorkerConfig c;
    c.workloads = VELKORA_TINY_PACK;
    c.data = data_.path();
    // The service calls this itself, so registration happens on its thread. The suite and the
    // third argument are ignored here, and no exporter is passed.
    c.registerEngines = [](const fs::path& dataDir, const Suite&, const Map&) {
      registerMlxBackend(dataDir, std::nullopt, LibrarySearch{testEnginesDir() / "table" / "velkora"});
    };
    return c;
  }

  TestEngineControl engine_;
  TempDir data_;
};

TEST_F(ServeWorkerTest, JobsAnswerPartialAndDoneWithTheEnginesTiming) {
  // On the virtual clock a call takes exactly the 4 ms set below, which is why the rates can be
  // compared for equality.
  engine_.set("virtual_clock", "1");
  engine_.set("predict_seconds", "0.004");
  const fs::path stale = data_.path() / "worker" / "raw_1_0.npz";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "left by a worker that died";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ServedWorker w(config());
  EXPECT_EQ(w.nextType(), "ready");
  // Checked after "ready", because by then the sweep has to be over; the file is two hours old.
  EXPECT_FALSE(fs::exists(stale)) << "old side files are swept at start";
  // Two jobs on one worker show that the number in the raw file's name moves on from 0 to 1, so
  // the second output does not overwrite the first.
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    w.send(jobLine("job", cfgOf(0.1, 50, true)));
    auto partial = w.next();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->at("type").asString(), "partial");
    auto done = w.next();
    ASSERT_TRUE(done);
    ASSERT_EQ(done->at("type").asString(), "done");
    const Value& stats = done->at("stats");
    EXPECT_EQ(stats["iterations"].asInt(), 50);
    EXPECT_EQ(stats["ips"].asDouble(), 250.0);                       // 4 ms a call
    EXPECT_EQ(stats["tops"].asDouble(), 1024.0 * 250.0 / 1e12);     // the workload's flops
    EXPECT_EQ(stats["raw_output_path"].asString(),
              (data_.path() / "worker" / rawFileName(::getpid(), job)).string());
    EXPECT_EQ(readNpz(stats["raw_output_path"].asString()).keys(), (std::vector<std::string>{"out_x"}));
  }
  w.send(Map{{"type", "quit"}});
  EXPECT_EQ(w.join(), 0);
  // The protocol is one message per line, so a newline inside a line would split a message in two.
  for (const auto& line : w.rawLines()) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// A worker started on a data folder of its own makes the worker folder for
// its raw outputs: neither is anyone else's to write, whatever the umask.
TEST_F(ServeWorkerTest, RawOutputsAreTheOwnersAloneWhateverTheUmask) {
  engine_.set("virtual_clock", "1");
  engine_.set("predict_seconds", "0.004");
  // Kept outside the block so that the files are inspected after the worker has ended and the
  // umask is restored.
  std::optional<Map> done;
  {
    // A umask of 0 removes no permission bits, so a folder or file created with wide permissions
    // would show up in the check below.
    const test_support::ScopedUmask open(0);
    ServedWorker w(config());
    EXPECT_EQ(w.nextType(), "ready");
    w.send(jobLine("job", cfgOf(0.1, 20, true)));
    EXPECT_EQ(w.nextType(), "partial");
    done = w.next();
    w.send(Map{{"type", "quit"}});
    EXPECT_EQ(w.join(), 0);
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->at("stats").contains("raw_output_path"));
  EXPECT_EQ(test_support::writableByOthers(data_.path()), std::vector<std::string>{});
}

TEST_F(ServeWorkerTest, AReferenceFileReplacesTheWorkloadsReference) {
  engine_.set("virtual_clock", "1");
  const ArrayMap inputs = readNpz(fs::path(VELKORA_TINY_PACK) / "peak_tiny" / "inputs.npz");
  const fs::path ref = data_.path() / "worker" / refFileName(1, 0);
  fs::create_directories(ref.parent_path());
  // The engine echoes its input, so storing the input "x" under the output name "out_x" makes a
  // reference that the answer matches exactly, with a cosine of 1.0. The file is new, so the sweep
  // at start leaves it in place.
  writeNpz(ref, ArrayMap{{"out_x", inputs.at("x")}});  // what the echo engine answers
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  Map job = jobLine("job", cfgOf(0.01, 10, false));
  w.send(job);
  auto plain = w.next();  // partial
  // The second read replaces the "partial" with the "done", whose stats are checked.
  plain = w.next();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->at("stats")["fidelity_cos"].isNull()) << "the pack's reference names another output";
  // The same job is sent again with only the path added, so the change in fidelity_cos comes from
  // the reference file.
  job.set("reference_path", ref.string());
  w.send(job);
  w.next();
  auto withRef = w.next();
  ASSERT_TRUE(withRef);
  EXPECT_EQ(withRef->at("stats")["fidelity_cos"].asDouble(), 1.0);
  EXPECT_FALSE(withRef->at("stats").contains("raw_output_path")) << "eval off keeps no raw outputs";
}

TEST_F(ServeWorkerTest, AFailedRawWriteStillAnswersDoneWithoutThePath) {
  engine_.set("virtual_clock", "1");
  engine_.set("predict_seconds", "0.001");
  // A plain file occupies the name "worker", so the folder cannot be created and the raw write
  // fails. The measurement itself must survive: 1 ms a call still gives 1000 per second.
  std::ofstream(data_.path() / "worker") << "a file where the folder should be";
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  w.send(jobLine("job", cfgOf(0.01, 10, true)));
  w.next();
  auto done = w.next();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->at("type").asString(), "done");
  EXPECT_DOUBLE_EQ(done->at("stats")["ips"].asDouble(), 1000.0);
  EXPECT_FALSE(done->at("stats").contains("raw_output_path"));
}

TEST_F(ServeWorkerTest, StopFlagIsClearedByTheNextJob) {
  // No virtual clock here: the long job has to take real time so that a stop can reach it while it
  // runs.
  engine_.set("predict_seconds", "0.002");
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  w.send(Map{{"type", "stop"}});  // while idle
  w.send(jobLine("job", cfgOf(0.01, 5, false)));
  w.next();
  EXPECT_EQ(w.nextType(), "done");

  // A million calls of 2 ms would far outlast the 20 s wait, so the "stopped" below can only come
  // from the stop message.
  w.send(jobLine("job", cfgOf(60.0, 1000000, false)));
  // Progress is asked for to prove that the job is running. A stop sent earlier could be cleared
  // by the start of the job, as the first half of this test shows.
  auto progress = w.next(20s, true);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->at("type").asString(), "progress");
  w.send(Map{{"type", "stop"}});
  EXPECT_EQ(w.nextType(), "stopped");
  w.endInput();  // the end of the input ends the loop as quit does
  EXPECT_EQ(w.join(), 0);
}

TEST_F(ServeWorkerTest, UnexpectedLinesAreSkippedWithoutAnswer) {
  engine_.set("virtual_clock", "1");
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  w.sendRaw("plain text from somewhere");
  w.sendRaw(std::string(kWorkerLinePrefix) + "{\"type\":\"job\"");  // truncated
  w.send(Map{{"type", "go"}, {"start_us", 1}, {"end_us", 2}});       // no box waits
  w.send(Map{{"type", "bogus"}});
  w.send(Map{{"no_type", true}});
  // The describe serves as a marker: input is handled in order, so if its answer is the first to
  // arrive, the five lines before it got none.
  w.send(Map{{"type", "describe"}, {"backends", List{"mlx", "nosuch"}}});
  auto backends = w.next();
  ASSERT_TRUE(backends);
  ASSERT_EQ(backends->at("type").asString(), "backends") << "nothing answered the skipped lines";
  const Value& d = backends->at("backends").asList().at(0);
  EXPECT_EQ(Map(d.asMap()).keys(),
            (std::vector<std::string>{"name", "format", "spec", "available", "reason", "targets", "versions"}));
  EXPECT_EQ(d["spec"], d["name"]);
  EXPECT_TRUE(d["reason"].isNull());
  EXPECT_EQ(d["targets"].asList().size(), 4u) << "the visible targets only";
  // The unknown name "nosuch" becomes the single note and does not stop mlx from being described.
  EXPECT_EQ(backends->at("notes").asList().size(), 1u);
  w.send(Map{{"type", "describe"}});
  EXPECT_EQ(w.nextType(), "backends");
}

TEST_F(ServeWorkerTest, BoxJobWaitsForGoAndMeasuresTheWindow) {
  engine_.set("predict_seconds", "0.001");
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  w.send(jobLine("box", cfgOf(1.0, 10, false), "mlx:dgpu-1"));
  ASSERT_EQ(w.nextType(), "armed");
  // A describe while the box waits is answered; the box still waits.
  w.send(Map{{"type", "describe"}, {"backends", List{"mlx"}}});
  EXPECT_EQ(w.nextType(), "backends");
  // The window opens 30 ms from now, to let the "go" arrive before it starts, and lasts 100,000
  // microseconds, which is the 0.1 s expected in window_s.
  const std::int64_t start = nowUs() + 30'000;
  w.send(Map{{"type", "go"}, {"start_us", start}, {"end_us", start + 100'000}});
  auto done = w.next();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->at("type").asString(), "done");
  EXPECT_EQ(done->at("stats")["window_s"].asDouble(), 0.1);
  // This test runs on the real clock, so the count depends on the machine and only has to be above
  // zero.
  EXPECT_GT(done->at("stats")["iters_in_window"].asDouble(), 0.0);
}

TEST_F(ServeWorkerTest, StopEndsABoxJobThatWaitsForItsWindow) {
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  // Never released: only the stop can end the wait for "go".
  w.send(jobLine("box", cfgOf(1.0, 10, false), "mlx:dgpu-1"));
  ASSERT_EQ(w.nextType(), "armed");
  w.send(Map{{"type", "stop"}});
  EXPECT_EQ(w.nextType(), "stopped");
  // Released into a window an hour away: the stop ends the wait before it.
  w.send(jobLine("box", cfgOf(1.0, 10, false), "mlx:dgpu-1"));
  ASSERT_EQ(w.nextType(), "armed");
  const std::int64_t start = nowUs() + 3'600'000'000;
  w.send(Map{{"type", "go"}, {"start_us", start}, {"end_us", start + 5'000'000}});
  // Gives the worker time to take the "go" and start waiting for the window, so that the stop
  // meets this second wait and not the one for "go".
  std::this_thread::sleep_for(50ms);
  w.send(Map{{"type", "stop"}});
  EXPECT_EQ(w.nextType(), "stopped");
  // A stopped box job still has to close its engine session, in both kinds of wait.
  EXPECT_EQ(engine_.openSessions(), 0);
}

TEST_F(ServeWorkerTest, DeepProbesOnTheNpuTarget) {
  engine_.set("virtual_clock", "1");
  engine_.set("predict_seconds", "0.001");
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  Map cfg = cfgOf(0.05, 20, false);
  cfg.set("probes", "deep");
  Map job = jobLine("job", cfg, "mlx:npu");
  // Names a second variant for the probes that run against a rival; the engine's record of that
  // session is checked at the end.
  job.set("rival_variant_id", "peak_tiny.mlx.bf16");
  w.send(job);
  w.next();  // partial
  // The deep probes run between "partial" and "done", so this wait is longer than the usual 20 s.
  auto done = w.next(60s);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->at("type").asString(), "done");
  const Value& s = done->at("stats");
  EXPECT_TRUE(s["probe_ips"].isDouble());
  // The engine's concurrency probe runs on its virtual clock: 2 streams of
  // 1 ms rounds give 2000 inferences per second.
  EXPECT_NEAR(s["par_ips"].asDouble(), 2000.0, 1e-6);
  // Only the presence and type of these results are checked. An integer or null under one of the
  // keys would fail.
  for (const char* key : {"parallel_x", "batch_x", "batch_ips", "wake_ms", "wake_x", "wake2_x", "contention_x",
                          "contended_ips", "rival_ips", "hetero_x", "reload_s", "auto_x", "auto_ips"})
    EXPECT_TRUE(s[key].isDouble()) << key;
  EXPECT_EQ(s["wake_curve"].asList().size(), 3u);
  EXPECT_EQ(engine_.captured("rival_session_ok"), std::optional<std::string>("1"));
  EXPECT_EQ(engine_.openSessions(), 0) << "every probe session was closed";
}

TEST_F(ServeWorkerTest, LookupFailuresAnswerError) {
  ServedWorker w(config());
  ASSERT_EQ(w.nextType(), "ready");
  // Each case spoils one key of an otherwise valid job, so the error can be traced to that key.
  const struct {
    const char* what;
    const char* key;
    Value value;
    const char* message;
  } cases[] = {
      {"unknown engine", "backend", "nosuch", "ArgumentError: Invalid argument(s): unknown backend 'nosuch'"},
      {"unknown target", "target", "mlx:tpu", "StateError: Bad state: no target mlx:tpu"},
      {"hidden automatic target", "target", "mlx:auto", "StateError: Bad state: no target mlx:auto"},
      {"unknown workload", "workload", "nosuch", "StateError: Bad state: no workload nosuch"},
      {"malformed job", "cfg", 3, "TypeError: "},
      {"missing reference file", "reference_path", "/nonexistent/ref_9_9.npz", "FileSystemError: "},
  };
  // One worker serves all the cases, which also shows that an error ends the job but not the
  // service.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Map job = jobLine("job", cfgOf(0.01, 5, false));
    job.set(c.key, c.value);
    w.send(job);
    auto answer = w.next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->at("type").asString(), "error");
    // rfind with position 0 tests for a prefix, so "TypeError: " and "FileSystemError: " fix the
    // kind of error and leave the rest of the text open.
    EXPECT_EQ(answer->at("message").asString().rfind(c.message, 0), 0u) << answer->at("message").asString();
  }
}

TEST_F(ServeWorkerTest, FatalConditionsEndTheServiceWithStatus70) {
  const struct {
    const char* what;
    // A case may change the worker's configuration, the engine's settings or both, before the
    // service starts.
    std::function<void(WorkerConfig&, TestEngineControl&)> setup;
    // Set for a failure that shows only when an engine is asked to describe itself. The other
    // cases fail during startup, where "fatal" comes in place of "ready".
    bool describe;
    const char* message;
  } cases[] = {
      {"registration fails",
       [](WorkerConfig& c, TestEngineControl&) {
         c.registerEngines = [](const fs::path&, const Suite&, const Map&) { throw StateError("no engines"); };
       },
       false, "StateError: Bad state: no engines"},
      {"pack missing", [](WorkerConfig& c, TestEngineControl&) { c.workloads = "/nonexistent/pack"; }, false,
       "FileSystemError: "},
      {"an engine's versions cannot be read",
       [](WorkerConfig&, TestEngineControl& e) { e.set("versions", "not json"); }, true,
       "measuring thread failed: FormatError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fatal error ends the service, so each case gets a new worker, and settings such as the
    // broken versions text must not reach the next one.
    engine_.reset();
    clearBackendRegistry();
    WorkerConfig cfg = config();
    c.setup(cfg, engine_);
    ServedWorker w(cfg);
    if (c.describe) {
      ASSERT_EQ(w.nextType(), "ready");
      w.send(Map{{"type", "describe"}, {"backends", List{"mlx"}}});
    }
    auto fatal = w.next();
    ASSERT_TRUE(fatal);
    ASSERT_EQ(fatal->at("type").asString(), "fatal");
    EXPECT_EQ(fatal->at("message").asString().rfind(c.message, 0), 0u) << fatal->at("message").asString();
    EXPECT_EQ(w.join(), 70);
    // The thread has been joined, so next() sees ended_ at once and returns nothing without using
    // up the timeout.
    EXPECT_FALSE(w.next(100ms)) << "fatal is the last line";
  }
}

}  // namespace
}  // namespace velkora
