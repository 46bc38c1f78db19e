// The home screen's logic and the shell's actions over the real state with
// a fake engine host, the virtual loop and a motion fed by the test's
// frames.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "velkora/app/home_screen.hpp"
#include "velkora/app/shell.hpp"
#include "velkora/app/text.hpp"
#include "velkora/app_testing/fake_engine_host.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/app_testing/virtual_loop.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeEngineHost;
using testing::FakeSharing;
using testing::LogCapture;
using testing::VirtualLoop;

// Runs the home screen logic and the shell actions on a real AppState, with fakes for the engine
// host, sharing and the loop. Two clocks are moved by hand: loop_ carries the controller's timers
// and posted work, and motion_.frame sets the time of the animations, since this ticker only
// remembers whether it is active and delivers no frames. Presses go through the screen to the run
// controller, and beats sent by the home model come back to the motion. A started run reaches
// host_ once the loop has advanced, and finishRun followed by runReady ends it.
class StillTicker final : public FrameTicker {
 public:
  void start() override { active_ = true; }
  void stop() override { active_ = false; }
  bool active() const override { return active_; }

 private:
  bool active_ = false;
};

class HomeScreenTest : public ::testing::Test {
 protected:
  HomeScreenTest() {
    // Stored before AppState is built on the same folder, so the accepted terms are in place from
    // the start.
    setSetting("terms_accepted", std::string(kTermsVersion), dir_.path());
    AppServices services;
    services.env = AppEnv{dir_.path(), dir_.path() / "pack", std::nullopt, BuildConfig(false, BuildEnv::prod, {})};
    services.engineHost = host_;
    services.sharing = sharing_;
    services.logs = log_.logs();
    // Collects the paths instead of opening a browser, so a test can check which report was asked
    // for.
    services.reportOpener = [this](const fs::path& p) { opened_.push_back(p); };
    app_ = std::make_unique<AppState>(loop_, std::move(services));
    screen_ = std::make_unique<HomeScreenLogic>(*app_, motion_);
    shellActions_ = std::make_unique<ShellActions>(*app_);
    // The shell works through the home screen, so the screen has to exist before this call.
    shellActions_->setHome(screen_.get());
  }
  ~HomeScreenTest() override {
    // Tear down in reverse order of construction: the shell was given the screen and the app, and
    // the screen refers to the app.
    shellActions_.reset();
    screen_.reset();
    app_.reset();
  }
  RunPhase phase() { return app_->runController().state().phase; }

  test_support::TempDir dir_{"velkora_app_screen"};
  VirtualLoop loop_;
  std::shared_ptr<FakeEngineHost> host_ = std::make_shared<FakeEngineHost>(loop_);
  std::shared_ptr<FakeSharing> sharing_ = std::make_shared<FakeSharing>();
  LogCapture log_;
  std::vector<fs::path> opened_;
  std::unique_ptr<AppState> app_;
  // Declared ahead of screen_, which is built with a reference to it and so must be destroyed
  // first.
  Motion motion_{std::make_shared<StillTicker>(), 34, [] { return 0.5; }};
  std::unique_ptr<HomeScreenLogic> screen_;
  std::unique_ptr<ShellActions> shellActions_;
};

TEST_F(HomeScreenTest, PressesAndTheLifecycleDriveTheMotion) {
  motion_.frame(10.0);
  EXPECT_EQ(screen_->progressLabel(), "Preparing…");  // no run, no progress text: the ready text
  EXPECT_EQ(screen_->press(), PressOutcome::started);
  EXPECT_TRUE(motion_.running);
  EXPECT_EQ(motion_.runStartedAt, std::optional<double>(10.0));
  // The press look lasts 0.18 s from the motion's current time of 10.0.
  EXPECT_DOUBLE_EQ(motion_.pressedUntil, 10.18);

  motion_.frame(10.3);
  screen_->pressBeat();  // within 0.6 s of the start: no press look
  EXPECT_DOUBLE_EQ(motion_.pressedUntil, 10.18);
  // Both clocks move on, leaving the 0.6 s after the start behind on either of them.
  loop_.advance(1s);
  motion_.frame(11.0);
  screen_->pressBeat();
  EXPECT_DOUBLE_EQ(motion_.pressedUntil, 11.18);

  // The first press during a run only arms the stop. The second one, with no time passed in
  // between, confirms it.
  EXPECT_EQ(screen_->press(true), PressOutcome::armed);
  EXPECT_DOUBLE_EQ(motion_.armedUntil, 13.5);  // the controller's 2.5 s on the motion clock
  EXPECT_EQ(screen_->press(true), PressOutcome::stopRequested);
  EXPECT_TRUE(motion_.stopping);
  EXPECT_EQ(motion_.stopStartedAt, std::optional<double>(11.0));
  EXPECT_EQ(motion_.stopForceSeconds, std::optional<double>(15));
  // Confirming the stop ends the armed look at once instead of letting it run until 13.5.
  EXPECT_EQ(motion_.armedUntil, 0.0);
  motion_.frame(12.0);
  EXPECT_EQ(screen_->press(), PressOutcome::ignored);  // while stopping: only a poke
  // At time 12.0 an accepted press would have set 12.18.
  EXPECT_DOUBLE_EQ(motion_.pressedUntil, 11.18);
  screen_->pressBeat();
  EXPECT_DOUBLE_EQ(motion_.pressedUntil, 11.18);

  host_->finishRun(Map{{"stopped", true}});
  // The end of the run is handled on the loop, so the motion hears of it only after this.
  loop_.runReady();
  EXPECT_FALSE(motion_.running);
  EXPECT_EQ(screen_->progressLabel(), "Stopped  ·  partial run discarded");
}

