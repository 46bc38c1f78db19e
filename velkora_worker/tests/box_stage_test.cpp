// The box stage end to end: two real worker processes started through the
// launcher, the scripted test engine's two identical discrete cards, the real
// clock and the hand-made tiny pack.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velkora/measure/executor_process.hpp"
#include "velkora/run/box.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/env.hpp"
#include "velkora/test_support/stage_layout.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// Every call of the scripted engine sleeps this long on the real clock.
constexpr double kPredictSeconds = 0.02;
// Operations of one call of the pack's peak workload.
constexpr double kPeakFlops = 1024.0;

// A ProcessExecutor that records the windows its cards were released into
// and how often it was closed. One attempt at a time, as any executor.
class RecordingExecutor final : public Executor, public BoxExecutor {
 public:
  RecordingExecutor(std::vector<std::string> command, fs::path dataDir)
      : inner_(std::move(command), std::move(dataDir)) {}

  AttemptResultPtr run(const Job& job, const ProgressFn& progress, const StopRequestedFn& stop) override {
    return inner_.run(job, progress, stop);
  }
  AttemptResultPtr runBox(const Job& job, const BoxArmFn& arm, const StopRequestedFn& stop) override {
    BoxArmFn recordingArm = [this, &arm] {
      std::shared_future<BoxWindow> window = arm();
      std::lock_guard lock(mutex_);
      futures_.push_back(window);
      return window;
    };
    AttemptResultPtr result = inner_.runBox(job, recordingArm, stop);
    std::lock_guard lock(mutex_);
    if (auto pid = inner_.workerPid()) pids_.push_back(*pid);
    return result;
  }
  void close() override {
    inner_.close();
    std::lock_guard lock(mutex_);
    ++closed_;
  }

  // The windows of the attempts whose card armed, in order; a window not
  // handed out within a few seconds is missing.
  std::vector<BoxWindow> windows() {
    std::lock_guard lock(mutex_);
    std::vector<BoxWindow> out;
    for (const auto& f : futures_)
      if (f.wait_for(std::chrono::seconds(2)) == std::future_status::ready) out.push_back(f.get());
    return out;
  }
  std::vector<pid_t> pids() {
    std::lock_guard lock(mutex_);
    return pids_;
  }
  int closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::optional<pid_t> workerPid() const { return inner_.workerPid(); }

 private:
  ProcessExecutor inner_;
  std::mutex mutex_;
  std::vector<std::shared_future<BoxWindow>> futures_;
  std::vector<pid_t> pids_;
  int closed_ = 0;
};

class BoxStageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workers inherit this environment.
    env_.set("LD_LIBRARY_PATH", std::string(VELKORA_TEST_ENGINES_DIR) + "/table");
    env_.set("VKTEST_PREDICT_SECONDS", std::to_string(kPredictSeconds));
    env_.set("VKTEST_VIRTUAL_CLOCK", std::nullopt);
    env_.set("VKTEST_TARGETS", std::nullopt);

    // The installed worker layout without the real engine plug-ins, so the
    // registry finds the scripted test engine through the linker's path.
    layout_ = test_support::layOutStage(
        fs::path(VELKORA_WORKER_LAUNCHER).parent_path(),
        {"velkora-worker", "velkora-worker-x86_64", "velkora-worker-arm64", "libvelkora_native.so"},
        "velkora_box_layout");
    command_ = {(layout_->path() / "velkora-worker").string(),
                "worker",
                "--workloads",
                VELKORA_TINY_PACK,
                "--data",
                data_.string()};

    main_ = std::make_shared<RecordingExecutor>(command_, data_);
    context_.executor = main_;
    context_.executorFactory = [this] {
      std::lock_guard lock(mutex_);
      further_.push_back(std::make_shared<RecordingExecutor>(command_, data_));
      return RunExecutor(further_.back());
    };
    context_.minAttemptSpacing = 0.5;
    config_.peak = true;

    Map scoreTargets;
    for (int card = 1; card <= 2; ++card) {
      Target t;
      t.backend = "mlx";
      t.key = "dgpu-" + std::to_string(card);
      t.role = "gpu";
      t.name = "Test Card " + std::to_string(card);
      t.precisions = {"fp16", "fp32"};
      t.vendor = "Testvendor";
      t.device = TargetDevice{"dgpu", "Testvendor Card 12GB", "10de:2684#" + std::to_string(card)};
      targets_.push_back(t);
      scoreTargets.set(t.id(), Map{{"role", "gpu"},
                                   {"peak", Map{{"tops", kSoloTops}, {"workload", "peak_tiny"}, {"precision", "fp16"}}}});
      entries_.push_back(Map{{"workload", "peak_tiny"}, {"kind", "peak"}, {"target", t.id()}, {"precision", "fp16"},
                             {"variant_id", "peak_tiny.mlx.fp16"}});
    }
    scores_ = Map{{"targets", scoreTargets}};
  }

  void TearDown() override { main_->close(); }

  std::optional<Map> runStage() {
    auto clock = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    auto sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    return boxStage(entries_, scores_, targets_, config_, context_,
                    [this](const EngineEvent& e) {
                      if (auto* l = dynamic_cast<const LogEvent*>(&e)) logs_.push_back(l->message());
                    },
                    [] { return false; }, clock, sleep);
  }

  static constexpr double kSoloTops = kPeakFlops / kPredictSeconds / 1e12;

  test_support::ScopedEnv env_;
  std::unique_ptr<test_support::TempDir> layout_;
  test_support::TempDir dataDir_{"velkora_box_data"};
  const fs::path data_ = dataDir_.path();
  std::vector<std::string> command_;
  std::shared_ptr<RecordingExecutor> main_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingExecutor>> further_;
  RunContext context_;
  RunConfig config_;
  std::vector<Target> targets_;
  Map scores_;
  List entries_;
  std::vector<std::string> logs_;
};

