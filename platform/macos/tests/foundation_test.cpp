// The Foundation layer: the process information's OS version against the
// system-control values that read the same fact, its text forms, and JSON
// serialisation in both number spellings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "linux_facts.hpp"
#include "velkora/macos/foundation.hpp"
#include "velkora/macos/json_serialization.hpp"
#include "velkora/macos/sysctl.hpp"

namespace velkora::macos {
namespace {

// Runs against the real machine, whose version is not known in advance, so the test checks the
// shape of the text and its agreement with the numbers.
TEST(ProcessInfo, VersionComesFromTheRunningSystem) {
  const auto v = NSProcessInfo::processInfo()->operatingSystemVersion();
  EXPECT_GT(v.majorVersion, 0);
  const std::string s = NSProcessInfo::processInfo()->operatingSystemVersionString();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(s.rfind("Version " + std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion), 0), 0u) << s;
  EXPECT_NE(s.find(" (Build "), std::string::npos);
}

TEST(ProcessInfo, VersionIsTheFactTheSystemControlValuesTell) {
  auto numbers = facts::leadingNumbers(sysctlText("kern.osproductversion").value_or(""));
  // The kernel release stands in when the product version is absent or does not start with a
  // number.
  if (numbers.empty()) numbers = facts::leadingNumbers(sysctlText("kern.osrelease").value_or(""));
  // Pads a short version with zeros, so "12" compares as 12, 0, 0.
  numbers.resize(3, 0);
  EXPECT_EQ(NSProcessInfo::processInfo()->operatingSystemVersion(),
            (OperatingSystemVersion{numbers[0], numbers[1], numbers[2]}));
  EXPECT_EQ(NSProcessInfo::processInfo()->operatingSystemVersionString(),
            "Version " + versionText(NSProcessInfo::processInfo()->operatingSystemVersion()) + " (Build " +
                sysctlText("kern.osversion").value_or("") + ")");
}

// A zero in the last place is dropped, but one in the middle stays: 26.0.0 gives "26.0", not "26".
TEST(ProcessInfo, VersionTextDropsAZeroPatch) {
  EXPECT_EQ(versionText({26, 0, 0}), "26.0");
  EXPECT_EQ(versionText({26, 0, 1}), "26.0.1");
  EXPECT_EQ(versionText({12, 4, 0}), "12.4");
}

TEST(JsonSerialize, SortedCompactAndEscaped) {
  // The map lists b before a, so the expected text shows the sorting. 100.0 takes the whole-number
  // path, while 1e300 is whole too but beyond the 1e15 bound and gets an exponent.
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Map{{"b", 1}, {"a", List{Value(true), Value(nullptr)}}}, R"({"a":[true,null],"b":1})"},
      {Value("a/b\"c\\\n\x01"), R"("a\/b\"c\\\n\u0001")"},
      {Value("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {Value(100.0), "100"},
      {Value(-0.0), "-0"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(2.5e-7), "2.5e-07"},
      {Value(std::int64_t{-42}), "-42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonSerialize(c.value), c.want);
  }
  // One number without a JSON form, even inside a map or list, leaves no text at all.
  EXPECT_EQ(jsonSerialize(Map{{"x", std::nan("")}}), std::nullopt);
  EXPECT_EQ(jsonSerialize(List{Value(std::numeric_limits<double>::infinity())}), std::nullopt);
}

TEST(JsonSerialize, TheTwoSpellingsDifferOnlyWhereTheyAreChosen) {
  // Sets both choices at once: Python's number spelling and the replacement of invalid UTF-8. The
  // other column uses the defaults, which pass such bytes through unchanged.
  const JSONWritingOptions python{JSONNumberSpelling::PythonRepr, true};
  struct Case {
    const char* what;
    Value value;
    std::string shortest;
    std::string pythonRepr;
  };
  // 1e15 is the first whole number past the plain-integer path, so there the spellings part, while
  // -123456789012345 is still below it. Each invalid byte costs one replacement: C0 AF gives two,
  // the surrogate ED A0 80 three. The literal is split after \xFF because the hex escape would
  // otherwise take in the b that follows.
  const Case cases[] = {
      {"negative zero", Value(-0.0), "-0", "0"},
      {"small fraction", Value(0.0001), "1e-04", "0.0001"},
      {"integral at 1e15", Value(1e15), "1e+15", "1000000000000000.0"},
      {"shared fraction", Value(0.25), "0.25", "0.25"},
      {"integral below 1e15", Value(-123456789012345.0), "-123456789012345", "-123456789012345"},
      {"tiny", Value(1.5e-8), "1.5e-08", "1.5e-08"},
      {"invalid UTF-8",
       Value(std::string("a\xFF"
                         "b\xC0\xAF")),
       "\"a\xFF"
       "b\xC0\xAF\"",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut-off sequence before ASCII", Value(std::string("\xE2\x84 x")), "\"\xE2\x84 x\"",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD x\""},
      {"surrogate", Value(std::string("\xED\xA0\x80")), "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"valid UTF-8 kept", Value("Apple M4 \xE2\x84\xA2"), "\"Apple M4 \xE2\x84\xA2\"", "\"Apple M4 \xE2\x84\xA2\""},
      {"keys are cleaned too", Map{{std::string("k\xFF"), 1}}, "{\"k\xFF\":1}", "{\"k\xEF\xBF\xBD\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonSerialize(c.value), c.shortest);
    EXPECT_EQ(jsonSerialize(c.value, python), c.pythonRepr);
  }
  // Infinity is refused in the Python spelling as well, since the check comes before the spelling
  // is chosen.
  EXPECT_EQ(jsonSerialize(List{HUGE_VAL}, python), std::nullopt);
}

}  // namespace
}  // namespace velkora::macos
