// The options of one measurement attempt. Travels to the worker inside every
// job as its "cfg". Plain immutable value: derive changed copies with copyWith.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velkora/formats/value.hpp"

namespace velkora {

struct MeasureConfig {
  // The members without a fixed default start at the application's values
  // for a normal (not quick) benchmark run.
  double minSeconds = 2.0;        // "min_seconds": minimum length of the timed loop
  std::int64_t minIters = 30;     // "min_iters"
  std::int64_t maxIters = 20000;  // "max_iters"
  std::int64_t warmupIters = 10;  // "warmup_iters": untimed iterations first
  std::string probes = "none";    // "probes": "none", "standard" or "deep"
  bool eval = true;               // "eval": evaluation set and placement query
  std::int64_t rotateK = 8;       // "rotate_k": prepared input sets rotated through
  bool prepareOnly = false;       // "prepare_only": open and prepare, no timing

  // {"min_seconds", "min_iters", "max_iters", "warmup_iters", "probes", "eval",
  // "rotate_k"}, then "prepare_only": true only when it is set.
  Map toJson() const;
  // Every key but "prepare_only" is required with its type ("min_iters": 30.5
  // is rejected; an integer is accepted for "min_seconds"); "prepare_only" is
  // true only for an exact true. Throws TypeError naming the key.
  static MeasureConfig fromJson(const Value& value);

  // The fields copyWith may replace; "max_iters" and "rotate_k" always stay.
  struct Changes {
    std::optional<bool> eval;
    std::optional<std::int64_t> minIters;
    std::optional<double> minSeconds;
    std::optional<bool> prepareOnly;
    std::optional<std::string> probes;
    std::optional<std::int64_t> warmupIters;
  };
  // cfg.copyWith({.minSeconds = 1.0}) keeps every other field.
  MeasureConfig copyWith(const Changes& changes) const;

  friend bool operator==(const MeasureConfig&, const MeasureConfig&) = default;
};

}  // namespace velkora
