// The options of a whole benchmark run: which engines, targets and workloads,
// how many repeats, peak test, quick and diagnostics modes. Plain value, built
// once per run; planning and the run driver read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/measure_config.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

class Suite;

struct RunConfig {
  // Members start at the values every configuration the system builds uses.
  std::optional<std::vector<std::string>> backends;   // absent: every registered engine
  std::optional<std::vector<std::string>> workloads;  // absent or empty: what planning admits
  std::vector<std::string> roles{"cpu", "gpu", "npu"};  // consulted only without "targets"
  std::optional<std::vector<std::string>> targets;    // target ids "<backend>:<key>"
  MeasureConfig measure;
  bool quick = false;
  std::string isolation = "process";  // recorded only
  bool extras = false;                // also run unscored workloads
  std::int64_t repeats = 5;
  double repeatSeconds = 2.0;   // minimum seconds of a repeated peak attempt
  double networkSeconds = 1.0;  // minimum seconds of a repeated network attempt
  bool peak = true;
  bool includeKnownCrashes = false;
  // Variant ids, or "<target id>@<variant id>" for one target only.
  std::optional<std::vector<std::string>> variants;
  std::string mode = "benchmark";  // "benchmark" or "diagnostics"
  std::string ladder = "all";      // "all" or "default"
  bool largePeak = false;          // large-batch peak on every GPU, not only discrete ones

  bool diagnostics() const noexcept { return mode == "diagnostics"; }

  // All 17 keys in field order; absent lists as null.
  Map toJson() const;
  // The reverse of toJson. Throws TypeError for a missing required key or a
  // value of the wrong type. Defaults only: the four optional lists (absent
  // or null), "network_seconds" (absent or null: "repeat_seconds"), "mode"
  // (null: "benchmark"), "ladder" (null: "all"), "large_peak" (null: false).
  static RunConfig fromJson(const Value& value);
  // The result record's "config" map.
  Map describe(const Suite& suite) const;

  friend bool operator==(const RunConfig&, const RunConfig&) = default;
};

// {"version", "shapes", "formats"} of the suite's standard peak workloads,
// whether or not their files are present.
Map describePeak(const Suite& suite);

}  // namespace velkora
