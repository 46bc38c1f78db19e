#include "velkora/stats/stats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"

namespace velkora {

bool totalOrderLess(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  if (a < b) return true;
  return a == b && std::signbit(a) && !std::signbit(b);
}

std::vector<double> sortedTotalOrder(std::span<const double> values) {
  std::vector<double> copy(values.begin(), values.end());
  std::stable_sort(copy.begin(), copy.end(), totalOrderLess);
  return copy;
}

namespace {

// NaN sorts last, so a sorted copy holds one exactly when its last element is.
bool endsInNaN(const std::vector<double>& sorted) { return !sorted.empty() && std::isnan(sorted.back()); }

double pairwiseRange(const double* a, std::size_t count) {
  if (count < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < count; ++i) s += a[i];
    return s;
  }
  if (count <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    const std::size_t whole = count - count % 8;
    for (std::size_t i = 8; i < whole; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (std::size_t i = whole; i < count; ++i) s += a[i];
    return s;
  }
  std::size_t m = count / 2;
  m -= m % 8;
  return pairwiseRange(a, m) + pairwiseRange(a + m, count - m);
}

// NumPy's add.reduce: the accumulator starts at the identity +0.0 (so a sum
// of -0.0 values comes out +0.0) and the inner loop sees the array in pieces
// of the ufunc buffer size, 8192 elements; each piece is summed pairwise and
// added to the accumulator in order.
constexpr std::size_t kReduceBlock = 8192;

double npSum(std::span<const double> values) {
  double acc = 0.0;
  for (std::size_t at = 0; at < values.size(); at += kReduceBlock) {
    acc += pairwiseRange(values.data() + at, std::min(kReduceBlock, values.size() - at));
  }
  return acc;
}

}  // namespace

double pyMedian(std::span<const double> values) {
  if (values.empty()) throw RangeError("no median for empty data");
  // Python's sorted() is stable and holds -0.0 equal to 0.0, so signed zeros
  // keep their input order; NaN, which Python cannot order, goes last.
  std::vector<double> s(values.begin(), values.end());
  std::stable_sort(s.begin(), s.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
  const std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

double pyRound(double x, int n) {
  if (n < 0) throw ArgumentError("ndigits must be non-negative, got " + std::to_string(n));
  if (!std::isfinite(x) || x == 0.0) return x;
  // Beyond 323 decimals every double is already exact to the last place that
  // can change its nearest double; Python returns x unchanged there too.
  if (n > 323) return x;

  const ExactRational exact = exactRational(x);
  BigInt p = exact.numerator;
  p.mulPow10(static_cast<unsigned>(n));
  BigInt q;
  BigInt rem;
  BigInt::divMod(p, exact.denominator, q, rem);
  BigInt twiceRem = rem;
  if (twiceRem.isNegative()) twiceRem.negate();
  twiceRem.shiftLeft(1);
  const auto cmp = twiceRem <=> exact.denominator;
  bool away = cmp > 0;
  if (cmp == 0) {
    BigInt parity = q;
    away = parity.divSmall(2) != 0;
  }
  if (away) q = p.isNegative() ? q - BigInt(1) : q + BigInt(1);

  if (q.isZero()) return x > 0 ? 0.0 : -0.0;
  const std::string text = q.toString() + "e-" + std::to_string(n);
  double result = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // Unreachable for n >= 0: the rounded value never exceeds |x| + 0.5.
    throw StateError("cannot parse rounded value " + text);
  }
  return result;
}

double pairwiseSum(std::span<const double> values, std::size_t start) {
  if (start > values.size()) throw RangeError("start " + std::to_string(start) + " beyond length " + std::to_string(values.size()));
  return pairwiseRange(values.data() + start, values.size() - start);
}

double pairwiseSum(std::span<const double> values, std::size_t start, std::size_t count) {
  if (start > values.size() || count > values.size() - start) {
    throw RangeError("range [" + std::to_string(start) + ", " + std::to_string(start) + " + " + std::to_string(count) +
                     ") outside length " + std::to_string(values.size()));
  }
  return pairwiseRange(values.data() + start, count);
}

double npMean(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  return npSum(values) / static_cast<double>(values.size());
}

double npMedian(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  const std::vector<double> s = sortedTotalOrder(values);
  if (endsInNaN(s)) return s.back();
  const std::size_t n = s.size();
  // NumPy takes the mean of the middle slice, so its sum starts from +0.0.
  if (n % 2 == 1) return 0.0 + s[n / 2];
  return ((0.0 + s[n / 2 - 1]) + s[n / 2]) / 2.0;
}

double npPercentile(std::span<const double> values, double q) {
  if (!(q >= 0.0 && q <= 100.0)) throw ArgumentError("Percentiles must be in the range [0, 100]");
  if (values.empty()) return std::nan("");
  const std::vector<double> s = sortedTotalOrder(values);
  if (endsInNaN(s)) return s.back();
  const auto n = static_cast<std::int64_t>(s.size());
  const double p = q / 100.0;
  // NumPy's "linear" method places the value at (n - 1) * p; the algebraically
  // equal n * p + (1 - p) - 1 rounds differently and misses NumPy's result.
  const double v = static_cast<double>(n - 1) * p;
  const double f = std::floor(v);
  // v lies in [0, n - 1] for q in [0, 100], so f converts exactly.
  const auto fi = static_cast<std::int64_t>(f);
  const double lo = s[static_cast<std::size_t>(std::clamp<std::int64_t>(fi, 0, n - 1))];
  const double hi = s[static_cast<std::size_t>(std::clamp<std::int64_t>(fi + 1, 0, n - 1))];
  const double g = v - f;
  if (g >= 0.5) return hi - (hi - lo) * (1.0 - g);
  return lo + (hi - lo) * g;
}

double npStd(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  const double mean = npMean(values);
  std::vector<double> d(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i] - mean;
    d[i] = x * x;
  }
  return std::sqrt(npSum(d) / static_cast<double>(values.size()));
}

std::vector<std::vector<double>> npArraySplit(std::span<const double> values, std::int64_t sections) {
  if (sections < 1) throw ArgumentError("number sections must be larger than 0.");
  const auto k = static_cast<std::uint64_t>(sections);
  const std::uint64_t n = values.size();
  const std::uint64_t each = n / k;
  const std::uint64_t extra = n % k;
  std::vector<std::vector<double>> chunks;
  chunks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, n + 1)));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::size_t len = static_cast<std::size_t>(i < extra ? each + 1 : each);
    chunks.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(at),
                        values.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return chunks;
}

