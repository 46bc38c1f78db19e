/*
 * Holds Python-style formatting of numbers and text, and the big-integer arithmetic in the same
 * header, to exact expected results. The first tests read a shared text file of recorded cases,
 * where a leading letter picks the function and doubles travel as hex bit patterns. The later
 * tests use small in-code tables for ties, signs, carries and non-finite values. Tests share no
 * mutable state, so they can run in any order, but the table-driven ones need the case file to be
 * found.
 */
#include "velkora/formats/pyformat.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// VELKORA_SOURCE_DIR names the source root, so the sub-path is appended to it. The compile-time
// fallback already names the oracle directory. A variable that is set but empty still wins over
// the fallback.
std::string oraclePath(const char* name) {
  const char* root = std::getenv("VELKORA_SOURCE_DIR");
  std::string dir = root ? std::string(root) + "/velkora_core/formats/tests/oracles" : std::string(VELKORA_ORACLE_DIR);
  return dir + "/" + name;
}

// Fields stay as text because their meaning depends on the kind letter. The whole line is kept so
// that a failure can show the case it came from.
struct OracleLine {
  std::string text;
  std::vector<std::string> fields;  // after the kind letter
};

std::vector<OracleLine> oracle(char kind) {
  std::ifstream in(oraclePath("pyformat_cases.txt"));
  // EXPECT rather than ASSERT, since ASSERT returns void and cannot be used in a function with a
  // result. A missing file therefore yields an empty vector, and the caller's minimum-count check
  // ends the test.
  EXPECT_TRUE(in) << "missing oracle " << oraclePath("pyformat_cases.txt");
  std::vector<OracleLine> out;
  for (std::string line; std::getline(in, line);) {
    // The required space after the letter keeps out longer words that merely start with it. Blank
    // lines and other kinds are skipped silently.
    if (line.size() < 2 || line[0] != kind || line[1] != ' ') continue;
    OracleLine o{line, {}};
    std::istringstream fields(line.substr(2));
    // Splitting on whitespace means a recorded field can be neither empty nor contain a space.
    for (std::string f; fields >> f;) o.fields.push_back(f);
    out.push_back(std::move(o));
  }
  return out;
}

// Bit patterns avoid any decimal parsing of the input, so negative zero, NaN and subnormals arrive
// exactly. For example, 3ff0000000000000 becomes 1.0.
double fromBits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

// ---- oracle tables ----

TEST(PyFixed, MatchesPythonPercentFAndGroupedFormat) {
  const auto lines = oracle('f');
  // Without a minimum count, an empty or truncated table would let the loop pass without checking
  // anything.
  ASSERT_GT(lines.size(), 500u);
  for (const auto& o : lines) {
    SCOPED_TRACE(o.text);
    // Must stay fatal and come first, because the lines below index the fields unchecked.
    ASSERT_EQ(o.fields.size(), 4u);
    const double x = fromBits(o.fields[0]);
    const int d = std::stoi(o.fields[1]);
    EXPECT_EQ(pyFixed(x, d), o.fields[2]);
    EXPECT_EQ(pyFixed(x, d, true), o.fields[3]);
  }
}

TEST(PyG, MatchesPythonPercentG) {
  const auto lines = oracle('g');
  ASSERT_GT(lines.size(), 500u);
  for (const auto& o : lines) {
    SCOPED_TRACE(o.text);
    ASSERT_EQ(o.fields.size(), 2u);
    EXPECT_EQ(pyG(fromBits(o.fields[0])), o.fields[1]);
  }
}

TEST(PyPercent, MatchesPythonPercentFormat) {
  const auto lines = oracle('p');
  ASSERT_GT(lines.size(), 200u);
  for (const auto& o : lines) {
    SCOPED_TRACE(o.text);
    ASSERT_EQ(o.fields.size(), 3u);
    EXPECT_EQ(pyPercent(fromBits(o.fields[0]), std::stoi(o.fields[1])), o.fields[2]);
  }
}

