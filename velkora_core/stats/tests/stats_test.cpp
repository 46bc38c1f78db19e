/*
 * Replays stored oracle files against the statistics functions, then pins edge cases that are
 * small enough to work out by hand. The main oracle test loads one binary block of doubles and
 * walks a text file in which a set line selects a slice of that block and the lines after it give
 * expected results for that slice, so line order matters. Rounding has its own table of cases.
 * Results compared through sameBits must match in every bit, because a last-digit difference or a
 * lost zero sign counts as a failure.
 */
#include "velkora/stats/stats.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Equal to the last bit; any NaN equals any NaN.
::testing::AssertionResult sameBits(double expected, double actual) {
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  // Comparing the bit patterns tells -0.0 from 0.0, which == would treat as equal.
  if (std::bit_cast<std::uint64_t>(expected) == std::bit_cast<std::uint64_t>(actual)) {
    return ::testing::AssertionSuccess();
  }
  char buf[128];
  // The %a form shows the exact bits, so two values that differ only in the last place still print
  // differently.
  std::snprintf(buf, sizeof buf, "expected %a (%.17g), got %a (%.17g)", expected, expected, actual, actual);
  return ::testing::AssertionFailure() << buf;
}

// The trailing slash survives the conversion to a string, so callers append a bare file name.
std::string oracleDir() { return (test_support::sourceDir() / "velkora_core/stats/tests/oracles/").string(); }

// strtod reads hexadecimal floats exactly, with no decimal rounding. The whole token must be
// consumed; a leftover character marks the test as failed but still returns what was parsed, so
// the loop goes on.
double parseHex(const std::string& text) {
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) ADD_FAILURE() << "bad float in oracle: " << text;
  return x;
}

std::vector<double> readData() {
  const std::string bytes = test_support::readFile(oracleDir() + "stats_data.f64");
  // Integer division drops a partial value at the end: 20 bytes give 2 doubles. The copy takes the
  // bytes as they are, so the data must be in the byte order of the machine running the test.
  std::vector<double> values(bytes.size() / sizeof(double));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

// The sequential sum: a data set on which it agrees with NumPy everywhere
// would not show that the summation order is NumPy's.
double naiveSum(std::span<const double> a) {
  double s = 0.0;
  for (double x : a) s += x;
  return s;
}

TEST(StatsOracle, MatchesNumPyAndPythonOnEveryDataSet) {
  const std::vector<double> data = readData();
  ASSERT_FALSE(data.empty()) << "missing " << oracleDir() << "stats_data.f64";
  std::ifstream in(oracleDir() + "stats_oracle.txt");
  ASSERT_TRUE(in) << "missing " << oracleDir() << "stats_oracle.txt";

  // A view into data, not a copy, so data has to outlive the loop. It keeps its value from one
  // line to the next until another set line replaces it.
  std::span<const double> set;
  std::string setName;
  int sets = 0;
  int checks = 0;
  int orderSensitive = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string op;
    fields >> op;
    // On a set line this still shows the previous set's name, since the new one is read further
    // down.
    SCOPED_TRACE(setName + ": " + line.substr(0, 120));
    if (op == "set") {
      std::size_t offset = 0, count = 0;
      fields >> setName >> offset >> count;
      // Must come before subspan, whose behaviour is undefined when the slice runs past the end.
      ASSERT_LE(offset + count, data.size());
      set = std::span<const double>(data).subspan(offset, count);
      ++sets;
      continue;
    }
    if (op == "end") continue;
    ++checks;
    std::string a, b;
    if (op == "mean") {
      fields >> a;
      const double expected = parseHex(a);
      EXPECT_TRUE(sameBits(expected, npMean(set)));
      // Counts the sets where plain left-to-right addition gives a different mean. The total is
      // checked after the loop.
      if (!sameBits(expected, naiveSum(set) / static_cast<double>(set.size()))) ++orderSensitive;
    } else if (op == "std") {
      fields >> a;
      EXPECT_TRUE(sameBits(parseHex(a), npStd(set)));
    } else if (op == "npmedian") {
      fields >> a;
      EXPECT_TRUE(sameBits(parseHex(a), npMedian(set)));
    } else if (op == "pymedian") {
      fields >> a;
      EXPECT_TRUE(sameBits(parseHex(a), pyMedian(set)));
    } else if (op == "pct") {
      fields >> a >> b;
      // The first field is the percentile asked for, the second the expected result.
      EXPECT_TRUE(sameBits(parseHex(b), npPercentile(set, parseHex(a))));
    } else if (op == "hist") {
      fields >> a >> b;
      Histogram expected{};
      for (auto& c : expected) fields >> c;
      EXPECT_EQ(expected, npHistogram(set, parseHex(a), parseHex(b)));
    } else if (op == "split") {
      std::int64_t k = 0;
      fields >> k;
      std::vector<std::size_t> lengths;
      // Reads lengths until the line runs out, so the number of chunks need not be stored.
      for (std::size_t len; fields >> len;) lengths.push_back(len);
      const auto chunks = npArraySplit(set, k);
      ASSERT_EQ(lengths.size(), chunks.size());
      std::size_t at = 0;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_EQ(lengths[i], chunks[i].size()) << "chunk " << i;
        // The index at runs on across chunks, so they must follow one another in the set's own
        // order, with no gap or overlap.
        for (double x : chunks[i]) ASSERT_TRUE(sameBits(set[at++], x));
      }
      EXPECT_EQ(set.size(), at);
    } else {
      ADD_FAILURE() << "unknown oracle line";
    }
  }
  // Without these minimums a truncated oracle file would pass after checking almost nothing.
  EXPECT_GE(sets, 40);
  EXPECT_GE(checks, 1000);
  // The mixed-magnitude sets must tell NumPy's order of summation apart.
  EXPECT_GE(orderSensitive, 10);
}

