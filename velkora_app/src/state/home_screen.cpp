// The home screen's presses, motion feeding and texts.
#include "velkora/app/home_screen.hpp"

#include <algorithm>
#include <cmath>

#include "velkora/app/text.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora::app {

namespace {

// Feeds the motion state from the home model and the run controller, and words the progress and
// title texts. State changes and beats arrive through subscriptions made in the constructor;
// presses go to the run controller, whose new state comes back through onLifecycle(). A count-up
// beat is parked in pending_ while its number runs up, and settleScore() then writes the final
// texts into the home model. The deadlines set on motion_ are in its own clock, motion_.now.
constexpr double kPressSeconds = 0.18;
constexpr double kStopForceSeconds = 15;
constexpr double kCountUpSeconds = 1.1;
constexpr double kElapsedMax = 1'073'741'824;

std::string unitsKey(const std::vector<Unit>& units) {
  std::string key;
  // The separators keep ids and names apart: without them "ab" with "c" and "a" with "bc" would
  // give one key.
  for (const Unit& u : units) key += u.id + "\x1f" + u.name + "\x1e";
  return key;
}

}  // namespace

std::string windowTitle(bool running, std::optional<double> score, double percentage) {
  if (running) return "Velkora — " + std::to_string(static_cast<long long>(std::floor(percentage))) + "%";
  if (!score) return "Velkora";
  return "Velkora — " + fixed(*score, 1) + " TOPS";
}

HomeScreenLogic::HomeScreenLogic(AppState& app, Motion& motion) : app_(app), motion_(motion) {
  HomeModel& home = app_.home();
  beats_ = home.listenBeats([this](const Beat& beat) { onBeat(beat); });
  RunController& run = app_.runController();
  lifecycleWatch_ = run.watch([this](const RunLifecycle& next) { onLifecycle(next); });
  // onLifecycle() and onHome() are also run once by hand, so motion starts from the present state
  // and need not wait for the next change.
  onLifecycle(run.state());
  homeWatch_ = home.watch([this](const HomeState& s) { onHome(s); });
  onHome(home.state());
}

// The count-up callback held by motion can outlive this object; it tests this flag before touching
// it.
HomeScreenLogic::~HomeScreenLogic() { *alive_ = false; }

void HomeScreenLogic::firstFrameShown() { app_.runSession().previewAtLaunch(); }

void HomeScreenLogic::onHome(const HomeState& s) {
  const std::string key = unitsKey(s.units);
  if (key != unitsSeen_) {
    unitsSeen_ = key;
    motion_.setUnits(s.units);
  }
  // An optional within an optional: empty outside means nothing has been handed on yet, so even a
  // first state with no active unit sets the colour.
  if (!activeSeen_ || *activeSeen_ != s.activeUnit) {
    activeSeen_ = s.activeUnit;
    motion_.setActiveUnit(s.activeUnit);
    const std::optional<std::string> kind = s.activeUnit ? s.kindOf(*s.activeUnit) : std::nullopt;
    motion_.setUnitColor(kind ? unitColor(*kind) : tokens::unitDefault);
  }
}

void HomeScreenLogic::onLifecycle(const RunLifecycle& next) {
  // Starts and stops are found by comparing with the previous state. The first call has none, so a
  // run already going counts as just started.
  const std::optional<RunLifecycle> previous = std::exchange(lifecycle_, next);
  const bool wasGoingOn = previous && previous->goingOn();
  const bool wasStopping = previous && previous->phase == RunPhase::stopping;
  if (next.goingOn() && !wasGoingOn) {
    motion_.runStartedAt = motion_.now;
    motion_.resetRun();
  }
  if (next.phase == RunPhase::stopping && !wasStopping) {
    motion_.stopStartedAt = motion_.now;
    motion_.stopForceSeconds = kStopForceSeconds;
  }
  motion_.running = next.goingOn();
  motion_.stopping = next.phase == RunPhase::stopping;
  // The seconds left on the controller's clock are carried over to the motion clock: 2.5 left at
  // motion time 100 gives 102.5, and 0 means not armed.
  const double left = next.armSecondsLeft(app_.runController().now());
  motion_.armedUntil = left > 0 ? motion_.now + left : 0;
  if (motion_.running && !motion_.stopping && motion_.now < motion_.armedUntil) motion_.dropFlash("btntext");
  motion_.poke();
}