// The recipe the header documents for Python's round(x, n).
double pyRoundByRecipe(double x, int n) {
  // Zero goes back unchanged to keep its sign, and non-finite values have no digits to round.
  if (!std::isfinite(x) || x == 0) return x;
  // The digits are an integer scaled by 10^n, so the exponent undoes the scale. Rounding 2.675 to
  // 2 places gives "267e-2", and 1250.0 to -2 places gives "12e2". Parsing the text once avoids
  // the second rounding error that dividing by a power of ten could add.
  std::string text = roundedDecimal(n, x) + "e" + std::to_string(-n);
  double r = 0;
  std::from_chars(text.data(), text.data() + text.size(), r);
  // roundedDecimal drops the sign, so it is restored here. This also turns -0.001 at 2 places into
  // -0.0 rather than 0.0.
  return std::copysign(r, x);
}

TEST(RoundedDecimal, GivesPythonRoundThroughTheDocumentedRecipe) {
  const auto lines = oracle('n');
  ASSERT_GT(lines.size(), 300u);
  for (const auto& o : lines) {
    SCOPED_TRACE(o.text);
    ASSERT_EQ(o.fields.size(), 3u);
    const double expected = fromBits(o.fields[2]);
    const double got = pyRoundByRecipe(fromBits(o.fields[0]), std::stoi(o.fields[1]));
    // Comparing bits tells -0.0 from 0.0, which == would not, and lets a NaN match an identical
    // NaN.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << got;
  }
}

// ---- edge cases ----

TEST(PyFixed, TiesAndSigns) {
  struct Case {
    double x;
    int d;
    bool group;
    const char* text;
  };
  // Only exact ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38, while 2.675 is
  // stored slightly below the tie and gives 2.67. Grouping follows rounding, so 999.5 gains a
  // comma as 1,000. A negative value that rounds to zero keeps its minus sign.
  const Case cases[] = {
      {0.125, 2, false, "0.12"},
      {0.375, 2, false, "0.38"},
      {2.675, 2, false, "2.67"},
      {0.5, 0, false, "0"},
      {1.5, 0, false, "2"},
      {2.5, 0, false, "2"},
      {1234567.891, 2, true, "1,234,567.89"},
      {999.5, 0, true, "1,000"},
      {-1234.5, 1, true, "-1,234.5"},
      {123.0, 0, true, "123"},
      {-0.001, 2, false, "-0.00"},
      {-0.0, 1, false, "-0.0"},
      {0.0, 3, false, "0.000"},
      {kNaN, 2, false, "nan"},
      {kInf, 2, true, "inf"},
      {-kInf, 0, false, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pyFixed(c.x, c.d, c.group), c.text);
  }
}

TEST(PyG, SignificantDigitsAndForms) {
  struct Case {
    double x;
    const char* text;
  };
  // The form depends on the exponent after rounding to six significant digits. 999999.5 rounds up
  // to 1000000, whose exponent 6 forces scientific form, while 123456 has exponent 5 and stays
  // fixed. At the small end, 0.0001 is the last power of ten in fixed form.
  const Case cases[] = {
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456, "123456"}, {1234567, "1.23457e+06"},
      {999999.5, "1e+06"}, {100, "100"},     {0.5, "0.5"},        {-2.5e-7, "-2.5e-07"},
      {0.0, "0"},          {-0.0, "-0"},     {kNaN, "nan"},       {-kInf, "-inf"},
      {1e100, "1e+100"},   {5e-324, "4.94066e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pyG(c.x), c.text);
  }
}

TEST(PyPercent, EdgeCases) {
  EXPECT_EQ(pyPercent(0.1234, 1), "12.3%");
  EXPECT_EQ(pyPercent(kNaN, 1), "nan%");
  EXPECT_EQ(pyPercent(-kInf, 0), "-inf%");
}

