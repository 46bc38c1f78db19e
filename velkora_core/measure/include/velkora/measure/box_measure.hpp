// The worker side of a box attempt: one card measures its peak workload
// inside the shared measuring window that the application hands out, on the
// wall clock that the application and every worker read.
//
// Runs on the measuring thread; Stopped and engine failures pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// The shared window, wall-clock microseconds since the Unix epoch.
struct BoxWindow {
  std::int64_t startUs = 0;
  std::int64_t endUs = 0;

  // {"start_us", "end_us"}.
  Map toJson() const;
  // Both keys must be integers; TypeError naming the key otherwise.
  static BoxWindow fromJson(const Value& value);

  friend bool operator==(const BoxWindow&, const BoxWindow&) = default;
};

// The wall clock in microseconds since the Unix epoch.
std::int64_t nowUs() noexcept;

// Announces that the card is warm and waits for the window. May throw
// Stopped when a stop arrives while it waits.
using ArmFn = std::function<BoxWindow()>;

// Warm-up (at least 3 calls and 0.5 s), arm, idle until 2 ms before the
// window (ending on a stop request), then calls back to back until a call
// ends at or after the window's end. Answers {"iters_in_window", "window_s",
// "ips", "tops", "start_lag_ms", "gate_pass"}; only the share of each call
// inside the window counts.
Map boxMeasure(Session& session, const Workload& workload, const ArmFn& arm, const StopCheck& stop);

// Opens the variant on the target, runs boxMeasure and closes the session
// however it ended.
Map defaultBoxMeasure(Backend& backend, const Target& target, const Workload& workload, const Variant& variant,
                      const ArmFn& arm, const StopCheck& stop);

// The in-window count of calls (b, e): the sum over calls with e > b of the
// share of [b, e) inside [start, end).
double inWindowCount(const std::vector<std::pair<std::int64_t, std::int64_t>>& calls, const BoxWindow& window);

}  // namespace velkora
