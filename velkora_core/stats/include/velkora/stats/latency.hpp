// Summaries of the per-call latencies of one timed loop. Pure functions over
// the Python- and NumPy-exact statistics of stats.hpp; thread-safe.
#pragma once

#include <span>
#include <utility>

#include "velkora/formats/value.hpp"

namespace velkora {

// {"iterations", "avg_ms", "std_ms", "median_ms", "p95_ms", "p99_ms",
// "best_ms", "ips", "sustain_pct", "lat_hist", "hist_lo", "hist_hi",
// "timeline_ms"} of latencies in seconds, in call order. StateError for an
// empty list, which cannot be summarised.
Map latencyStats(std::span<const double> latencies);

struct BurstAndDrift {
  double burstMs = 0.0;  // median latency of the calls that started in the first 0.4 s, in ms
  double drift = 1.0;    // slowest 0.25 s window's median over the overall median
};
// StateError for an empty list.
BurstAndDrift burstAndDrift(std::span<const double> latencies);

}  // namespace velkora
