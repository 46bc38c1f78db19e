/*
 * Turns a Value tree into JSON text in two styles and gives doubles their Python repr. PyWriter
 * follows json.dumps, with ASCII output, configurable separators and indent, and optional key
 * sorting, while writeCompact keeps UTF-8 and adds no spaces. Both walk the tree recursively,
 * append to a single string, and share the helpers for integers, floats, decoding and short
 * escapes. The float text is laid out in one place, from the shortest round-trip digits, so JSON
 * output and pyFloatRepr agree.
 */
#include "velkora/formats/pyjson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/json_utf8.hpp"

namespace velkora {

namespace {

// Declared ahead because both writers use it before its definition further down.
void appendFloatRepr(std::string& out, double x);

constexpr char kHex[] = "0123456789abcdef";

// unit must fit in 16 bits, as higher bits would be dropped; callers first split larger code
// points into surrogates.
void appendU16Escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 15];
  out += kHex[(unit >> 8) & 15];
  out += kHex[(unit >> 4) & 15];
  out += kHex[unit & 15];
}

// Our texts are UTF-8, with lone surrogates (read from \uXXXX escapes) kept as
// their three-byte WTF-8 form. A byte sequence that is neither stands for
// U+FFFD, as Python's decoder with errors="replace" would read it.
char32_t nextCodePoint(const unsigned char*& p, const unsigned char* end) {
  char32_t cp;
  std::size_t len;
  if (detail::decodeUtf8(p, end, true, cp, len) != detail::Utf8Fault::None) cp = 0xFFFD;
  // The length reported by decodeUtf8 is used after a fault as well, so whatever it covers becomes
  // a single U+FFFD.
  p += len;
  return cp;
}

bool isSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The two-character escape json.dumps writes for cp in either mode, or null.
const char* shortEscape(char32_t cp) {
  switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

// Calls unit(u) for each UTF-16 code unit of cp: a surrogate pair beyond the
// Basic Multilingual Plane.
template <class F>
void forEachUtf16Unit(char32_t cp, F&& unit) {
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    unit(0xD800 + (v >> 10));
    unit(0xDC00 + (v & 0x3FF));
  } else {
    unit(cp);
  }
}

// Python's json.dumps text with ensure_ascii.
void writeAsciiString(std::string& out, std::string_view text) {
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      const unsigned char* run = p;
      while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      continue;
    }
    const char32_t cp = nextCodePoint(p, end);
    if (const char* escape = shortEscape(cp)) {
      out += escape;
    } else {
      forEachUtf16Unit(cp, [&](char32_t unit) { appendU16Escape(out, unit); });
    }
  }
  out += '"';
}

// Standard JSON text: UTF-8 kept; quote, backslash and controls escaped.
void writeUtf8String(std::string& out, std::string_view text) {
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    // Unlike in writeAsciiString, 0x7F counts as plain here and is written as it is.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    const char32_t cp = nextCodePoint(p, end);
    if (const char* escape = shortEscape(cp)) {
      out += escape;
    } else if (cp < 0x20 || isSurrogate(cp)) {
      // A lone surrogate has no UTF-8 form; its escape reads back the same.
      appendU16Escape(out, cp);
    } else {
      detail::appendUtf8(out, cp);
    }
  }
  out += '"';
}

// A key as the UTF-16 code units that Python's sort compares.
std::u16string utf16Key(std::string_view text) {
  std::u16string units;
  // UTF-16 needs no more units than UTF-8 needs bytes, so valid text fits without growing the
  // buffer.
  units.reserve(text.size());
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    forEachUtf16Unit(nextCodePoint(p, end), [&](char32_t unit) { units += static_cast<char16_t>(unit); });
  }
  return units;
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars has room and its error
  // code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

class PyWriter {
 public:
  // Only a missing indent selects single-line output, stored as -1. A negative indent is raised to
  // 0, which still breaks lines but adds no spaces. The default item separator loses its space
  // when an indent is set, because a line break follows it.
  explicit PyWriter(const PyJsonOptions& o)
      : indent_(o.indent ? std::max(*o.indent, 0) : -1),
        itemSep_(o.itemSeparator ? *o.itemSeparator : (o.indent ? "," : ", ")),
        keySep_(o.keySeparator ? *o.keySeparator : ": "),
        sortKeys_(o.sortKeys) {}