TEST(SciMantissa, CarryAndExponent) {
  struct Case {
    int n;
    double x;
    const char* mantissa;
    int exponent;
  };
  // Here n counts digits after the point. When rounding carries past 9, the mantissa returns to 1
  // and the exponent grows: 9.9999996 at 5 digits becomes 10.00000, reported as 1.00000 with
  // exponent 1.
  const Case cases[] = {
      {5, 9.9999996, "1.00000", 1},
      {5, 9.999994, "9.99999", 0},
      {0, 9.5, "1", 1},  // 9.5 ties to even: 10
      {0, 8.5, "8", 0},
      {2, 1e-310, "1.00", -310},
      {3, 1.7976931348623157e308, "1.798", 308},
      {4, 1000.0, "1.0000", 3},
      {1, 0.095, "9.5", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mantissa);
    const SciMantissa s = sciMantissa(c.n, c.x);
    EXPECT_EQ(s.mantissa, c.mantissa);
    EXPECT_EQ(s.exponent, c.exponent);
  }
  // Unlike sciMantissa, the first argument counts significant digits. Six of them turn 999999.5
  // into 1000000, hence 6. Six digits after the point would hold 9.999995 without a carry and give
  // 5.
  EXPECT_EQ(decimalExponent(6, 999999.5), 6);
  EXPECT_EQ(decimalExponent(6, 999999.4), 5);
  EXPECT_EQ(decimalExponent(1, 0.001), -3);
}

TEST(RoundedDecimal, PaddingAndNegativeDigits) {
  struct Case {
    int d;
    double x;
    const char* text;
  };
  // The result is |x| * 10^d rounded half to even, padded with zeros to d + 1 digits when d is
  // positive. So 0.001 at 3 gives "0001", leaving one digit before the implied point. With
  // negative d, 1250.0 is the tie 12.5 and gives 12, while 1250.5 is above it and gives 13.
  const Case cases[] = {
      {3, 0.001, "0001"},   {2, 0.0, "000"},     {0, 0.4, "0"},     {2, 1.005, "100"},
      {-2, 1250.0, "12"},   {-2, 1350.0, "14"},  {-2, 1250.5, "13"}, {-3, 499.0, "0"},
      {-1, 5.0, "0"},       {-1, 15.0, "2"},     {1, -2.25, "22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roundedDecimal(c.d, c.x), c.text);
  }
  // Scales far outside what a double needs stay exact and cheap.
  EXPECT_EQ(roundedDecimal(-100000, 1.7976931348623157e308), "0");
  // The smallest int has no positive counterpart, so an implementation cannot simply negate d.
  EXPECT_EQ(roundedDecimal(std::numeric_limits<int>::min(), 1.0), "0");
  const std::string tiny = roundedDecimal(1200, 5e-324);
  EXPECT_EQ(tiny.size(), 1201u);
  // Index 0 is the integer digit and index k stands for 10^-k. The offset works out to 324, where
  // the digits of 4.940...e-324 begin.
  EXPECT_EQ(tiny.substr(tiny.size() - 1200 + 323, 4), "4940");
  // 2^-1074 has exactly 1074 decimal places, so the remaining 1200 - 1074 = 126 digits must be
  // zero.
  EXPECT_EQ(tiny.substr(tiny.size() - 126), std::string(126, '0'));
  EXPECT_EQ(groupDigits("1234567"), "1,234,567");
  EXPECT_EQ(groupDigits("123"), "123");
  EXPECT_EQ(groupDigits("1234"), "1,234");
  EXPECT_EQ(groupDigits(""), "");
}

TEST(ExactRational, ExactValueOfDoubles) {
  struct Case {
    double x;
    const char* numerator;
    const char* denominator;
  };
  // Fractions are in lowest terms with the sign on the numerator, and both zeros become 0/1. The
  // -0.1 row shows the stored double, whose denominator is 2^55, not the ratio 1/10. The last row
  // is the smallest subnormal, with denominator 2^1074.
  const Case cases[] = {
      {0.5, "1", "2"},
      {3.0, "3", "1"},
      {0.0, "0", "1"},
      {-0.0, "0", "1"},
      {-0.1, "-3602879701896397", "36028797018963968"},
      {1e22, "10000000000000000000000", "1"},
      {std::ldexp(1.0, -1074), "1",
       "202402253307310618352495346718917307049556649764142118356901358027430339567995346891960383701437124495187077"
       "864316811911389808737385793476867013399940738509921517424276566361364466907742093216341239767678472745068562"
       "007483424692698618103355649159556340810056512358769552333414615230502532186327508646006263307707741093494784"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numerator);
    const ExactRational r = exactRational(c.x);
    EXPECT_EQ(r.numerator.toString(), c.numerator);
    EXPECT_EQ(r.denominator.toString(), c.denominator);
  }
  EXPECT_THROW(exactRational(kNaN), ArgumentError);
  EXPECT_THROW(exactRational(-kInf), ArgumentError);
}

// ---- BigInt ----

TEST(BigInt, KnownValues) {
  EXPECT_EQ(BigInt::pow2(100).toString(), "1267650600228229401496703205376");
  EXPECT_EQ(BigInt::pow10(30).toString(), "1000000000000000000000000000000");
  // The magnitude 2^63 does not fit a signed 64-bit integer, so negating before widening would
  // overflow.
  EXPECT_EQ(BigInt(std::numeric_limits<std::int64_t>::min()).toString(), "-9223372036854775808");
  EXPECT_EQ(BigInt::fromUnsigned(UINT64_MAX).toString(), "18446744073709551615");
  EXPECT_EQ((BigInt::fromUnsigned(UINT64_MAX) * BigInt::fromUnsigned(UINT64_MAX)).toString(),
            "340282366920938463426481119284349108225");
  EXPECT_EQ((BigInt(5) - BigInt::pow10(20)).toString(), "-99999999999999999995");
  EXPECT_LT(BigInt(-3), BigInt(2));
  EXPECT_LT(BigInt::pow10(20).negate(), BigInt(-1));
  EXPECT_GT(BigInt::pow2(64), BigInt::fromUnsigned(UINT64_MAX));
  // Bits 0 to 70 are in use, so the length is one more than the exponent.
  EXPECT_EQ(BigInt::pow2(70).bitLength(), 71u);
  BigInt q, r;
  EXPECT_THROW(BigInt::divMod(BigInt(1), BigInt(), q, r), RangeError);
}

TEST(BigInt, DivModIdentityOnRandomOperands) {
  // A fixed seed gives the same operands on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  auto random = [&](int limbs) {
    BigInt v = BigInt::fromUnsigned(rng());
    for (int i = 1; i < limbs; ++i) {
      // Shifting first clears the low 64 bits, so the addition fills them without disturbing the
      // earlier words.
      v.shiftLeft(64);
      v = v + BigInt::fromUnsigned(rng());
    }
    if (rng() & 1) v.negate();
    return v;
  };
  for (int i = 0; i < 200; ++i) {
    const BigInt a = random(1 + static_cast<int>(rng() % 6));
    BigInt b = random(1 + static_cast<int>(rng() % 4));
    // Each fifth round uses a divisor from 1 to 1000 to exercise small divisors. The added 1 rules
    // out zero, which divMod rejects.
    if (i % 5 == 0) b = BigInt(static_cast<std::int64_t>(rng() % 1000) + 1);
    SCOPED_TRACE(a.toString() + " / " + b.toString());
    BigInt q, r;
    BigInt::divMod(a, b, q, r);
    EXPECT_EQ(q * b + r, a);
    // negate changes its object in place, so the absolute values are taken on copies and r keeps
    // its sign for the last check.
    BigInt absR = r, absB = b;
    if (absR.isNegative()) absR.negate();
    if (absB.isNegative()) absB.negate();
    EXPECT_LT(absR, absB);
    // The identity alone would accept q = 0 with r = a, so size and sign are pinned too. Division
    // truncates toward zero: -7 / 2 leaves -1, whereas Python's own % would give 1.
    EXPECT_TRUE(r.isZero() || r.isNegative() == a.isNegative());
  }
}

