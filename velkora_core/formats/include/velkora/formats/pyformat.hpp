// Python-compatible number text and the exact decimal arithmetic behind it.
//
// Every formatter here prints what Python's str, repr, '%.*f', format(x,
// ',.Nf'), '%g' and percent formatting print. Rounding is done on the exact
// binary value of the double, ties to the even digit, never on a decimal
// approximation. All functions are pure and thread-safe; the formatters
// never fail, NaN and infinities included.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/formats/value.hpp"

namespace velkora {

// Signed arbitrary-precision integer, sized for the exact value of a double
// times a power of ten (a few thousand bits at most in practice). Plain value
// type; magnitude kept as little-endian 32-bit limbs without leading zeros.
class BigInt {
 public:
  BigInt() = default;  // zero
  BigInt(std::int64_t v);  // implicit: integers convert naturally
  static BigInt fromUnsigned(std::uint64_t v);
  static BigInt pow2(unsigned k);
  static BigInt pow10(unsigned k);

  bool isZero() const noexcept { return limbs_.empty(); }
  bool isNegative() const noexcept { return negative_; }
  int sign() const noexcept { return isZero() ? 0 : (negative_ ? -1 : 1); }
  // Number of bits of the magnitude (0 for zero).
  std::size_t bitLength() const noexcept;

  BigInt& negate() noexcept;
  // Multiply by 2^k, by 10^k, by a small factor. Exact.
  BigInt& shiftLeft(unsigned k);
  BigInt& mulPow10(unsigned k);
  BigInt& mulSmall(std::uint32_t factor);
  // Divides the magnitude by a non-zero small divisor (truncating toward
  // zero) and returns the magnitude's remainder.
  std::uint32_t divSmall(std::uint32_t divisor);
  // Divides the magnitude by 2^k, truncating; true when a dropped bit was set.
  bool shiftRight(unsigned k);
  bool isOdd() const noexcept { return !limbs_.empty() && (limbs_[0] & 1u) != 0; }

  // Truncating division, as C++ does for built-in integers: q = trunc(a/b),
  // r = a - q*b (r has a's sign). Throws RangeError when b is zero.
  static void divMod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder);

  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  friend bool operator==(const BigInt& a, const BigInt& b) noexcept = default;
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept;

  // Decimal digits with a leading "-" when negative ("0" for zero).
  std::string toString() const;

 private:
  static int compareMagnitude(const BigInt& a, const BigInt& b) noexcept;
  void trim() noexcept;

  std::vector<std::uint32_t> limbs_;
  bool negative_ = false;
};

// The exact value of a finite double in lowest terms (as Python's
// float.as_integer_ratio gives it): numerator / denominator, the denominator
// a positive power of two (1 when the value is an integer; 0 is 0/1).
struct ExactRational {
  BigInt numerator;
  BigInt denominator;
};
// x must be finite; NaN and infinities throw ArgumentError.
ExactRational exactRational(double x);

// The scientific mantissa of a positive finite x rounded half to even to n
// digits after the point ("d.ddd", no point when n is 0) and its decimal
// exponent, after any carry (9.9999996 to five places is "1.00000", e + 1).
struct SciMantissa {
  std::string mantissa;
  int exponent = 0;
};
SciMantissa sciMantissa(int n, double x);
// The decimal exponent of a positive finite x after rounding it to p >= 1
// significant digits.
int decimalExponent(int p, double x);
// |x| × 10^d rounded half to even to an integer, in decimal, padded on the
// left with zeros to at least d + 1 digits. x must be finite. d may be
// negative (then the result is round(|x| / 10^-d), no padding), which is
// what Python's round(x, d) needs: its result is the double nearest to
// roundedDecimal(d, x) × 10^-d with x's sign (for example through
// std::from_chars of the digits followed by "e" and -d).
std::string roundedDecimal(int d, double x);
// Inserts "," before every digit whose distance from the end is a positive
// multiple of three: "1234567" becomes "1,234,567".
std::string groupDigits(std::string_view digits);

// Python's '%.*f' % (d, x); with group, format(x, ',.{d}f'). d >= 0.
std::string pyFixed(double x, int d, bool group = false);
// Python's '%g' % x.
std::string pyG(double x);
// pyFixed(x * 100, d) followed by "%".
std::string pyPercent(double x, int d);

// Python's str and repr of a value. Texts are UTF-8; unlike Python, repr
// escapes no character above 0x7F.
std::string pyStr(const Value& value);
std::string pyRepr(const Value& value);
// pyRepr of a text.
std::string pyReprText(std::string_view text);

// Replaces & < > " ' by their HTML entities, the ampersand first.
std::string htmlEscape(std::string_view text);

// Texts as Python's str sees them: sequences of code points. A byte that
// does not start a valid UTF-8 sequence counts as one code point of its own,
// so nothing here cuts inside a sequence or fails.
// len(text).
std::size_t codePointCount(std::string_view text);
// text[:n]: the first n code points, whole sequences only.
std::string firstCodePoints(std::string_view text, std::size_t n);
// text.upper() and text.lower() for ASCII letters; every other code point is
// kept.
std::string asciiUpper(std::string_view text);
std::string asciiLower(std::string_view text);
// a < b comparing UTF-16 code units one by one (a code point above U+FFFF
// as its surrogate pair), a proper prefix first.
bool utf16Less(std::string_view a, std::string_view b);

}  // namespace velkora
