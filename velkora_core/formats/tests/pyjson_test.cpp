/*
 * Checks the float text, the three JSON writers, the truth test and the parser with fixed tables,
 * and with oracle files read line by line. Table tests loop over local Case rows and name the row
 * in a trace, so a mismatch in one row does not hide the others. The oracle tests count what they
 * compared, since an empty file would otherwise let them pass without a check. pyjson_trees.jsonl
 * serves twice: as reference for the writers and as raw material for damaged documents.
 */
#include "velkora/formats/pyjson.hpp"

#include <gtest/gtest.h>

#include <bit>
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

// The environment variable wins over the directory compiled in as VELKORA_ORACLE_DIR. Set but
// empty still counts as set and gives a path starting at /velkora_core.
std::string oraclePath(const char* name) {
  const char* root = std::getenv("VELKORA_SOURCE_DIR");
  std::string dir = root ? std::string(root) + "/velkora_core/formats/tests/oracles" : std::string(VELKORA_ORACLE_DIR);
  return dir + "/" + name;
}

// A file that cannot be opened is recorded as a failure without ending the test; the caller then
// gets an empty list. Blank lines are dropped.
std::vector<std::string> readLines(const char* name) {
  std::ifstream in(oraclePath(name));
  EXPECT_TRUE(in) << "missing oracle " << oraclePath(name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Takes the 64 bits of a double as hexadecimal digits, so nothing is rounded on the way:
// "3ff0000000000000" gives 1.0.
double fromBits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

// ---- pyFloatRepr ----

TEST(PyFloatRepr, ThresholdsAndSpecials) {
  struct Case {
    double x;
    const char* text;
  };
  // Fixed notation covers magnitudes from 0.0001 up to but not including 1e16: 9999999999999998.0
  // is written out, while 0.00001 becomes 1e-05 with two exponent digits. Digits are the shortest
  // that give the same double back, hence 17 for 0.1 + 0.2 but one for 5e-324.
  const Case cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pyFloatRepr(c.x), c.text);
  }
}

