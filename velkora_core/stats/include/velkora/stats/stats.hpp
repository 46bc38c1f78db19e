// Statistics whose results equal Python's and NumPy's to the last bit.
//
// py- helpers follow Python (statistics.median, round(x, n)); np- helpers
// follow NumPy 1.24 on float64 data (mean, median, percentile with the
// default "linear" method, std with ddof 0, array_split, histogram with a
// given range). Every addition happens in the order the reference performs
// it, so the build must keep -ffp-contract=off.
//
// All functions are pure and thread-safe. Helpers that sort work on a copy
// and use the total order of doubles (-0.0 before 0.0, NaN after every
// number), except pyMedian, which sorts as Python does; the caller's data is
// never reordered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkora {

inline constexpr std::size_t kHistogramBins = 24;
using Histogram = std::array<std::int64_t, kHistogramBins>;

// The total order of doubles used wherever the system sorts numbers:
// ascending, -0.0 before 0.0, NaN after every number (NaNs equal each other).
bool totalOrderLess(double a, double b) noexcept;
// A sorted copy under totalOrderLess; equal elements keep their order.
std::vector<double> sortedTotalOrder(std::span<const double> values);

// Python's statistics.median. Its sort is Python's: stable, -0.0 equal to
// 0.0 (NaN last). An empty list throws RangeError.
double pyMedian(std::span<const double> values);

// Python's round(x, n) for floats: round half to even on the exact binary
// value of x, then the nearest double. NaN, infinities and signed zeros come
// back unchanged; a result of zero keeps x's sign. n < 0 throws ArgumentError.
double pyRound(double x, int n);

// NumPy's pairwise summation of values[start, start + count) (blocks of 8,
// leaf size 128). count defaults to the rest of the list; a range outside the
// list throws RangeError.
double pairwiseSum(std::span<const double> values, std::size_t start = 0);
double pairwiseSum(std::span<const double> values, std::size_t start, std::size_t count);

// numpy.mean; NaN for an empty list.
double npMean(std::span<const double> values);
// numpy.median; NaN for an empty list or when any element is NaN.
double npMedian(std::span<const double> values);
// numpy.percentile(values, q) with the linear method, q in percent; NaN for an
// empty list or when any element is NaN. A NaN or infinite q throws
// ArgumentError.
double npPercentile(std::span<const double> values, double q);
// numpy.std (population, ddof 0); NaN for an empty list.
double npStd(std::span<const double> values);
// numpy.array_split into `sections` consecutive chunks (the first n mod k
// chunks one longer). sections < 1 throws ArgumentError.
std::vector<std::vector<double>> npArraySplit(std::span<const double> values, std::int64_t sections);
// numpy.histogram(values, bins=24, range=(lo, hi)) counts: bins closed on the
// left, the last one closed on both sides; values outside [lo, hi] and NaN are
// not counted. lo and hi must be finite with lo <= hi, else ArgumentError;
// with hi == lo any counted value throws ArgumentError (its bin is undefined).
Histogram npHistogram(std::span<const double> values, double lo, double hi);
// Smallest element: NaN anywhere gives NaN, -0.0 wins over 0.0. An empty list
// throws StateError.
double npMin(std::span<const double> values);

}  // namespace velkora
