// Where a run's wall time went: collected during the run (RunTiming) and read
// back from a record's "timing" block (runTimeView).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkora/formats/value.hpp"

namespace velkora {

// The worker's phase times in an attempt's stats, seconds.
inline constexpr std::array<std::string_view, 7> kWorkerPhaseKeys = {
    "load_s", "warmup_s", "loop_s", "check_s", "eval_s", "placement_s", "probe_s"};

// Owned by one run; not thread-safe.
struct RunTiming {
  // Target id to {"attempts", the seven worker phase keys, "other_s"}, in
  // order of first attempt.
  Map byEngine;
  // "verify_s", "prepare_s", "idle_s" in the order the driver records them.
  Map runPhases;

  // Adds one attempt of a pass: its phase times from `stats` (null for a
  // failed attempt) and the rest of `seconds` (measured around the attempt)
  // as "other_s".
  void attempt(const std::string& engine, const Map* stats, double seconds);
  // The record's "timing" block for a run of `wallSeconds`.
  Map toJson(double wallSeconds) const;
};

struct EngineTime {
  std::string engine;
  std::int64_t attempts = 0;
  double seconds = 0.0;      // sum of the row's "*_s" numbers
  double loadSeconds = 0.0;  // the row's "load_s"
};

struct RunTimeView {
  double wallSecs = 0.0;
  double verifySecs = 0.0;
  std::vector<EngineTime> engineRows;
  std::vector<std::pair<std::string, double>> phaseRows;  // (label, seconds)
};

// The label of a timing phase key, or nullptr for an unknown key.
const char* phaseLabel(std::string_view key) noexcept;

// A lenient reading of any record's "timing"; none when it is absent, not a
// map or empty. Never throws.
std::optional<RunTimeView> runTimeView(const Value& record);

}  // namespace velkora