// ---- str, repr, htmlEscape ----

TEST(PyStr, Values) {
  struct Case {
    const char* name;
    Value value;
    const char* str;
    const char* repr;
  };
  Map m;
  // Added before "b" on purpose: the expected text lists it first, so output follows insertion
  // order, not key order.
  m.set("k'", Value(List{Value(1), Value(2.0)}));
  m.set("b", Value(false));
  // str and repr differ only for text at the top level. Inside a list or map, text is quoted in
  // both forms.
  const Case cases[] = {
      {"null", Value(), "None", "None"},
      {"true", Value(true), "True", "True"},
      {"int", Value(-42), "-42", "-42"},
      {"double", Value(2.0), "2.0", "2.0"},
      {"large double", Value(1e16), "1e+16", "1e+16"},
      {"NaN", Value(kNaN), "nan", "nan"},
      {"infinity", Value(-kInf), "-inf", "-inf"},
      {"text", Value("it's"), "it's", "\"it's\""},
      {"list", Value(List{Value("it's"), Value(), Value(1.5)}), "[\"it's\", None, 1.5]", "[\"it's\", None, 1.5]"},
      {"map", Value(m), "{\"k'\": [1, 2.0], 'b': False}", "{\"k'\": [1, 2.0], 'b': False}"},
      {"empty", Value(List{Value(List{}), Value(Map{})}), "[[], {}]", "[[], {}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pyStr(c.value), c.str);
    EXPECT_EQ(pyRepr(c.value), c.repr);
  }
}

TEST(PyRepr, TextQuotingAndEscapes) {
  struct Case {
    std::string text;
    const char* repr;
  };
  // Single quotes are the default. Double quotes appear only when the text has an apostrophe and
  // no double quote; with both present, the apostrophe is escaped instead. Backspace and form feed
  // use hex escapes, and valid UTF-8 passes through.
  const Case cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\n\r\t\b\f\x01\x1f\x7f", "'\\n\\r\\t\\x08\\x0c\\x01\\x1f\\x7f'"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "'\xc3\xa9\xf0\x9f\x98\x80'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pyReprText(c.text), c.repr);
  }
}

