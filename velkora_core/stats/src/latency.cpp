/*
 * Summarises a run's latencies, given in seconds. latencyStats builds a map of averages,
 * percentiles, a histogram scaled to its own peak and a short timeline, mostly in milliseconds.
 * burstAndDrift walks the samples in order for the median of the opening moments and the ratio of
 * the slowest window to the whole run. Both refuse empty input first, since the steps after it
 * need a sample.
 */
#include "velkora/stats/latency.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {
namespace {

// Python's max(a, b): b only when it is greater, so a NaN first stays.
double pyMax(double a, double b) noexcept { return b > a ? b : a; }

double clampValue(double v, double lo, double hi) noexcept {
  if (std::isnan(v)) return v;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

void requireLatencies(std::span<const double> latencies) {
  if (latencies.empty()) throw StateError("no latencies to summarise: the timed loop returned none");
}

// The middle value of a sorted copy, or the mean of the two middle values.
double windowMedian(std::span<const double> window) {
  std::vector<double> s = sortedTotalOrder(window);
  const std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

}  // namespace

Map latencyStats(std::span<const double> latencies) {
  requireLatencies(latencies);
  const std::size_t n = latencies.size();
  std::vector<double> ms(n);
  for (std::size_t i = 0; i < n; ++i) ms[i] = latencies[i] * 1000.0;

  const double mean = npMean(latencies);
  // With n = 10 each end holds 3 samples, and below 6 just one, so neither mean is taken over
  // nothing.
  const std::size_t b = std::max<std::size_t>(1, n / 3);
  const double first = npMean(latencies.subspan(0, b));
  const double last = npMean(latencies.subspan(n - b, b));

  const double lo = npMin(ms);
  double hi = npPercentile(ms, 99.0);
  // Equal samples give hi == lo, and npHistogram throws on a zero-width range, so the top is
  // raised by 1%, at least 0.001 ms: lo = 5 gives 5.05. A NaN is kept, and npHistogram rejects it.
  if (!(hi > lo) && !std::isnan(hi)) hi = lo + pyMax(0.01 * lo, 0.001);

  std::vector<double> clamped(n);
  // Samples above the 99th percentile land in the last bin instead of being left out.
  for (std::size_t i = 0; i < n; ++i) clamped[i] = clampValue(ms[i], lo, hi);
  const Histogram counts = npHistogram(clamped, lo, hi);
  std::int64_t peak = *std::max_element(counts.begin(), counts.end());
  if (peak == 0) peak = 1;
  List hist;
  hist.reserve(counts.size());
  for (const std::int64_t c : counts)
    hist.emplace_back(pyRound(static_cast<double>(c) / static_cast<double>(peak), 3));

  Value timeline;
  // Below 4 samples the timeline stays null. Sections never outnumber samples, so no chunk is
  // empty with a NaN mean.
  if (n >= 4) {
    List chunks;
    for (const auto& chunk : npArraySplit(ms, static_cast<std::int64_t>(std::min<std::size_t>(n, 40))))
      chunks.emplace_back(pyRound(npMean(chunk), 4));
    timeline = std::move(chunks);
  }

  const double sustain = last > 0 ? first / last * 100.0 : 100.0;

  return Map{{"iterations", static_cast<std::int64_t>(n)},
             {"avg_ms", mean * 1000.0},
             {"std_ms", npStd(latencies) * 1000.0},
             {"median_ms", npMedian(ms)},
             {"p95_ms", npPercentile(ms, 95.0)},
             {"p99_ms", npPercentile(ms, 99.0)},
             {"best_ms", lo},
             {"ips", 1.0 / mean},
             {"sustain_pct", sustain},
             {"lat_hist", std::move(hist)},
             {"hist_lo", lo},
             {"hist_hi", hi},
             {"timeline_ms", std::move(timeline)}};
}

BurstAndDrift burstAndDrift(std::span<const double> latencies) {
  requireLatencies(latencies);
  const double med = npMedian(latencies);
  double elapsed = 0.0;
  double windowSum = 0.0;
  std::vector<double> window;
  std::vector<double> burst;
  std::vector<double> medians;
  for (const double p : latencies) {
    // elapsed is tested before p is added, so the first latency always counts and burst is never
    // empty.
    if (elapsed < 0.4) burst.push_back(p);
    window.push_back(p);
    windowSum += p;
    // Latencies of 0.1 s close a window every three samples. An unfinished last window adds no
    // median.
    if (windowSum >= 0.25) {
      medians.push_back(windowMedian(window));
      window.clear();
      windowSum = 0.0;
    }
    elapsed += p;
  }
  BurstAndDrift out;
  if (medians.size() >= 2 && med > 0) {
    double largest = medians.front();
    for (std::size_t i = 1; i < medians.size(); ++i) largest = pyMax(largest, medians[i]);
    out.drift = largest / med;
  }
  out.burstMs = npMedian(burst) * 1000.0;
  return out;
}

}  // namespace velkora