TEST_F(BoxStageEndToEnd, TwoWorkersMeasureTheTwoCardsInSharedWindows) {
  std::optional<Map> result = runStage();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->contains("gpu")) << "groups: " << result->size();
  const Value& gpu = result->at("gpu");

  const List& cards = gpu["cards"].asList();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["target"], Value("mlx:dgpu-1"));
  EXPECT_EQ(cards[1]["target"], Value("mlx:dgpu-2"));

  // Each call takes at least kPredictSeconds, so a card can never exceed
  // 1 / kPredictSeconds calls a second. Scheduling, the sanitizers and a
  // machine loaded several times over stretch each call's sleep by a few
  // milliseconds, never by as much again: a card that misses more than half
  // the window (released late, stopped early, waiting for the other) falls below.
  const double maxIps = 1.0 / kPredictSeconds;
  const double minShare = 0.5;
  const List& attempts = gpu["attempts"].asList();
  ASSERT_EQ(attempts.size(), 3u);
  std::vector<double> sums;
  for (std::size_t m = 0; m < attempts.size(); ++m) {
    const List& results = attempts[m].asList();
    ASSERT_EQ(results.size(), 2u);
    double sum = 0.0;
    for (std::size_t k = 0; k < results.size(); ++k) {
      SCOPED_TRACE("attempt " + std::to_string(m + 1) + " card " + std::to_string(k + 1));
      const Value& r = results[k];
      ASSERT_TRUE(r.isMap()) << "the card failed";
      EXPECT_DOUBLE_EQ(r["window_s"].asDouble(), 5.0);
      const double ips = r["ips"].asDouble();
      EXPECT_LE(ips, maxIps * 1.001);
      EXPECT_GE(ips, maxIps * minShare);
      EXPECT_DOUBLE_EQ(r["tops"].asDouble(), kPeakFlops * ips / 1e12);
      EXPECT_NE(r["gate_pass"], Value(false));
      // The card woke 2 ms before the window and started its calls then, or
      // as soon after as the machine let it: a loaded machine delays a wake-up
      // by some scheduling rounds, never by a fifth of the window, which a card
      // released late (or waiting for the other) loses.
      EXPECT_GE(r["start_lag_ms"].asDouble(), -2.0);
      EXPECT_LT(r["start_lag_ms"].asDouble(), 1000.0);
      sum += r["tops"].asDouble();
    }
    sums.push_back(sum);
  }

  const Value& score = gpu["score"];
  EXPECT_EQ(score["cards"], Value(2));
  EXPECT_EQ(score["attempts"], Value(3));
  EXPECT_EQ(score["counted"], Value(3));
  EXPECT_EQ(score["config"], Value("fp16"));
  EXPECT_EQ(score["pool"], Value("testvendor"));
  std::sort(sums.begin(), sums.end());
  EXPECT_DOUBLE_EQ(score["tops"].asDouble(), sums[1]);
  EXPECT_LE(score["tops"].asDouble(), 2.0 * kPeakFlops * maxIps * 1.001 / 1e12);
  EXPECT_GE(score["tops"].asDouble(), 2.0 * kPeakFlops * maxIps * minShare / 1e12);
  EXPECT_DOUBLE_EQ(score["solo_sum_tops"].asDouble(), 2.0 * kSoloTops);
  ASSERT_EQ(logs_.size(), 3u);
  EXPECT_EQ(logs_[0].rfind("box total GPU attempt 1: ", 0), 0u) << logs_[0];

  // Card 1 ran in the run's own worker, card 2 in one further worker; both
  // were released into the same window at every attempt, a fresh one each.
  ASSERT_EQ(further_.size(), 1u);
  const std::vector<BoxWindow> mainWindows = main_->windows();
  const std::vector<BoxWindow> otherWindows = further_[0]->windows();
  ASSERT_EQ(mainWindows.size(), 3u);
  EXPECT_EQ(mainWindows, otherWindows);
  for (std::size_t m = 0; m < mainWindows.size(); ++m) {
    SCOPED_TRACE("window " + std::to_string(m + 1));
    EXPECT_EQ(mainWindows[m].endUs - mainWindows[m].startUs, 5'000'000);
    if (m > 0) {
      EXPECT_GE(mainWindows[m].startUs, mainWindows[m - 1].endUs);
    }
  }
  // One worker process per executor, kept across the attempts.
  const std::vector<pid_t> mainPids = main_->pids();
  const std::vector<pid_t> otherPids = further_[0]->pids();
  ASSERT_EQ(mainPids.size(), 3u);
  ASSERT_EQ(otherPids.size(), 3u);
  EXPECT_TRUE(std::all_of(mainPids.begin(), mainPids.end(), [&](pid_t p) { return p == mainPids[0]; }));
  EXPECT_TRUE(std::all_of(otherPids.begin(), otherPids.end(), [&](pid_t p) { return p == otherPids[0]; }));
  EXPECT_NE(mainPids[0], otherPids[0]);

  // The further executor is closed and its worker gone; the run's own stays
  // open for the rest of the run.
  EXPECT_EQ(further_[0]->closed(), 1);
  EXPECT_FALSE(further_[0]->workerPid());
  EXPECT_EQ(main_->closed(), 0);
  EXPECT_TRUE(main_->workerPid());

  main_->close();
  EXPECT_FALSE(test_support::hasChildren()) << "a child process is left";
}

}  // namespace
}  // namespace velkora
