// What the home screen does besides drawing: it feeds its Motion from the
// home model's beats, the run lifecycle and the state's units, turns the
// run button's and the keys' presses into run-controller calls, settles the
// counted-up score, and answers the progress label, the count-up texts and
// the window title of the moment. The window makes one with its motion when
// the home screen first shows and drops it with the screen. Loop thread.
#pragma once

#include <optional>
#include <string>

#include "velkora/app/app_state.hpp"
#include "velkora/app/home_model.hpp"
#include "velkora/app/motion.hpp"
#include "velkora/app/notifier.hpp"
#include "velkora/app/run_controller.hpp"

namespace velkora::app {

// "Velkora — 57%" while running, "Velkora — 12.3 TOPS" with a score,
// else "Velkora".
std::string windowTitle(bool running, std::optional<double> score, double percentage);

class HomeScreenLogic {
 public:
  // Listens to the beats, the lifecycle (at once too), the units and the
  // active unit (both at once too).
  HomeScreenLogic(AppState& app, Motion& motion);
  ~HomeScreenLogic();
  HomeScreenLogic(const HomeScreenLogic&) = delete;
  HomeScreenLogic& operator=(const HomeScreenLogic&) = delete;

  // After the screen's first frame: the plan preview.
  void firstFrameShown();
  // The run button and the shell's run (viaKey false) and stop (viaKey
  // true, which is Escape).
  PressOutcome press(bool viaKey = false);
  // The run button's pointer-down cue.
  void pressBeat();
  // The application was shown, hidden, resumed or made inactive: the motion
  // stops or slows its frames accordingly.
  enum class AppEvent { shown, hidden, resumed, inactive };
  void appLifecycle(AppEvent event);

  // "57%  ·  01:05" during a run; else the progress text, or the ready
  // text without one.
  std::string progressLabel() const;
  struct CountUpTexts {
    std::string shortText;  // "12.3 TOPS"
    std::string longText;   // "Velkora  12.3 TOPS"
  };
  // While a score counts up.
  std::optional<CountUpTexts> countUpTexts() const;
  std::string title() const;

 private:
  void onBeat(const Beat& beat);
  void onLifecycle(const RunLifecycle& next);
  void onHome(const HomeState& s);
  void settleScore();

  AppState& app_;
  Motion& motion_;
  std::optional<RunLifecycle> lifecycle_;
  std::optional<CountUpBeat> pending_;
  std::string unitsSeen_;
  std::optional<std::optional<std::string>> activeSeen_;
  Subscription beats_;
  Subscription lifecycleWatch_;
  Subscription homeWatch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velkora::app
