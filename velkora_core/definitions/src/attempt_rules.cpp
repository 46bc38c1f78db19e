/*
 * Decides whether repeated throughput measurements lie close enough together to count as settled.
 * settlesEarly checks the attempt count for the kind, then hands the values to agrees; for "peak"
 * it first narrows them with fastest.
 */
#include "velkora/definitions/attempt_rules.hpp"

#include <algorithm>
#include <cmath>

#include "velkora/stats/stats.hpp"

namespace velkora {

bool agrees(std::span<const double> throughputs) {
  if (throughputs.empty()) return false;
  // A throughput that is not a number cannot agree with anything.
  if (std::any_of(throughputs.begin(), throughputs.end(), [](double t) { return std::isnan(t); })) return false;
  double median = pyMedian(throughputs);
  // A NaN median fails this test as well.
  if (!(median > 0.0)) return false;
  auto [lo, hi] = std::minmax_element(throughputs.begin(), throughputs.end());
  // The spread is relative to the median: 95, 100 and 103 give (103 - 95) / 100 = 0.08.
  return (*hi - *lo) / median <= kAgreementSpread;
}

std::vector<double> fastest(std::span<const double> values, std::size_t k) {
  std::vector<double> sorted = sortedTotalOrder(values);
  if (k < sorted.size()) sorted.erase(sorted.begin(), sorted.end() - static_cast<std::ptrdiff_t>(k));
  return sorted;
}

bool settlesEarly(std::string_view kind, std::span<const double> throughputs, bool crashedEarly,
                  std::size_t networkCount, std::size_t peakCount) {
  if (crashedEarly) return false;
  bool peak = kind == "peak";
  std::size_t expected = peak ? peakCount : networkCount;
  if (throughputs.size() != expected) return false;
  if (peak) {
    // Rounding up keeps the middle attempt: of 5 the fastest 3 must agree, of 4 the fastest 2.
    std::vector<double> top = fastest(throughputs, (expected + 1) / 2);
    return agrees(top);
  }
  return agrees(throughputs);
}

}  // namespace velkora