TEST(PyFloatRepr, MatchesPythonReprOverRandomBitPatterns) {
  int checked = 0;
  for (const std::string& line : readLines("pyformat_cases.txt")) {
    // rfind with start 0 can match only at the beginning, which makes it a prefix test.
    if (line.rfind("r ", 0) != 0) continue;
    std::istringstream in(line.substr(2));
    std::string bits, expected;
    in >> bits >> expected;
    SCOPED_TRACE(line);
    EXPECT_EQ(pyFloatRepr(fromBits(bits)), expected);
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

// ---- pyJsonDumps ----

PyJsonOptions indent1() {
  // Only the indent is set. With the separators unset the indented defaults apply: "," directly
  // before the line break and ": " after a key.
  PyJsonOptions o;
  o.indent = 1;
  return o;
}

TEST(PyJsonDumps, IndentOneLayout) {
  Map m;
  m.set("a", List{Value(1), Value(2.5), Value()});
  m.set("b", Map{});
  EXPECT_EQ(pyJsonDumps(Value(m), indent1()),
            "{\n \"a\": [\n  1,\n  2.5,\n  null\n ],\n \"b\": {}\n}");
}

TEST(PyJsonDumps, FormsAndSeparators) {
  // Both levels are filled in reverse alphabetical order (y before x, b before a), so the sorted
  // rows pass only if sorting reaches nested maps too.
  Map inner;
  inner.set("y", List{});
  inner.set("x", Value(kNaN));
  Map m;
  m.set("b", Value(-kInf));
  m.set("a", inner);
  const Value v(m);
  struct Case {
    const char* name;
    PyJsonOptions options;
    const char* text;
  };
  PyJsonOptions sorted;
  sorted.sortKeys = true;
  PyJsonOptions custom;
  // Zero differs from no indent: lines are still broken, only without leading blanks. The own
  // separators replace the defaults entirely, so "=" has no blank after it.
  custom.indent = 0;
  custom.itemSeparator = ";";
  custom.keySeparator = "=";
  PyJsonOptions wide;
  wide.indent = 3;
  wide.sortKeys = true;
  const Case cases[] = {
      {"single line", {}, "{\"b\": -Infinity, \"a\": {\"y\": [], \"x\": NaN}}"},
      {"sorted single line", sorted, "{\"a\": {\"x\": NaN, \"y\": []}, \"b\": -Infinity}"},
      {"indent 0 with own separators", custom, "{\n\"b\"=-Infinity;\n\"a\"={\n\"y\"=[];\n\"x\"=NaN\n}\n}"},
      {"indent 3 sorted", wide, "{\n   \"a\": {\n      \"x\": NaN,\n      \"y\": []\n   },\n   \"b\": -Infinity\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pyJsonDumps(v, c.options), c.text);
  }
  EXPECT_EQ(canonicalJson(v), "{\"a\":{\"x\":NaN,\"y\":[]},\"b\":-Infinity}");
  EXPECT_EQ(pyJsonDumps(Value(Map{}), indent1()), "{}");
  EXPECT_EQ(pyJsonDumps(Value(List{}), indent1()), "[]");
  // The smallest int64 is spelled as a subtraction, since the literal 9223372036854775808 does not
  // fit the signed type before the minus is applied.
  EXPECT_EQ(pyJsonDumps(Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

TEST(PyJsonDumps, CanonicalEscapesEverythingOutsidePrintableAscii) {
  Map m;
  m.set("b", Value(1));
  // The two bytes of U+00E9 become one escape and the four bytes of U+1F600 a surrogate pair. 0x7f
  // and 0x0b have no short form and take four hex digits, while the slash stays as it is.
  m.set("a", Value("\xc3\xa9\xf0\x9f\x98\x80\x7f\x0b/\"\\\n\r\t\b\f\x01"));
  const std::string text = canonicalJson(Value(m));
  EXPECT_EQ(text, "{\"a\":\"\\u00e9\\ud83d\\ude00\\u007f\\u000b/\\\"\\\\\\n\\r\\t\\b\\f\\u0001\",\"b\":1}");
  // Read as unsigned char, because where plain char is signed a byte such as 0xc3 would be
  // negative and pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
}

TEST(PyJsonDumps, SortsKeysByUtf16CodeUnits) {
  // U+1F600 is the pair D83D DE00, so it sorts before U+E000 and U+FFFF,
  // although its UTF-8 bytes (and its code point) sort after them.
  Map m;
  // Keys go in exactly opposite to the expected order, so the values must come out as 5, 4, 3, 2,
  // 1.
  m.set("\xef\xbf\xbf", Value(1));      // U+FFFF
  m.set("\xee\x80\x80", Value(2));      // U+E000
  m.set("\xf0\x9f\x98\x80", Value(3));  // U+1F600
  m.set("ab", Value(4));
  m.set("a", Value(5));
  EXPECT_EQ(canonicalJson(Value(m)), "{\"a\":5,\"ab\":4,\"\\ud83d\\ude00\":3,\"\\ue000\":2,\"\\uffff\":1}");
}

TEST(PyJsonDumps, LoneSurrogatesAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string text;  // our UTF-8 (WTF-8) text
    const char* ascii;
    const char* compact;
  };
  // A surrogate in three bytes is kept as a code unit: ED A0 80 gives 0xD000 + 0x800 = U+D800, and
  // both writers escape it, as valid UTF-8 has no form for it. Other bad bytes become U+FFFD: one
  // for the cut-off E2 82, but two for C0 AF, since C0 can start no sequence. One literal is split
  // before its b, which would otherwise be read as another hex digit.
  const Case cases[] = {
      {"lone high surrogate", "\xed\xa0\x80", "\"\\ud800\"", "\"\\ud800\""},
      {"lone low surrogate", "x\xed\xbf\xbf", "\"x\\udfff\"", "\"x\\udfff\""},
      {"invalid start byte", "a\xff" "b", "\"a\\ufffdb\"", "\"a\xef\xbf\xbd" "b\""},
      {"truncated sequence", "\xe2\x82", "\"\\ufffd\"", "\"\xef\xbf\xbd\""},
      {"overlong form", "\xc0\xaf", "\"\\ufffd\\ufffd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pyJsonDumps(Value(c.text)), c.ascii);
    EXPECT_EQ(compactJson(Value(c.text)), c.compact);
  }
}

// Reads Python's single-line text back and writes it in every form.
TEST(PyJsonDumps, MatchesPythonOnRandomTrees) {
  int checked = 0;
  for (const std::string& line : readLines("pyjson_trees.jsonl")) {
    // Each line is a JSON list of five forms of one tree: single line, indent 1, canonical, indent
    // 2 with sorted keys, and compact, which may be null when there is no such reference. The
    // forms are JSON inside a text, so the tree needs a second parse.
    const Value row = parseJson(line);
    const List& forms = row.asList();
    ASSERT_EQ(forms.size(), 5u);
    const std::string& single = forms[0].asString();
    SCOPED_TRACE(single);
    const Value tree = parseJson(single);
    EXPECT_EQ(pyJsonDumps(tree), single);
    EXPECT_EQ(pyJsonDumps(tree, indent1()), forms[1].asString());
    EXPECT_EQ(canonicalJson(tree), forms[2].asString());
    PyJsonOptions o;
    o.indent = 2;
    o.sortKeys = true;
    EXPECT_EQ(pyJsonDumps(tree, o), forms[3].asString());
    // The indented form is read back and compared as text, not as a Value, since a NaN in the tree
    // would not compare equal.
    EXPECT_EQ(pyJsonDumps(parseJson(forms[1].asString())), single);
    if (!forms[4].isNull()) {
      const std::string& compact = forms[4].asString();
      EXPECT_EQ(compactJson(tree), compact);
      EXPECT_EQ(pyJsonDumps(parseJson(compact)), single);
    }
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

// ---- compactJson ----

TEST(CompactJson, StandardCompactForm) {
  Map m;
  m.set("type", Value("job"));
  m.set("n", Value(3));
  // The double must keep its point in the output, or the parse at the end would give integer 3,
  // which is not equal to 3.0.
  m.set("x", Value(3.0));
  m.set("big", Value(1e16));
  m.set("small", Value(1e-7));
  m.set("text", Value("line\nnext \"q\" \\ \x01\x7f \xc3\xa9 \xf0\x9f\x98\x80"));
  m.set("nested", List{Value(), Value(true), Map{}, List{}});
  const std::string text = compactJson(Value(m));
  EXPECT_EQ(text,
            "{\"type\":\"job\",\"n\":3,\"x\":3.0,\"big\":1e+16,\"small\":1e-07,"
            "\"text\":\"line\\nnext \\\"q\\\" \\\\ \\u0001\x7f \xc3\xa9 \xf0\x9f\x98\x80\","
            "\"nested\":[null,true,{},[]]}");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(parseJson(text), Value(m));
}

TEST(CompactJson, NonFiniteDoublesReadBack) {
  const std::string text = compactJson(Value(List{Value(kNaN), Value(kInf), Value(-kInf), Value(-0.0)}));
  EXPECT_EQ(text, "[NaN,Infinity,-Infinity,-0.0]");
  const List back = parseJson(text).asList();
  ASSERT_EQ(back.size(), 4u);
  // isnan and signbit replace equality here: NaN equals nothing, and -0.0 equals 0.0, so a lost
  // sign would go unnoticed.
  EXPECT_TRUE(std::isnan(back[0].asDouble()));
  EXPECT_EQ(back[1], Value(kInf));
  EXPECT_EQ(back[2], Value(-kInf));
  EXPECT_TRUE(std::signbit(back[3].asDouble()));
}

// ---- truthy ----

TEST(Truthy, PythonTruthTest) {
  struct Case {
    const char* name;
    Value value;
    bool expected;
  };
  // What a container holds is not looked at, so a list holding 0 and a map holding null are true.
  // Text counts by length alone, which makes "0", "false" and a blank true. NaN is true because it
  // does not equal zero.
  const Case cases[] = {
      {"null", Value(), false},
      {"false", Value(false), false},
      {"true", Value(true), true},
      {"int 0", Value(0), false},
      {"int -1", Value(-1), true},
      {"0.0", Value(0.0), false},
      {"-0.0", Value(-0.0), false},
      {"NaN", Value(kNaN), true},
      {"tiny", Value(5e-324), true},
      {"empty text", Value(""), false},
      {"text 0", Value("0"), true},
      {"text false", Value("false"), true},
      {"blank", Value(" "), true},
      {"empty list", Value(List{}), false},
      {"list holding 0", Value(List{Value(0)}), true},
      {"empty map", Value(Map{}), false},
      {"map", Value(Map{{"a", Value()}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truthy(c.value), c.expected);
  }
}

// ---- parseJson ----

TEST(ParseJson, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value expected;
  };
  // The spelling decides the kind: "30" is an integer, "30.0" and "1E5" are doubles, and "-0" is
  // integer 0. Doubles out of range round instead of failing: 123456789e301 is about 1.23e309 and
  // becomes infinity, while e300 still fits. Half the smallest double, about 2.47e-324, divides
  // the low end: 3e-324 goes up to 5e-324, 2e-324 down to 0. A zero mantissa stays zero whatever
  // its exponent.
  const Case cases[] = {
      {"30", Value(30)},
      {"30.0", Value(30.0)},
      {"-0", Value(0)},
      {"1E5", Value(100000.0)},
      {"1e+2", Value(100.0)},
      {"2.5e-3", Value(0.0025)},
      {"9223372036854775807", Value(std::int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::int64_t{-9223372036854775807 - 1})},
      {"1e999", Value(kInf)},
      {"-1e999", Value(-kInf)},
      {"123456789e301", Value(kInf)},
      {"123456789e300", Value(1.23456789e308)},
      {"1e-400", Value(0.0)},
      {"0.0000000000000000000000000000001e-300", Value(0.0)},
      {"4.9e-324", Value(5e-324)},
      {"3e-324", Value(5e-324)},
      {"2e-324", Value(0.0)},
      {"2.4703282292062328e-324", Value(5e-324)},
      {"2.4703282292062327e-324", Value(0.0)},
      {"1.7976931348623158e308", Value(1.7976931348623157e308)},
      {"1.7976931348623159e308", Value(kInf)},
      {"0e999", Value(0.0)},
      {"0.000e99999999999999999999", Value(0.0)},
      {"1e99999999999999999999", Value(kInf)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"0.30000000000000004", Value(0.1 + 0.2)},
      {"Infinity", Value(kInf)},
      {"-Infinity", Value(-kInf)},
      {" \t\r\n 7 \n", Value(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parseJson(c.text);
    EXPECT_EQ(v, c.expected);
  }
  // Checked by sign bit, since equality cannot tell -0.0 from 0.0. The second text reaches zero by
  // underflow and must keep its minus.
  EXPECT_TRUE(std::signbit(parseJson("-0.0").asDouble()));
  EXPECT_TRUE(std::signbit(parseJson("-1e-400").asDouble()));
  EXPECT_TRUE(std::isnan(parseJson("NaN").asDouble()));
}

TEST(ParseJson, TextsAndEscapes) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // A high escape joins the next one only if that is low: D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = U+1F600. In D83D D83D DE00 the first stays alone and the second pairs. The nul row
  // passes its length, 3, because a plain literal would end at the nul.
  const Case cases[] = {
      {"simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"bmp escape, either case", "\"\\u00E9\\u00e9\"", "\xc3\xa9\xc3\xa9"},
      {"surrogate pair", "\"\\ud83d\\uDE00\"", "\xf0\x9f\x98\x80"},
      {"lone high", "\"\\ud83d!\"", "\xed\xa0\xbd!"},
      {"high then high", "\"\\ud83d\\ud83d\\ude00\"", "\xed\xa0\xbd\xf0\x9f\x98\x80"},
      {"lone low", "\"\\ude00\"", "\xed\xb8\x80"},
      {"raw UTF-8 kept", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f"},
      {"raw surrogate bytes", "\"\xed\xa0\x80\"", "\xed\xa0\x80"},
      {"nul escape", "\"a\\u0000b\"", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseJson(c.json).asString(), c.expected);
  }
  // Lone surrogates survive a round trip, as in Python.
  EXPECT_EQ(pyJsonDumps(parseJson("[\"\\ud83d!\", \"\\ude00\"]")), "[\"\\ud83d!\", \"\\ude00\"]");
}

TEST(ParseJson, ContainersAndDuplicateKeys) {
  const Value v = parseJson("{\"b\": 1, \"a\": [true, false, null, {}, []], \"b\": 2.5, \"c\": {\"x\": \"y\"}}");
  const Map& m = v.asMap();
  // The second "b" replaces the value but not the place, so b still leads. The extra parentheses
  // keep the macro from splitting its arguments at the commas inside the braces.
  ASSERT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("b"), Value(2.5));
  EXPECT_EQ(m.at("a"), Value(List{Value(true), Value(false), Value(), Value(Map{}), Value(List{})}));
  EXPECT_EQ(v["c"]["x"], Value("y"));
  // A leading byte order mark (EF BB BF) is skipped.
  EXPECT_EQ(parseJson("\xef\xbb\xbf[1]"), Value(List{Value(1)}));
}

TEST(ParseJson, MalformedInputs) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // FormatError message
  };
  // Syntax errors count characters, the column from 1 and "char" from 0: in the row with the
  // two-byte letter the bracket is char 5 although it is byte 6. Encoding errors count bytes from
  // 0, and win when a text is both cut off and badly encoded. A number ends where its grammar
  // stops, so "01" and "1." read one digit and fail on the rest. An unterminated text is reported
  // at its opening quote.
  const Case cases[] = {
      {"empty", "", "Expecting value: line 1 column 1 (char 0)"},
      {"blank", " ", "Expecting value: line 1 column 2 (char 1)"},
      {"trailing comma in list", "[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"trailing comma in map", "{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"single quotes", "{'a':1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"leading zero", "01", "Extra data: line 1 column 2 (char 1)"},
      {"bare point", "1.", "Extra data: line 1 column 2 (char 1)"},
      {"leading point", ".5", "Expecting value: line 1 column 1 (char 0)"},
      {"plus sign", "+1", "Expecting value: line 1 column 1 (char 0)"},
      {"lone minus", "-", "Expecting value: line 1 column 1 (char 0)"},
      {"exponent without digits", "1e", "Extra data: line 1 column 2 (char 1)"},
      {"missing comma", "[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"missing colon", "{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"missing comma in map", "{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"unterminated text", "\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"unterminated escape", "\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"raw control character", "\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"raw line feed", "\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"unknown escape", "\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"short unicode escape", "\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"bad hex digit", "\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"bad escape after high", "\"\\ud800\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"truncated literal", "nul", "Expecting value: line 1 column 1 (char 0)"},
      {"upper-case NaN", "NAN", "Expecting value: line 1 column 1 (char 0)"},
      {"negative NaN", "-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"lower-case infinity", "infinity", "Expecting value: line 1 column 1 (char 0)"},
      {"extra data", "[1]x", "Extra data: line 1 column 4 (char 3)"},
      {"position on a later line", "[1,\n 2,]", "Expecting value: line 2 column 4 (char 7)"},
      {"position counts characters", "[\"\xc3\xa9\",]", "Expecting value: line 1 column 6 (char 5)"},
      {"unclosed list", "[", "Expecting value: line 1 column 2 (char 1)"},
      {"unclosed map", "{\"a\"", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
      {"integer above int64", "9223372036854775808", "Integer out of the 64-bit range: line 1 column 1 (char 0)"},
      {"integer below int64", "[-9223372036854775809]", "Integer out of the 64-bit range: line 1 column 2 (char 1)"},
      {"invalid start byte", "\"\xff\"", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {"bad continuation", "\"\xc3\"", "'utf-8' codec can't decode byte 0xc3 in position 1: invalid continuation byte"},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", "'utf-8' codec can't decode byte 0xf4 in position 1: invalid continuation byte"},
      {"overlong", "\"\xc0\xaf\"", "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
      {"truncated at end", "\"\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
      {"later in document", "[\"a\", \"\xe2(\xa1\"]", "'utf-8' codec can't decode byte 0xe2 in position 7: invalid continuation byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseJson(c.text);
      // Reached only when the parse returned; the loop goes on with the next row.
      ADD_FAILURE() << "parsed";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Hostile input: damaged documents either parse or raise FormatError; the
// sanitizers catch any read out of bounds.
TEST(ParseJson, DamagedDocumentsFailCleanly) {
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  // Holds a nul in its middle, so its length is taken below with sizeof, less one for the
  // terminator; strlen would lose the bytes after the nul.
  const char noise[] = "\"\\{}[],:-+.eE0123456789tfnNI\x00\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xff u";
  int parsed = 0, failed = 0;
  for (const std::string& line : readLines("pyjson_trees.jsonl")) {
    const std::string doc = parseJson(line).asList()[1].asString();
    for (int round = 0; round < 20; ++round) {
      std::string damaged = doc;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // Stops once the text is empty, as after a truncation at 0, because the remainder by size()
      // would then divide by zero.
      for (int e = 0; e < edits && !damaged.empty(); ++e) {
        const std::size_t at = rng() % damaged.size();
        switch (rng() % 3) {
          case 0: damaged[at] = noise[rng() % (sizeof noise - 1)]; break;
          case 1: damaged.erase(at, 1 + rng() % 4); break;
          default: damaged.resize(at); break;
        }
      }
      try {
        parseJson(damaged);
        ++parsed;
      } catch (const FormatError&) {
        ++failed;
      }
    }
  }
  EXPECT_GT(failed, 1000);
  EXPECT_GT(parsed, 0);
}

TEST(ParseJson, NestingDepthIsBounded) {
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  // 1000 levels are accepted and 1001 refused. These texts, and the maps below, are otherwise well
  // formed, so depth is the only reason to refuse them.
  EXPECT_NO_THROW(parseJson(nested(1000, '[', ']')));
  EXPECT_THROW(parseJson(nested(1001, '[', ']')), FormatError);
  std::string maps;
  for (int i = 0; i < 1001; ++i) maps += "{\"a\":";
  maps += "1" + std::string(1001, '}');
  EXPECT_THROW(parseJson(maps), FormatError);
  // Far deeper than any stack could take by recursion.
  EXPECT_THROW(parseJson(std::string(1000000, '[')), FormatError);
}

}  // namespace
}  // namespace velkora
