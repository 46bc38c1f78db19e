// parseJson: a single-pass recursive-descent reader over the UTF-8 bytes.
// It accepts what Python's json.loads accepts, with two limits of ours:
// integers outside the int64 range and nesting deeper than kMaxDepth are
// FormatErrors. Lone surrogates, from escapes (\ud800 without its pair) or
// from raw three-byte forms (which json.loads of bytes accepts, decoding with
// "surrogatepass"), are kept as their three-byte WTF-8 form, which the
// writers escape back to \udXXX.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace {

// Every open list or map costs stack frames, so this bound keeps deep input from exhausting the
// stack. 1000 nested lists are read; the 1001st fails.
constexpr int kMaxDepth = 1000;

// One cursor, p_, moves from begin_ to end_. The methods for single elements start with p_ on the
// element's first byte and leave it just behind the last; white space between elements is skipped
// by document, object and array. Errors throw, so no half-built value gets out. The text is not
// copied and must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  Value document() {
    // json.loads of bytes reads a UTF-8 byte-order mark as an encoding mark.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    skipWhitespace();
    Value v = value(0);
    skipWhitespace();
    if (p_ != end_) fail("Extra data", p_);
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what, const unsigned char* at) const {
    // Python's form: line and column count characters, the column from 1.
    std::size_t line = 1, column = 1, chars = 0;
    for (const unsigned char* q = begin_; q < at; ++q) {
      if ((*q & 0xC0) == 0x80) continue;  // continuation byte
      ++chars;
      if (*q == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw FormatError(std::string(what) + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                      " (char " + std::to_string(chars) + ")");
  }

  // Python's decoder message; positions are byte offsets.
  [[noreturn]] void failUtf8(detail::Utf8Fault fault, const unsigned char* at, std::size_t len) const {
    const auto pos = static_cast<std::size_t>(at - begin_);
    // Only a sequence of several bytes cut off by the end of the text is reported as a range;
    // every other fault names its first byte.
    if (fault == detail::Utf8Fault::UnexpectedEnd && len > 1) {
      throw FormatError("'utf-8' codec can't decode bytes in position " + std::to_string(pos) + "-" +
                        std::to_string(pos + len - 1) + ": unexpected end of data");
    }
    const char* reason = fault == detail::Utf8Fault::InvalidStart          ? "invalid start byte"
                         : fault == detail::Utf8Fault::InvalidContinuation ? "invalid continuation byte"
                                                                           : "unexpected end of data";
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", *at);
    throw FormatError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                      std::to_string(pos) + ": " + reason);
  }

  void skipWhitespace() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Moves p_ only on a full match. What follows the word is not examined: "nullx" reads as null
  // and leaves the x for the caller to refuse.
  bool literal(const char* word) noexcept {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // depth is the number of lists and maps already open around this value; it grows by one on
  // entering another.
  Value value(int depth) {
    if (p_ == end_) fail("Expecting value", p_);
    switch (*p_) {
      case '"': return Value(string());
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 'n':
        if (literal("null")) return Value();
        break;
      case 't':
        if (literal("true")) return Value(true);
        break;
      case 'f':
        if (literal("false")) return Value(false);
        break;
      case 'N':
        if (literal("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (literal("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // Tried before number, which insists on a digit after the minus sign.
        if (literal("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (*p_ >= '0' && *p_ <= '9') return number();
    }
    // Also reached by words that only begin like a literal, such as "nul".
    fail("Expecting value", p_);
  }

  static bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, as Python's scanner
  // matches it: a point or an exponent marker not followed by digits ends
  // the number before it.
  Value number() {
    const unsigned char* start = p_;
    const unsigned char* q = p_;
    if (*q == '-') ++q;
    if (q == end_ || !isDigit(*q)) fail("Expecting value", start);
    // A leading zero is the whole integer part: "012" reads as 0 and leaves "12" behind, which the
    // caller then refuses.
    if (*q == '0') {
      ++q;
    } else {
      while (q < end_ && isDigit(*q)) ++q;
    }
    bool isInteger = true;
    if (q + 1 < end_ && *q == '.' && isDigit(q[1])) {
      isInteger = false;
      q += 2;
      while (q < end_ && isDigit(*q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      // A trial position: q follows only once a digit is found, so "1e+" stays the integer 1 with
      // p_ left on the "e".
      const unsigned char* e = q + 1;
      if (e < end_ && (*e == '+' || *e == '-')) ++e;
      if (e < end_ && isDigit(*e)) {
        isInteger = false;
        q = e;
        while (q < end_ && isDigit(*q)) ++q;
      }
    }
    p_ = q;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(q);
    if (isInteger) {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      // The syntax is already checked, so only the range can fail here. 9223372036854775808 is
      // refused, not turned into a double.
      if (r.ec != std::errc()) fail("Integer out of the 64-bit range", start);
      return Value(i);
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars reports too large and too small with the same code and leaves d unset, so the
    // digits have to decide. The sign is put back afterwards, which makes -1e-400 read as -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      // Python's float() gives ±inf on overflow and ±0.0 on underflow.
      d = overflows(start, q) ? std::numeric_limits<double>::infinity() : 0.0;
      if (*start == '-') d = -d;
    } else if (r.ec != std::errc() || r.ptr != last) {
      fail("Expecting value", start);
    }
    return Value(d);
  }

  // Whether a decimal number too large or too small for a double is too large:
  // its magnitude is 10^(digits before the point + exponent) roughly, with
  // leading zeros discounted.
  static bool overflows(const unsigned char* s, const unsigned char* e) {
    if (*s == '-') ++s;
    // Ends as the count of integer digits from the first non-zero one, or as minus the zeros right
    // after the point: 123.4 gives 3, 0.001 gives -2.
    long long magnitude = 0;
    bool seenNonZero = false;
    bool afterPoint = false;
    for (; s < e && *s != 'e' && *s != 'E'; ++s) {
      if (*s == '.') {
        afterPoint = true;
        continue;
      }
      if (!seenNonZero && *s == '0') {
        if (afterPoint) --magnitude;
        continue;
      }
      if (!seenNonZero) seenNonZero = true;
      if (!afterPoint) ++magnitude;
    }
    long long exponent = 0;
    if (s < e) {
      ++s;
      bool negative = false;
      if (*s == '+' || *s == '-') negative = *s++ == '-';
      // The cap keeps an exponent with very many digits from overflowing, while its sign still
      // settles the answer.
      for (; s < e; ++s) exponent = std::min(exponent * 10 + (*s - '0'), 1000000000LL);
      if (negative) exponent = -exponent;
    }
    // Only numbers out of range get here, so a rough sum is enough: 1e400 gives 1 + 400, above
    // zero, and 1e-400 gives 1 - 400, below it.
    return seenNonZero && magnitude + exponent > 0;
  }

  // The value of four hex digits, 0 to 0xFFFF, or -1 when fewer than four bytes are left or one is
  // not a hex digit. It does not move p_.
  int hex4(const unsigned char* q) const noexcept {
    if (end_ - q < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = q[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // At the opening quote; leaves p_ after the closing one.
  std::string string() {
    // Kept so that a missing end quote is reported where the string began.
    const unsigned char* open = p_;
    ++p_;
    std::string out;
    for (;;) {
      // Plain ASCII is copied in whole runs; the loop stops at a quote, a backslash, a control
      // character or a byte from 0x80 up.
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) fail("Unterminated string starting at", open);
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", p_);
      if (c >= 0x80) {
        char32_t cp;
        std::size_t len;
        auto fault = detail::decodeUtf8(p_, end_, true, cp, len);
        if (fault != detail::Utf8Fault::None) failUtf8(fault, p_, len);
        out.append(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        continue;
      }
      // Backslash.
      if (p_ + 1 >= end_) fail("Unterminated string starting at", open);
      const unsigned char esc = p_[1];
      switch (esc) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int unit = hex4(p_ + 2);
          if (unit < 0) fail("Invalid \\uXXXX escape", p_ + 1);
          char32_t cp = static_cast<char32_t>(unit);
          // Past the backslash, the "u" and the four digits, so p_[0] below is the first byte
          // after this escape.
          p_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const int low = hex4(p_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
              p_ += 6;
            }
          }
          detail::appendUtf8(out, cp);
          // p_ is already behind the escape; the step of two after the switch is for the two-byte
          // escapes only.
          continue;
        }
        default: fail("Invalid \\escape", p_);
      }
      p_ += 2;
    }
  }

  Value object(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep", p_);
    ++p_;  // {
    Map map;
    skipWhitespace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return Value(std::move(map));
    }
    for (;;) {
      // Also refuses a comma before the closing brace, since after a comma the loop comes back
      // here and demands a key.
      if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
      std::string key = string();
      skipWhitespace();
      if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skipWhitespace();
      // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3}
      // becomes a = 3, b = 2.
      map.set(std::move(key), value(depth));
      skipWhitespace();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return Value(std::move(map));
      }
      if (p_ == end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skipWhitespace();
    }
  }

  Value array(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep", p_);
    ++p_;  // [
    List list;
    skipWhitespace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return Value(std::move(list));
    }
    for (;;) {
      // In "[1,]" the bracket after the comma arrives here and fails as a missing value.
      list.push_back(value(depth));
      skipWhitespace();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return Value(std::move(list));
      }
      if (p_ == end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skipWhitespace();
    }
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

// The result holds its own copies of all texts, so the input may be released once this returns.
Value parseJson(std::string_view text) { return Reader(text).document(); }

}  // namespace velkora
