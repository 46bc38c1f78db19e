// Press rules of the run button and keys.
#include "velkora/app/run_controller.hpp"

namespace velkora::app {

// Decides what a press does and moves a run through its phases. With no run going, a press starts
// one; during a run, one press arms and a second within the arm window requests the stop. changed
// copies the stopping phase into an atomic flag, which the closures from stopCheck poll, and
// finish sets the final phase.
std::string_view phaseName(RunPhase phase) noexcept {
  switch (phase) {
    case RunPhase::idle: return "idle";
    case RunPhase::running: return "running";
    case RunPhase::stopping: return "stopping";
    case RunPhase::complete: return "complete";
    case RunPhase::failed: return "failed";
    case RunPhase::stopped: return "stopped";
  }
  return "?";
}

double RunLifecycle::armSecondsLeft(std::int64_t nowUs) const noexcept {
  if (!goingOn() || armedUntilUs <= nowUs) return 0.0;
  // Converts microseconds to seconds: armed until 2500000 at time 1000000 leaves 1.5.
  return static_cast<double>(armedUntilUs - nowUs) / 1e6;
}

RunController::RunController(Clock clock) : Notifier(RunLifecycle{}), clock_(std::move(clock)) {}

PressOutcome RunController::press(bool viaKey) {
  const std::int64_t t = now();
  if (saving_) return PressOutcome::ignored;
  const RunLifecycle& s = state();
  if (s.goingOn()) {
    if (s.phase == RunPhase::stopping) return PressOutcome::ignored;
    // Keeps a double press on start from arming a stop straight away.
    if (inStopGrace(t)) return PressOutcome::ignored;
    // Reaching the deadline exactly counts as expired, as in armSecondsLeft.
    if (t >= s.armedUntilUs) {
      RunLifecycle armed = s;
      armed.armedUntilUs = t + kArmWindowUs;
      armed.armedByKey = viaKey;
      replace(armed);
      return PressOutcome::armed;
    }
    requestStop();
    return PressOutcome::stopRequested;
  }
  if (isBlocked_ && isBlocked_()) return PressOutcome::ignored;
  // The running phase is set before onStart_ is called, so the callback sees a run in progress; if
  // it refuses, the phase becomes failed.
  replace(RunLifecycle{RunPhase::running, t, 0, false});
  if (!onStart_) return PressOutcome::started;
  if (onStart_()) return PressOutcome::started;
  replace(RunLifecycle{RunPhase::failed, std::nullopt, 0, false});
  return PressOutcome::ignored;
}

PressOutcome RunController::escape() {
  if (!state().goingOn()) return PressOutcome::ignored;
  return press(true);
}

void RunController::requestStop() {
  if (state().phase != RunPhase::running) return;
  RunLifecycle next = state();
  next.phase = RunPhase::stopping;
  next.armedUntilUs = 0;
  replace(next);
}

bool RunController::inStopGrace(std::int64_t tUs) const noexcept {
  const RunLifecycle& s = state();
  return s.goingOn() && s.startedAtUs && tUs - *s.startedAtUs < kStopGraceUs;
}

void RunController::finish(RunPhase phase) { replace(RunLifecycle{phase, std::nullopt, 0, false}); }

std::function<bool()> RunController::stopCheck() const {
  // Captures the flag pointer and not this; the acquire load pairs with the release store in
  // changed.
  return [flag = stopping_] { return flag->load(std::memory_order_acquire); };
}

void RunController::changed(const RunLifecycle& state) {
  stopping_->store(state.phase == RunPhase::stopping, std::memory_order_release);
}

}  // namespace velkora::app