PressOutcome HomeScreenLogic::press(bool viaKey) {
  // Read before the press, which may change the phase. An ignored press gets no pressed look
  // during a run, but does when nothing runs.
  const bool wasGoingOn = app_.runController().state().goingOn();
  RunController& run = app_.runController();
  const PressOutcome outcome = viaKey ? run.escape() : run.press();
  if (outcome == PressOutcome::ignored && wasGoingOn) {
    motion_.poke();
    return outcome;
  }
  motion_.pressedUntil = motion_.now + kPressSeconds;
  motion_.poke();
  return outcome;
}

void HomeScreenLogic::pressBeat() {
  if (motion_.stopping) return;
  if (motion_.running && motion_.runStartedAt && motion_.now - *motion_.runStartedAt < 0.6) return;
  motion_.pressedUntil = motion_.now + kPressSeconds;
  motion_.poke();
}

void HomeScreenLogic::appLifecycle(AppEvent event) {
  switch (event) {
    case AppEvent::shown:
      motion_.appHidden = false;
      motion_.poke();
      break;
    case AppEvent::hidden: motion_.appHidden = true; break;
    case AppEvent::resumed: motion_.appInactive = false; break;
    case AppEvent::inactive: motion_.appInactive = true; break;
  }
  // The session itself is not used here; the call makes it if nothing has yet.
  app_.runSession();
}

std::string HomeScreenLogic::progressLabel() const {
  const RunLifecycle& life = app_.runController().state();
  if (life.goingOn() && motion_.runStartedAt) {
    // The clamp comes before the cast, so a negative time reads as zero. Minutes do not roll into
    // hours: 125.7 s reads 02:05 and 3725 s reads 62:05.
    const double elapsed = std::clamp(std::floor(motion_.now - *motion_.runStartedAt), 0.0, kElapsedMax);
    const auto seconds = static_cast<std::int64_t>(elapsed);
    return std::to_string(static_cast<long long>(std::floor(motion_.progressShown))) + "%  ·  " + two(seconds / 60) +
           ":" + two(seconds % 60);
  }
  const HomeState& s = app_.home().state();
  return s.progressText ? *s.progressText : s.readyText;
}

std::optional<HomeScreenLogic::CountUpTexts> HomeScreenLogic::countUpTexts() const {
  if (!motion_.countUp || !pending_) return std::nullopt;
  const double v = motion_.countUp->score * easeOutCubic((motion_.now - motion_.countUp->start) / kCountUpSeconds);
  return CountUpTexts{fixed(v, 1) + " TOPS", "Velkora  " + fixed(v, 1) + " TOPS"};
}

std::string HomeScreenLogic::title() const {
  const RunLifecycle& life = app_.runController().state();
  const std::optional<double> score = life.phase == RunPhase::complete ? app_.home().state().titleScore : std::nullopt;
  return windowTitle(life.goingOn(), score, motion_.progressShown);
}

void HomeScreenLogic::onBeat(const Beat& beat) {
  if (const auto* countUp = std::get_if<CountUpBeat>(&beat)) {
    pending_ = *countUp;
    motion_.countUp = CountUp{motion_.now, kCountUpSeconds, countUp->score};
    motion_.onCountUpDone = [this, alive = alive_] {
      if (*alive) settleScore();
    };
    motion_.poke();
  } else if (const auto* progress = std::get_if<ProgressBeat>(&beat)) {
    motion_.setProgressTarget(progress->percent);
  } else if (const auto* burst = std::get_if<BurstBeat>(&beat)) {
    if (!motion_.reducedMotion) motion_.burst(burst->color, burst->count, burst->strength);
  } else if (const auto* flash = std::get_if<FlashBeat>(&beat)) {
    motion_.flash(flash->key, flash->from, flash->to, flash->seconds);
  }
}

void HomeScreenLogic::settleScore() {
  // Taking the beat out first makes a second call do nothing, and countUpTexts() stops giving
  // running figures before the final ones go in.
  std::optional<CountUpBeat> beat = std::exchange(pending_, std::nullopt);
  if (!beat) return;
  app_.home().update([&](HomeState& s) {
    s.telemetry = beat->candidates;
    s.telemetryColor = tokens::text;
    s.processor = beat->settled;
  });
  motion_.flash("processor", tokens::link, tokens::text, 1.0);
  if (beat->newBest) {
    motion_.flash("telemetry", tokens::link, tokens::text, 1.3);
    if (!motion_.reducedMotion) motion_.burst(tokens::link, 30, 1.15);
  }
}

}  // namespace velkora::app