TEST(StatsOracle, PyRoundMatchesPython) {
  std::ifstream in(oracleDir() + "round_oracle.txt");
  ASSERT_TRUE(in) << "missing " << oracleDir() << "round_oracle.txt";
  int cases = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string x, r;
    int n = 0;
    fields >> x >> n >> r;
    SCOPED_TRACE(line);
    EXPECT_TRUE(sameBits(parseHex(r), pyRound(parseHex(x), n)));
    ++cases;
  }
  EXPECT_GE(cases, 4000);
}

TEST(PyRound, WorkedExamples) {
  struct Case {
    double x;
    int n;
    double want;
  };
  // 2.675 is stored slightly below its decimal value and so gives 2.67, while 0.125 and 0.375 are
  // exact ties and go to the even digit, 0.12 and 0.38. A negative value that rounds to zero keeps
  // its sign.
  const Case cases[] = {
      {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {-0.5, 0, -0.0},   {0.5, 0, 0.0},
      {1.5, 0, 2.0},    {2.5, 0, 2.0},    {-0.004, 2, -0.0}, {0.004, 2, 0.0},  {1234.5678, 1, 1234.6},
      {kNaN, 2, kNaN},  {kInf, 3, kInf},  {-kInf, 0, -kInf}, {-0.0, 2, -0.0},  {1e-300, 400, 1e-300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << " to " << c.n);
    EXPECT_TRUE(sameBits(c.want, pyRound(c.x, c.n)));
  }
  EXPECT_THROW(pyRound(1.0, -1), ArgumentError);
}

TEST(PyMedian, OddEvenAndEmpty) {
  EXPECT_EQ(2.0, pyMedian(std::vector<double>{3, 1, 2}));
  EXPECT_EQ(2.5, pyMedian(std::vector<double>{4, 1, 3, 2}));
  EXPECT_THROW(pyMedian({}), RangeError);
}

TEST(StatsSorting, TotalOrderAndCallerDataUntouched) {
  // Both zeros are included because an ordinary < treats them as equal and cannot order NaN at
  // all.
  const std::vector<double> sorted = sortedTotalOrder(std::vector<double>{kNaN, 0.0, 1.0, -0.0, -kInf, kInf});
  const double want[] = {-kInf, -0.0, 0.0, 1.0, kInf, kNaN};
  ASSERT_EQ(6u, sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_TRUE(sameBits(want[i], sorted[i])) << i;

  // Deliberately unsorted, so a function that sorted its argument in place would change it.
  const std::vector<double> original = {5.0, -1.0, 3.0, 0.0, 2.0};
  std::vector<double> data = original;
  pyMedian(data);
  npMedian(data);
  npPercentile(data, 90.0);
  EXPECT_EQ(original, data);
}

TEST(StatsEmptyLists, NumPyHelpersGiveNaNOthersFail) {
  const std::vector<double> none;
  EXPECT_TRUE(std::isnan(npMean(none)));
  EXPECT_TRUE(std::isnan(npMedian(none)));
  EXPECT_TRUE(std::isnan(npPercentile(none, 50.0)));
  EXPECT_TRUE(std::isnan(npStd(none)));
  EXPECT_THROW(npMin(none), StateError);
  EXPECT_EQ(0.0, pairwiseSum(none));
}

TEST(PairwiseSum, RangesOfTheList) {
  std::vector<double> a;
  // The scale runs from 2^-30 to 2^29 and every third value is negative, so rounding depends on
  // the order of addition.
  for (int i = 0; i < 300; ++i) a.push_back(std::ldexp(1.0 + i * 0.37, (i * 7) % 60 - 30) * (i % 3 ? 1 : -1));
  // A sub-range is summed as if it were a list of its own.
  for (std::size_t start : {0u, 1u, 13u, 150u}) {
    // The longest range ends at 150 + 140 = 290, inside the 300 values.
    for (std::size_t count : {0u, 7u, 8u, 129u, 140u}) {
      SCOPED_TRACE(::testing::Message() << "start " << start << " count " << count);
      const std::vector<double> part(a.begin() + start, a.begin() + start + count);
      EXPECT_TRUE(sameBits(pairwiseSum(part), pairwiseSum(a, start, count)));
    }
  }
  EXPECT_TRUE(sameBits(pairwiseSum(std::vector<double>(a.begin() + 5, a.end())), pairwiseSum(a, 5)));
  // Start 301 is one past the permitted end, and 200 + 101 also reaches 301.
  EXPECT_THROW(pairwiseSum(a, 301), RangeError);
  EXPECT_THROW(pairwiseSum(a, 200, 101), RangeError);
  // Fewer than 8 values add in order from +0.0.
  EXPECT_TRUE(sameBits(0.0, pairwiseSum(std::vector<double>(7, -0.0))));
}

TEST(NpPercentile, EndsAndInvalidQ) {
  const std::vector<double> v = {4.0, 1.0, 3.0, 2.0};
  // Position 0.5 * 3 = 1.5 in the sorted list lies halfway between 2 and 3.
  EXPECT_EQ(2.5, npPercentile(v, 50.0));
  EXPECT_EQ(1.0, npPercentile(v, 0.0));
  EXPECT_EQ(4.0, npPercentile(v, 100.0));
  // NaN needs its own case, since it is neither below 0 nor above 100.
  for (double q : {kNaN, kInf, -kInf, -0.5, 100.5}) {
    SCOPED_TRACE(q);
    EXPECT_THROW(npPercentile(v, q), ArgumentError);
  }
}

// The mean is 5 and the squared deviations add up to 32; 32 / 8 = 4, whose root is 2. Dividing by
// n - 1 would give about 2.14.
TEST(NpStd, PopulationDeviation) { EXPECT_EQ(2.0, npStd(std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9})); }

TEST(NpArraySplit, ChunkLengthsAndInvalidSections) {
  struct Case {
    std::size_t n;
    std::int64_t k;
    std::vector<std::size_t> lengths;
  };
  // The remainder goes to the front chunks: 10 = 3 * 3 + 1 makes the first one longer. With more
  // sections than values the last chunks are empty, not missing.
  const Case cases[] = {{10, 3, {4, 3, 3}}, {2, 3, {1, 1, 0}}, {0, 2, {0, 0}}, {5, 1, {5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " into " << c.k);
    std::vector<double> v(c.n);
    for (std::size_t i = 0; i < c.n; ++i) v[i] = static_cast<double>(i);
    const auto chunks = npArraySplit(v, c.k);
    ASSERT_EQ(c.lengths.size(), chunks.size());
    double next = 0.0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(c.lengths[i], chunks[i].size());
      for (double x : chunks[i]) EXPECT_EQ(next++, x);
    }
  }
  EXPECT_THROW(npArraySplit(std::vector<double>{1.0}, 0), ArgumentError);
  EXPECT_THROW(npArraySplit(std::vector<double>{1.0}, -2), ArgumentError);
}

TEST(NpHistogram, BinEdgesAndSkippedValues) {
  struct Case {
    double x;
    int bin;  // -1: not counted
  };
  // Over 0 to 24 each bin is one unit wide and owns its lower edge, so 1.0 goes to bin 1. The top
  // edge is the exception: 24.0 counts in bin 23.
  const Case cases[] = {{0.0, 0},   {23.999, 23}, {24.0, 23}, {1.0, 1},   {0.999999, 0},
                        {-0.1, -1}, {24.1, -1},   {kNaN, -1}, {kInf, -1}, {12.5, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const Histogram h = npHistogram(std::vector<double>{c.x}, 0.0, 24.0);
    Histogram want{};
    if (c.bin >= 0) want[static_cast<std::size_t>(c.bin)] = 1;
    EXPECT_EQ(want, h);
  }
}

TEST(NpHistogram, DegenerateAndInvalidRanges) {
  // An empty range has no bins for a value at lo, but values elsewhere are
  // simply outside it.
  EXPECT_THROW(npHistogram(std::vector<double>{1.0}, 1.0, 1.0), ArgumentError);
  EXPECT_EQ(Histogram{}, npHistogram(std::vector<double>{2.0}, 1.0, 1.0));
  EXPECT_THROW(npHistogram(std::vector<double>{1.0}, 2.0, 1.0), ArgumentError);
  EXPECT_THROW(npHistogram(std::vector<double>{1.0}, 0.0, kInf), ArgumentError);
  EXPECT_THROW(npHistogram(std::vector<double>{1.0}, kNaN, 1.0), ArgumentError);
  // A width that overflows to infinity makes the top value's bin undefined.
  EXPECT_THROW(npHistogram(std::vector<double>{1e308}, -1e308, 1e308), ArgumentError);
}

TEST(NpMin, NaNAndSignedZeros) {
  // NaN must win both after and before ordinary numbers, which a plain < scan would not ensure.
  EXPECT_TRUE(std::isnan(npMin(std::vector<double>{3.0, kNaN, 1.0})));
  EXPECT_TRUE(std::isnan(npMin(std::vector<double>{kNaN, -1.0})));
  EXPECT_TRUE(sameBits(-0.0, npMin(std::vector<double>{0.0, -0.0})));
  EXPECT_TRUE(sameBits(-0.0, npMin(std::vector<double>{-0.0, 0.0})));
  EXPECT_EQ(-5.0, npMin(std::vector<double>{2.0, -5.0, 7.0, -5.0}));
}

}  // namespace
}  // namespace velkora