TEST_F(HomeScreenTest, TheProgressLabelAndTheTitle) {
  motion_.frame(100.0);
  screen_->press();
  // 3725.5 s is 62 min 5 s. Minutes are not carried over into hours, so the label reads 62:05.
  motion_.frame(100.0 + 3725.5);
  // The percentage is cut, not rounded: 57.9 shows as 57%.
  motion_.progressShown = 57.9;
  EXPECT_EQ(screen_->progressLabel(), "57%  ·  62:05");
  EXPECT_EQ(screen_->title(), "Velkora — 57%");
  // Not running and without a score, the title is just the name, and the progress passed in is
  // ignored.
  EXPECT_EQ(windowTitle(false, std::nullopt, 57.9), "Velkora");
  EXPECT_EQ(windowTitle(false, 12.34, 100), "Velkora — 12.3 TOPS");
  app_->home().update([](HomeState& s) { s.titleScore = 8.0; });
  EXPECT_EQ(screen_->title(), "Velkora — 57%");  // the score shows once the run is complete
  app_->runController().finish(RunPhase::complete);
  EXPECT_EQ(screen_->title(), "Velkora — 8.0 TOPS");
}

TEST_F(HomeScreenTest, OnlyTheLastCountUpSettles) {
  motion_.frame(1.0);
  app_->home().send(CountUpBeat{5.0, {"first"}, "5.0 TOPS", false});
  motion_.frame(1.5);
  // Arrives 0.5 s into the first count-up and replaces it. The first texts must never show up as
  // settled.
  app_->home().send(CountUpBeat{10.0, {"Velkora  10.0 TOPS  ·  new best", "Velkora  10.0 TOPS"}, "10.0 TOPS", true});
  motion_.frame(1.8);
  const auto texts = screen_->countUpTexts();
  ASSERT_TRUE(texts.has_value());
  // At 1.8 the progress is 0.3 / 1.1 = 0.273. Eased out that is 1 - 0.727³ = 0.615, so 10.0 shows
  // as 6.2.
  const std::string counted = fixed(10.0 * easeOutCubic((motion_.now - 1.5) / 1.1), 1);
  EXPECT_EQ(counted, "6.2");
  EXPECT_EQ(texts->longText, "Velkora  " + counted + " TOPS");
  EXPECT_EQ(texts->shortText, counted + " TOPS");
  // 1.5 + 1.1 = 2.6 is the end of the second count-up. Reaching it writes the final texts into the
  // home state.
  motion_.frame(2.6);
  EXPECT_FALSE(screen_->countUpTexts().has_value());
  const HomeState& s = app_->home().state();
  EXPECT_EQ(s.processor, "10.0 TOPS");
  EXPECT_EQ(s.telemetry.front(), "Velkora  10.0 TOPS  ·  new best");
  EXPECT_EQ(s.telemetryColor, tokens::text);
  // A new best flashes the processor and the telemetry line, and bursts.
  EXPECT_TRUE(motion_.flashes.contains("processor"));
  EXPECT_TRUE(motion_.flashes.contains("telemetry"));
  EXPECT_EQ(motion_.sparks.size(), 30u);
}

TEST_F(HomeScreenTest, TheApplicationsLifecycleReachesTheMotion) {
  using Event = HomeScreenLogic::AppEvent;
  screen_->appLifecycle(Event::hidden);
  screen_->appLifecycle(Event::inactive);
  // Hidden and inactive are separate flags. Resumed and shown together have to clear both.
  EXPECT_TRUE(motion_.appHidden && motion_.appInactive);
  screen_->appLifecycle(Event::resumed);
  screen_->appLifecycle(Event::shown);
  EXPECT_FALSE(motion_.appHidden || motion_.appInactive);
}

TEST_F(HomeScreenTest, ReducedMotionSkipsBurstsButNotFlashes) {
  // Only the sparks are left out. Flashes and the progress target still get through, so no
  // information is lost.
  motion_.reducedMotion = true;
  app_->home().send(BurstBeat{tokens::link, 9, 0.5});
  app_->home().send(FlashBeat{"model", tokens::link, tokens::text, 1.0});
  app_->home().send(ProgressBeat{40});
  EXPECT_TRUE(motion_.sparks.empty());
  EXPECT_TRUE(motion_.flashes.contains("model"));
  EXPECT_EQ(motion_.progressTarget, 40.0);
}