TEST(HtmlEscape, EntitiesAmpersandFirst) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#x27;s&lt;/a&gt;");
  // Existing entities are not recognised, so escaping twice changes the text again.
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(htmlEscape("plain \xc3\xa9"), "plain \xc3\xa9");
}

// Python's len and text[:n] count code points; a cut never splits a
// sequence, and a stray byte counts as one code point.
TEST(CodePoints, CountAndCut) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t n;
    std::string first;
  };
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  // Some literals are joined at run time because a hex escape takes in every following hex digit,
  // and "\xffb" would be read as one oversized escape. A limit beyond the end returns the whole
  // text.
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 5, "abc"},
      {e + "t" + e, 3, 1, e},
      {euro + smile + "x", 3, 2, euro + smile},
      {smile, 1, 0, ""},
      {std::string("a\xff") + "b", 3, 2, "a\xff"},                // invalid byte: a code point of its own
      {std::string("\xe2\x82") + "a", 3, 1, "\xe2"},              // cut-off sequence: its bytes count singly
      {std::string("\xed\xa0\x80") + "z", 2, 1, "\xed\xa0\x80"},  // a lone surrogate as the JSON reader keeps it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(codePointCount(c.text), c.count);
    EXPECT_EQ(firstCodePoints(c.text, c.n), c.first);
  }
}

TEST(AsciiCase, LettersOnly) {
  EXPECT_EQ(asciiUpper("fp16 a8w8-x"), "FP16 A8W8-X");
  // The UTF-8 bytes of an accented letter must stay as they are; only the plain z changes.
  EXPECT_EQ(asciiUpper("\xc3\xa9z"), "\xc3\xa9Z");
  EXPECT_EQ(asciiUpper(""), "");
  EXPECT_EQ(asciiLower("NPU GPU-2 Ab"), "npu gpu-2 ab");
  EXPECT_EQ(asciiLower("\xc3\x89Z"), "\xc3\x89z");
}

// Code-unit order differs from byte (code point) order only between
// U+E000..U+FFFF and the code points above U+FFFF, whose surrogates sort
// first.
TEST(Utf16Less, CodeUnitOrder) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const std::string privateUse = "\xee\x80\x80";  // U+E000
  const std::string smile = "\xf0\x9f\x98\x80";   // U+1F600
  // U+1F600 becomes the units D83D DE00, and D83D is below E000, so it sorts first although its
  // lead byte F0 is above EE. The order is strict: equal texts give false, and a proper prefix
  // sorts before the longer text.
  const Case cases[] = {
      {"a", "b", true}, {"b", "a", false},         {"a", "a", false},          {"", "a", true},
      {"a", "", false}, {"", "", false},           {"ab", "abc", true},        {"abc", "ab", false},
      {"Z", "a", true}, {smile, privateUse, true}, {privateUse, smile, false}, {"x" + smile, "x" + smile + "y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " < " + testing::PrintToString(c.b));
    EXPECT_EQ(utf16Less(c.a, c.b), c.less);
  }
}

}  // namespace
}  // namespace velkora
