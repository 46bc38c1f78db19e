// Entries (the result of one planned step), the combining of a step's attempts
// into its stats, and a record's comparability verdict. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/definitions/planner.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// The figures a combined stats map takes from the median attempt.
inline constexpr std::array<std::string_view, 18> kMeasurementKeys = {
    "iterations", "avg_ms", "std_ms",   "median_ms", "p95_ms",   "p99_ms", "best_ms", "ips",          "sustain_pct",
    "lat_hist",   "hist_lo", "hist_hi", "timeline_ms", "burst_ms", "drift", "tops",    "tokens_per_s", "gbps"};

// The reason an attempt failed when the worker gave none.
inline constexpr const char* kNoFailureText = "failed to load or run";

// The entry map of a step: the fifteen keys "workload" to "stats", then
// "skipped" (when a skip reason is given; never "error" then) or "error" (no
// stats: the given text or kNoFailureText; stats: their "error" when it is
// neither null nor empty, the given text ignored).
Map buildEntry(const Step& step, const std::optional<Map>& stats, const std::optional<std::string>& error,
               const std::optional<std::string>& skipped);

// The keep count of a step's attempts: (crashed + successful + 1) / 2 for a
// peak workload, none otherwise.
std::optional<std::int64_t> keepCount(const Step& step, std::int64_t successful, std::int64_t crashed);

// The combined stats of a step's successful attempt stats (maps, attempt
// order), or none for an empty list. The median attempt is chosen under the
// total order of "ips" (missing and NaN last, ties in attempt order) among
// the fastest `keep` attempts; spreads over all attempts' "ips" never trap,
// a zero or missing smallest ips gives a spread of null.
std::optional<Map> combineAttempts(const List& attempts, std::optional<std::int64_t> keep);

struct Comparability {
  bool comparable = true;
  std::vector<std::string> reasons;  // empty exactly when comparable
};
// Whether a record's scores may be compared with other machines', and why not.
Comparability comparability(const Map& record, const RunConfig& config, const Suite& suite);

}  // namespace velkora
