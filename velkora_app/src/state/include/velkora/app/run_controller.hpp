// The run's lifecycle as every screen and controller reads it, and the
// press rules that drive it: start, an armed stop that a second press
// confirms, the stop request and the end phases. Times are integer
// microseconds of the controller's clock, so that the boundaries of the
// rules (0.6 s, 2.5 s) are exact.
//
// Loop thread only, except stopCheck(), which the run thread polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "velkora/app/notifier.hpp"

namespace velkora::app {

enum class RunPhase { idle, running, stopping, complete, failed, stopped };
enum class PressOutcome { ignored, armed, stopRequested, started };

std::string_view phaseName(RunPhase phase) noexcept;

// A press this soon after the start of a run is ignored.
inline constexpr std::int64_t kStopGraceUs = 600'000;
// An armed stop waits this long for the confirming press.
inline constexpr std::int64_t kArmWindowUs = 2'500'000;

struct RunLifecycle {
  RunPhase phase = RunPhase::idle;
  std::optional<std::int64_t> startedAtUs;  // none outside a run
  std::int64_t armedUntilUs = 0;            // 0 when not armed
  bool armedByKey = false;                  // the arming press was Escape

  // Running or stopping.
  bool goingOn() const noexcept { return phase == RunPhase::running || phase == RunPhase::stopping; }
  // Seconds left of the arm window at `nowUs` while a run goes on; 0
  // otherwise.
  double armSecondsLeft(std::int64_t nowUs) const noexcept;

  friend bool operator==(const RunLifecycle&, const RunLifecycle&) = default;
};

class RunController final : public Notifier<RunLifecycle> {
 public:
  using Clock = std::function<std::int64_t()>;  // microseconds

  explicit RunController(Clock clock);

  // The run button or Enter/Space (viaKey false), or Escape (viaKey true).
  PressOutcome press(bool viaKey = false);
  // Escape: press(true) while a run goes on; otherwise ignored, so Escape
  // never starts a run.
  PressOutcome escape();
  // A running run becomes stopping, disarmed; otherwise nothing.
  void requestStop();
  // True within the grace after the start of a run that goes on.
  bool inStopGrace(std::int64_t tUs) const noexcept;
  // Ends the lifecycle in the given phase.
  void finish(RunPhase phase);
  std::int64_t now() const { return clock_(); }

  // Starts the run; false refuses it (the phase becomes failed).
  void setOnStart(std::function<bool()> onStart) { onStart_ = std::move(onStart); }
  // True while a download or update session refuses runs.
  void setIsBlocked(std::function<bool()> isBlocked) { isBlocked_ = std::move(isBlocked); }
  // Presses are ignored while a finished run is being saved.
  void setSaving(bool saving) noexcept { saving_ = saving; }
  bool saving() const noexcept { return saving_; }

  // Answers true exactly while the phase is stopping. Thread-safe; it holds
  // the flag, not the controller, so it may outlive it.
  std::function<bool()> stopCheck() const;

 private:
  void changed(const RunLifecycle& state) override;

  Clock clock_;
  std::function<bool()> onStart_;
  std::function<bool()> isBlocked_;
  bool saving_ = false;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velkora::app