  // level is the nesting depth of v itself; containers write their items at level + 1 and their
  // closing bracket at level.
  void write(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::Null: out_ += "null"; break;
      case Value::Kind::Bool: out_ += v.asBool() ? "true" : "false"; break;
      case Value::Kind::Int: appendInt(out_, v.asInt()); break;
      case Value::Kind::Double: appendFloatRepr(out_, v.asDouble()); break;
      case Value::Kind::String: writeAsciiString(out_, v.asString()); break;
      case Value::Kind::List: writeList(v.asList(), level); break;
      case Value::Kind::Map: writeMap(v.asMap(), level); break;
    }
  }

  // Moves the text out, so it should be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  void newline(int level) {
    // Returning here also keeps the -1 from being converted to a huge unsigned width below.
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent_), ' ');
  }

  void writeList(const List& list, int level) {
    // An empty list returns early so that it stays "[]" even with an indent, instead of being
    // split over two lines.
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Value& item : list) {
      if (!first) out_ += itemSep_;
      first = false;
      newline(level + 1);
      write(item, level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void writeEntry(const Map::Entry& e, bool first, int level) {
    if (!first) out_ += itemSep_;
    newline(level + 1);
    writeAsciiString(out_, e.first);
    out_ += keySep_;
    write(e.second, level + 1);
  }

  void writeMap(const Map& map, int level) {
    if (map.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    if (sortKeys_) {
      // Sorts pointers beside keys converted once, so no entry is copied and no key is decoded
      // again per comparison. The pointers refer into map, which must stay unchanged until the
      // loop below ends.
      std::vector<std::pair<std::u16string, const Map::Entry*>> order;
      order.reserve(map.size());
      for (const auto& e : map) order.emplace_back(utf16Key(e.first), &e);
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (const auto& [key, entry] : order) {
        writeEntry(*entry, first, level);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& e : map) {
        writeEntry(e, first, level);
        first = false;
      }
    }
    newline(level);
    out_ += '}';
  }

  std::string out_;
  int indent_;  // -1: single line
  std::string itemSep_;
  std::string keySep_;
  bool sortKeys_;
};

// Map entries come out in the map's own order, as there is no sorting here.
void writeCompact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::Int: appendInt(out, v.asInt()); break;
    case Value::Kind::Double: appendFloatRepr(out, v.asDouble()); break;
    case Value::Kind::String: writeUtf8String(out, v.asString()); break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.asList()) {
        if (!first) out += ',';
        first = false;
        writeCompact(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.asMap()) {
        if (!first) out += ',';
        first = false;
        writeUtf8String(out, key);
        out += ':';
        writeCompact(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string pyJsonDumps(const Value& value, const PyJsonOptions& options) {
  PyWriter w(options);
  w.write(value, 0);
  return w.take();
}

// Sorting the keys makes maps that differ only in entry order give the same text. Numbers keep
// their kind: an integer 1 is written 1 and a double 1.0 is written 1.0.
std::string canonicalJson(const Value& value) {
  PyJsonOptions o;
  o.sortKeys = true;
  o.itemSeparator = ",";
  o.keySeparator = ":";
  return pyJsonDumps(value, o);
}

std::string compactJson(const Value& value) {
  std::string out;
  writeCompact(out, value);
  return out;
}

namespace {

// Writes Python's repr of x into buf (at least 32 bytes) and returns its length.
std::size_t writeFloatRepr(char* buf, double x) {
  // Copies without a terminating null, so callers must go by the returned length.
  auto put = [&](const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(buf, text, n);
    return n;
  };
  if (std::isnan(x)) return put("NaN");
  if (std::isinf(x)) return put(x < 0 ? "-Infinity" : "Infinity");
  // Negative zero is dealt with here, since the x < 0 test further down would miss its sign.
  if (x == 0) return put(std::signbit(x) ? "-0.0" : "0.0");
  // Shortest round-trip digits, nearest to the exact value among the
  // shortest: "d.ddde+XX" or "de-XX".
  char sci[32];
  const char* sciEnd = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific).ptr;
  char digits[20];
  std::size_t nDigits = 0;
  const char* q = sci;
  // Collects the digits without the point. The loop stops at the 'e', which scientific format
  // writes for finite values; the special values have returned by now.
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[nDigits++] = *q;
  }
  ++q;
  const bool negExp = *q == '-';
  // Skips the sign, which is present for positive exponents too; from_chars would reject a leading
  // '+'.
  ++q;
  int exponent = 0;
  std::from_chars(q, sciEnd, exponent);
  if (negExp) exponent = -exponent;

  char* out = buf;
  if (x < 0) *out++ = '-';
  // Plain notation covers exponents -4 to 15: 0.0001 stays as it is and 0.00001 becomes 1e-05,
  // while 1e15 is written out in full and 1e16 becomes 1e+16.
  if (exponent < -4 || exponent > 15) {
    *out++ = digits[0];
    if (nDigits > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, nDigits - 1);
      out += nDigits - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int ae = exponent < 0 ? -exponent : exponent;
    if (ae < 10) *out++ = '0';
    out = std::to_chars(out, out + 4, ae).ptr;
  } else if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    // 0.00123 has digits 123 and exponent -3, so two zeros follow the point before the digits.
    for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
    std::memcpy(out, digits, nDigits);
    out += nDigits;
  } else {
    const auto intLen = static_cast<std::size_t>(exponent) + 1;
    // The digits end before the point, so zeros fill the gap and ".0" marks the value as a float:
    // 1200 has digits 12 and four integer places, giving 1200.0.
    if (nDigits <= intLen) {
      std::memcpy(out, digits, nDigits);
      out += nDigits;
      for (std::size_t i = nDigits; i < intLen; ++i) *out++ = '0';
      *out++ = '.';
      *out++ = '0';
    } else {
      // The point falls inside the digits: 12.5 has digits 125 and two integer places.
      std::memcpy(out, digits, intLen);
      out += intLen;
      *out++ = '.';
      std::memcpy(out, digits + intLen, nDigits - intLen);
      out += nDigits - intLen;
    }
  }
  return static_cast<std::size_t>(out - buf);
}

void appendFloatRepr(std::string& out, double x) {
  // The longest result is 24 characters: a sign, 17 digits, a point and an exponent such as e-308.
  char buf[40];
  out.append(buf, writeFloatRepr(buf, x));
}

}  // namespace

std::string pyFloatRepr(double x) {
  char buf[40];
  return std::string(buf, writeFloatRepr(buf, x));
}

// Follows Python's truth rules: null, false, zero and empty strings or containers are false. A
// string is judged by length alone, so "0" is true, and -0.0 is false because it equals 0.0.
bool truthy(const Value& value) noexcept {
  switch (value.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return value.asBool();
    case Value::Kind::Int: return value.asInt() != 0;
    case Value::Kind::Double: return value.asDouble() != 0.0;  // NaN is true
    case Value::Kind::String: return !value.asString().empty();
    case Value::Kind::List: return !value.asList().empty();
    case Value::Kind::Map: return !value.asMap().empty();
  }
  return false;
}

}  // namespace velkora