TEST_F(HomeScreenTest, UnitsAndTheActiveUnitReachTheChips) {
  // The plan replaces the default units, so there is a chip for npu0 and none for the CPU.
  app_->home().preview(List{Map{{"workload", "w"}, {"role", "npu"}, {"device", Map{{"kind", "npu"}, {"id", "npu0"}}}}},
                       std::nullopt);
  EXPECT_TRUE(motion_.chips.contains("npu0"));
  EXPECT_FALSE(motion_.chips.contains("cpu"));
  app_->home().setStatus("Neural Engine", "npu0", "w");
  EXPECT_EQ(motion_.activeUnit, std::optional<std::string>("npu0"));
  EXPECT_EQ(motion_.unitColorTarget, unitColor("npu"));
  // Changing the state directly is enough for the colour to return to the default; no call to
  // setStatus is needed.
  app_->home().update([](HomeState& s) { s.activeUnit.reset(); });
  EXPECT_EQ(motion_.unitColorTarget, tokens::unitDefault);
}

TEST_F(HomeScreenTest, ShellActions) {
  EXPECT_FALSE(shellActions_->hasReports());
  shellActions_->stop();  // idle: nothing
  EXPECT_EQ(phase(), RunPhase::idle);
  shellActions_->diagnose();
  EXPECT_EQ(phase(), RunPhase::running);
  // The run is handed to the engine host with a delay, so the loop has to move on before
  // host_->runs has an entry.
  loop_.advance(250ms);
  ASSERT_EQ(host_->runs.size(), 1u);
  EXPECT_EQ(host_->runs[0].config.mode, "diagnostics");
  shellActions_->run();  // a run goes on: nothing
  shellActions_->diagnose();
  // Calling run or diagnose during a run must not count as a second press, which would arm the
  // stop.
  EXPECT_EQ(app_->runController().state().armedUntilUs, 0);
  host_->finishRun(Map{{"stopped", true}});
  loop_.runReady();
  shellActions_->run();
  loop_.advance(250ms);
  ASSERT_EQ(host_->runs.size(), 2u);
  EXPECT_EQ(host_->runs[1].config.mode, "benchmark");

  EXPECT_EQ(shellActions_->shareMenuLabel(), "Share Results Online ✓");
  shellActions_->toggleShare();
  EXPECT_EQ(shellActions_->shareMenuLabel(), "Share Results Online");
  // Read back from disk, to show that the switch is stored and not just held in memory.
  EXPECT_FALSE(loadSettings(dir_.path()).at("share_results").asBool());

  // The identity of the data folder, made on first use and kept.
  const std::string id = shellActions_->machineIdText();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(shellActions_->machineIdText(), id);

  test_support::writeFile(dir_.path() / kHistoryFileName, pyJsonDumps(Value(List{Map{{"id", "abcdefgh-1"}}})));
  app_->history().reload();
  EXPECT_TRUE(shellActions_->hasReports());
  // The report is found by the first eight characters of the run id at the end of the file name:
  // "abcdefgh-1" matches "_abcdefgh".
  dir_.write("reports/20260101-000000_abcdefgh.html", "page");
  shellActions_->openRun(Value(Map{{"id", "abcdefgh-1"}}));
  EXPECT_EQ(opened_, std::vector<fs::path>{dir_.path() / "reports" / "20260101-000000_abcdefgh.html"});
  // No report matches this id, so nothing is opened and the count stays at 1.
  shellActions_->openRun(Value(Map{{"id", "short"}}));
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(HomeScreenTest, StartHooksRunOnce) {
  int downloadPanels = 0, updatePanels = 0;
  // Without a prior start this must have no effect, or the flush count at the end would not be 1.
  shellActions_->afterFirstFrame();  // before start: nothing
  EXPECT_EQ(sharing_->flushes(), 0u);
  dir_.write("run_in_progress.json", "{}");
  shellActions_->start([&] { ++downloadPanels; }, [&] { ++updatePanels; });
  // A second start is ignored. If its hook were taken, the count of download panels would jump by
  // 100.
  shellActions_->start([&] { downloadPanels += 100; }, nullptr);
  MissingSet missing;
  missing.unlisted.push_back("/x");
  app_->download().planned(missing, false);
  EXPECT_EQ(downloadPanels, 1);
  app_->update().explainBlock();
  EXPECT_EQ(updatePanels, 1);
  // Nothing is missing any more. The panel opens for a new prompt, not when the prompt is reset.
  app_->download().planned(std::nullopt, false);  // the prompt back at 0 shows nothing
  EXPECT_EQ(downloadPanels, 1);

  shellActions_->afterFirstFrame();
  // The repeated call checks that the work after the first frame is done once: a single flush is
  // expected.
  shellActions_->afterFirstFrame();
  EXPECT_FALSE(fs::exists(dir_.path() / "run_in_progress.json"));
  // The flush runs in the background, so wait until no work is pending and the loop is idle before
  // counting.
  ASSERT_TRUE(loop_.runUntil([&] { return app_->pendingWork() == 0 && loop_.idle(); }, 10s));
  EXPECT_EQ(sharing_->flushes(), 1u);
}

}  // namespace
}  // namespace velkora::app