Histogram npHistogram(std::span<const double> values, double lo, double hi) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) throw ArgumentError("histogram range is not finite");
  if (hi < lo) throw ArgumentError("histogram range must have hi >= lo");
  constexpr int bins = static_cast<int>(kHistogramBins);
  std::array<double, kHistogramBins + 1> edges{};
  const double width = hi - lo;
  const double step = width / bins;
  for (int i = 0; i <= bins; ++i) {
    edges[static_cast<std::size_t>(i)] = step != 0.0 ? i * step + lo : (i / static_cast<double>(bins)) * width + lo;
  }
  edges[kHistogramBins] = hi;

  Histogram counts{};
  for (const double x : values) {
    if (!(x >= lo && x <= hi)) continue;
    const double scaled = ((x - lo) / width) * bins;
    // x in [lo, hi] keeps scaled in [0, 24] unless the width is zero (0/0) or
    // overflows (inf/inf); a C++ cast of NaN would be undefined behaviour.
    if (!(scaled >= 0.0 && scaled <= bins)) throw ArgumentError("histogram bin of " + std::to_string(x) + " is not a number");
    int b = static_cast<int>(scaled);
    if (b == bins) b = bins - 1;
    if (x < edges[static_cast<std::size_t>(b)]) b -= 1;
    if (b != bins - 1 && x >= edges[static_cast<std::size_t>(b + 1)]) b += 1;
    // The corrections move b by at most one bin, and never below bin 0: edge 0
    // is lo itself and x >= lo.
    counts[static_cast<std::size_t>(std::clamp(b, 0, bins - 1))] += 1;
  }
  return counts;
}

double npMin(std::span<const double> values) {
  if (values.empty()) throw StateError("No element");
  double m = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double x = values[i];
    if (std::isnan(m)) break;
    if (std::isnan(x) || x < m || (x == m && std::signbit(x))) m = x;
  }
  return m;
}

}  // namespace velkora
