// The run controller's press rules as one table: the phase and flags a
// press meets, when it comes after the start (and after arming), and
// whether it is a click or Escape.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "velkora/app/run_controller.hpp"

namespace velkora::app {
namespace {

// Seconds as whole microseconds, the controller's unit. It rounds because a product such as 0.6 *
// 1e6 may land just under the whole number in doubles, and cutting it off would move a press
// across a limit.
std::int64_t us(double seconds) { return std::llround(seconds * 1e6); }

// What the controller has been through before the press under test. "armed" is not a phase of its
// own: the phase stays running and only armedUntilUs is set.
enum class Before { idle, running, armed, stopping, complete, failed, stopped };
enum class Press { click, key, escape };

TEST(RunController, PressRules) {
  // The rows sit on the edges of two half-open windows. Presses less than 0.6 s after the start
  // are ignored, and one at 0.6 s arms until 0.6 + 2.5 = 3.1 s. Arming at 1.0 s lasts until 3.5 s:
  // a press at 3.4 s stops the run, while one at 3.5 s is too late and arms again until 6.0 s.
  const struct Case {
    const char* what;
    Before before;
    bool saving;
    bool blocked;
    bool startFails;
    double pressAt;  // seconds after the start (armed: the arming press is at 1.0 s)
    Press press;
    PressOutcome outcome;
    RunPhase phase;
    std::optional<double> armedUntil;  // seconds after the start; none: 0
    bool armedByKey;
  } cases[] = {
      {"idle click starts", Before::idle, false, false, false, 0.0, Press::click, PressOutcome::started,
       RunPhase::running, std::nullopt, false},
      {"idle Enter starts", Before::idle, false, false, false, 0.0, Press::key, PressOutcome::started,
       RunPhase::running, std::nullopt, false},
      {"idle Escape never starts", Before::idle, false, false, false, 0.0, Press::escape, PressOutcome::ignored,
       RunPhase::idle, std::nullopt, false},
      {"blocked", Before::idle, false, true, false, 0.0, Press::click, PressOutcome::ignored, RunPhase::idle,
       std::nullopt, false},
      {"start refused", Before::idle, false, false, true, 0.0, Press::click, PressOutcome::ignored, RunPhase::failed,
       std::nullopt, false},
      {"saving after a complete run", Before::complete, true, false, false, 5.0, Press::click, PressOutcome::ignored,
       RunPhase::complete, std::nullopt, false},
      {"complete starts again", Before::complete, false, false, false, 5.0, Press::click, PressOutcome::started,
       RunPhase::running, std::nullopt, false},
      {"failed starts again", Before::failed, false, false, false, 5.0, Press::click, PressOutcome::started,
       RunPhase::running, std::nullopt, false},
      {"stopped starts again", Before::stopped, false, false, false, 5.0, Press::click, PressOutcome::started,
       RunPhase::running, std::nullopt, false},
      {"0.5 s after the start is ignored", Before::running, false, false, false, 0.5, Press::click,
       PressOutcome::ignored, RunPhase::running, std::nullopt, false},
      {"just inside the grace", Before::running, false, false, false, 0.599999, Press::click, PressOutcome::ignored,
       RunPhase::running, std::nullopt, false},
      {"0.6 s arms", Before::running, false, false, false, 0.6, Press::click, PressOutcome::armed, RunPhase::running,
       3.1, false},
      {"Escape at 0.6 s arms by key", Before::running, false, false, false, 0.6, Press::escape, PressOutcome::armed,
       RunPhase::running, 3.1, true},
      {"saving ignores a running press", Before::running, true, false, false, 1.0, Press::click, PressOutcome::ignored,
       RunPhase::running, std::nullopt, false},
      {"2.4 s after arming stops", Before::armed, false, false, false, 3.4, Press::click, PressOutcome::stopRequested,
       RunPhase::stopping, std::nullopt, false},
      {"Escape inside the window stops", Before::armed, false, false, false, 3.4, Press::escape,
       PressOutcome::stopRequested, RunPhase::stopping, std::nullopt, false},
      {"2.5 s after arming arms again", Before::armed, false, false, false, 3.5, Press::click, PressOutcome::armed,
       RunPhase::running, 6.0, false},
      {"2.6 s after arming, Enter arms again by key", Before::armed, false, false, false, 3.6, Press::key,
       PressOutcome::armed, RunPhase::running, 6.1, true},
      {"stopping ignores clicks", Before::stopping, false, false, false, 2.0, Press::click, PressOutcome::ignored,
       RunPhase::stopping, std::nullopt, false},
      {"stopping ignores Escape", Before::stopping, false, false, false, 2.0, Press::escape, PressOutcome::ignored,
       RunPhase::stopping, std::nullopt, false},
  };
  // Runs started at a large clock reading, where 100.6 - 100.0 in doubles
  // falls short of 0.6.
  for (const double origin : {0.0, 100.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " from " + std::to_string(origin));
      // The controller reads this variable as its clock, so time moves only when the test sets it.
      std::int64_t now = us(origin);
      RunController controller([&] { return now; });
      // Both flags start out false, so that the presses leading up to the case succeed. They take
      // the case's values just before the press under test.
      bool blocked = false;
      bool startFails = false;
      controller.setIsBlocked([&] { return blocked; });
      controller.setOnStart([&] { return !startFails; });
      // Adds two numbers already rounded to microseconds, so the distance from the start is exact
      // at either origin: 100'000'000 + 600'000 is 600'000 after the start.
      auto at = [&](double seconds) { now = us(origin) + us(seconds); };

      // Every other starting point needs a run first, also the finished ones.
      if (c.before != Before::idle) {
        at(0.0);
        ASSERT_EQ(controller.press(), PressOutcome::started);
      }
      if (c.before == Before::armed || c.before == Before::stopping) {
        // 1.0 s is past the grace of 0.6 s, so this press arms.
        at(1.0);
        ASSERT_EQ(controller.press(), PressOutcome::armed);
      }
      if (c.before == Before::stopping) {
        // 1.5 s is inside the arming window, which ends at 3.5 s, so this second press asks for
        // the stop.
        at(1.5);
        ASSERT_EQ(controller.press(), PressOutcome::stopRequested);
      }
      if (c.before == Before::complete) controller.finish(RunPhase::complete);
      if (c.before == Before::failed) controller.finish(RunPhase::failed);
      if (c.before == Before::stopped) controller.finish(RunPhase::stopped);

      // Set only now, since saving makes the controller ignore presses and would block the steps
      // above.
      controller.setSaving(c.saving);
      blocked = c.blocked;
      startFails = c.startFails;
      at(c.pressAt);
      // The flag given to press() tells a key from a click, and it ends up in armedByKey. Escape
      // has its own entry because it can arm and stop but never start.
      const PressOutcome outcome = c.press == Press::escape ? controller.escape()
                                   : c.press == Press::key  ? controller.press(true)
                                                            : controller.press();
      EXPECT_EQ(outcome, c.outcome);
      const RunLifecycle& s = controller.state();
      EXPECT_EQ(s.phase, c.phase) << phaseName(s.phase);
      // 0 stands for not armed. A stop request and an ignored press in the grace both leave it at
      // 0.
      EXPECT_EQ(s.armedUntilUs, c.armedUntil ? us(origin) + us(*c.armedUntil) : 0);
      EXPECT_EQ(s.armedByKey, c.armedByKey);
      // The check handed to the work is true in the stopping phase and in no other.
      EXPECT_EQ(controller.stopCheck()(), c.phase == RunPhase::stopping);
      if (c.outcome == PressOutcome::started) {
        // A new run is timed from this press, not from the run before: "complete starts again"
        // expects 5.0 s after the origin.
        EXPECT_EQ(s.startedAtUs, std::optional<std::int64_t>(now));
      }
      // The start time exists only while a run goes on. A refused start ends in the failed phase
      // and must not leave one behind.
      if (!s.goingOn()) {
        EXPECT_FALSE(s.startedAtUs.has_value());
      }
    }
  }
}

TEST(RunController, FinishEndsAnyPhaseAndWatchersSeeEachChange) {
  std::int64_t now = 0;
  RunController controller([&] { return now; });
  std::vector<RunPhase> seen;
  Subscription watch = controller.watch([&](const RunLifecycle& s) { seen.push_back(s.phase); });
  // Taken before the run starts, and it still follows the later phases, so one check can be kept
  // across a whole run.
  const auto stop = controller.stopCheck();
  controller.press();
  now = us(1.0);
  // Arming tells the watchers too, although the phase does not change. This is the second
  // "running" in the list below.
  controller.press();
  controller.requestStop();
  EXPECT_TRUE(stop());
  controller.requestStop();  // already stopping: nothing
  controller.finish(RunPhase::stopped);
  EXPECT_FALSE(stop());
  // Four entries for four changes: the second requestStop() told nobody.
  EXPECT_EQ(seen, (std::vector<RunPhase>{RunPhase::running, RunPhase::running, RunPhase::stopping, RunPhase::stopped}));
  // Finishing also clears the start time and the arming, not just the phase.
  EXPECT_EQ(controller.state(), (RunLifecycle{RunPhase::stopped, std::nullopt, 0, false}));
}

TEST(RunController, ArmSecondsLeftAndStopGrace) {
  std::int64_t now = us(10.0);
  RunController controller([&] { return now; });
  controller.press();
  // The time asked about is the argument. The controller's own clock still stands at 10.0 s here,
  // and the grace ends at 10.6 s, which is already outside it.
  EXPECT_TRUE(controller.inStopGrace(us(10.5)));
  EXPECT_FALSE(controller.inStopGrace(us(10.6)));
  now = us(11.0);
  controller.press();
  // Armed at 11.0 s until 13.5 s, which leaves 1.5 s at 12.0 s and nothing at 13.5 s.
  EXPECT_DOUBLE_EQ(controller.state().armSecondsLeft(us(12.0)), 1.5);
  EXPECT_EQ(controller.state().armSecondsLeft(us(13.5)), 0.0);
  controller.finish(RunPhase::complete);
  EXPECT_FALSE(controller.inStopGrace(us(11.1)));
}

}  // namespace
}  // namespace velkora::app
