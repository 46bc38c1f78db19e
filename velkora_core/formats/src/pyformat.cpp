/*
 * Formats numbers and text the way Python does, using exact integers instead of floating-point
 * rounding. A double is split into mantissa and binary exponent, scaled by a power of ten inside a
 * BigInt and rounded half to even there; the digit string then gets its sign, point, commas or
 * exponent. BigInt holds a sign and 32-bit limbs, lowest first, with no high zero limbs and no
 * negative zero. Its comparisons and bit lengths rely on that form, so code that may shorten a
 * value has to trim or clear it. The Value printers and text helpers keep no state between calls.
 */
#include "velkora/formats/pyformat.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

// ---- BigInt ----

BigInt::BigInt(std::int64_t v) {
  negative_ = v < 0;
  // Two's-complement magnitude without overflow for INT64_MIN.
  std::uint64_t m = negative_ ? ~static_cast<std::uint64_t>(v) + 1u : static_cast<std::uint64_t>(v);
  *this = fromUnsigned(m);
  // The assignment above replaced the whole object, sign included, so the sign has to be set
  // again.
  negative_ = v < 0;
}

// Splits v into limbs, lowest first. Zero gets no limbs at all, which is the form bitLength and
// trim treat as zero; 2^32 becomes {0, 1}.
BigInt BigInt::fromUnsigned(std::uint64_t v) {
  BigInt r;
  while (v != 0) {
    r.limbs_.push_back(static_cast<std::uint32_t>(v));
    v >>= 32;
  }
  return r;
}

BigInt BigInt::pow2(unsigned k) {
  BigInt r = fromUnsigned(1);
  r.shiftLeft(k);
  return r;
}

BigInt BigInt::pow10(unsigned k) {
  BigInt r = fromUnsigned(1);
  r.mulPow10(k);
  return r;
}

void BigInt::trim() noexcept {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  // Clearing the sign gives zero a single form. Without this, dividing -3 by 10 in divSmall would
  // leave a negative zero.
  if (limbs_.empty()) negative_ = false;
}

std::size_t BigInt::bitLength() const noexcept {
  if (limbs_.empty()) return 0;
  // Only the top limb can be partly filled, and in a trimmed number it is non-zero: {0, 1} gives
  // 32 + 1 = 33 bits.
  return (limbs_.size() - 1) * 32 + static_cast<std::size_t>(std::bit_width(limbs_.back()));
}

BigInt& BigInt::negate() noexcept {
  // Zero is left alone so that no negative zero arises; operator- relies on this when b is zero.
  if (!isZero()) negative_ = !negative_;
  return *this;
}

BigInt& BigInt::shiftLeft(unsigned k) {
  if (isZero() || k == 0) return *this;
  const unsigned words = k / 32, bits = k % 32;
  // With bits == 0 the shift by 32 - bits would be a shift by the full limb width, which is
  // undefined, so whole-word shifts skip this pass.
  if (bits != 0) {
    std::uint32_t carry = 0;
    for (auto& limb : limbs_) {
      std::uint32_t next = limb >> (32 - bits);
      limb = (limb << bits) | carry;
      carry = next;
    }
    if (carry != 0) limbs_.push_back(carry);
  }
  // Whole words go in at the low end last, so the carry pass runs over the original limbs only.
  // Shifting {1} by 33 gives {2} first, then {0, 2}.
  limbs_.insert(limbs_.begin(), words, 0u);
  return *this;
}

// Shifts the magnitude toward zero and answers whether a 1 bit fell off the low end. roundScaled
// needs that answer to tell an exact tie from a value above it. 13 shifted by 2 leaves 3 and
// returns true.
bool BigInt::shiftRight(unsigned k) {
  if (isZero() || k == 0) return false;
  const std::size_t words = k / 32;
  const unsigned bits = k % 32;
  bool dropped = false;
  if (words >= limbs_.size()) {
    limbs_.clear();
    negative_ = false;
    return true;  // the magnitude was non-zero
  }
  for (std::size_t i = 0; i < words; ++i) dropped |= limbs_[i] != 0;
  limbs_.erase(limbs_.begin(), limbs_.begin() + static_cast<std::ptrdiff_t>(words));
  if (bits != 0) {
    // words is smaller than the limb count here, so at least one limb is left after the erase and
    // limbs_[0] exists.
    dropped |= (limbs_[0] & ((1u << bits) - 1u)) != 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      // Going upward reads each higher limb before it is itself shifted.
      std::uint32_t hi = i + 1 < limbs_.size() ? limbs_[i + 1] : 0u;
      limbs_[i] = (limbs_[i] >> bits) | (hi << (32 - bits));
    }
  }
  trim();
  return dropped;
}

BigInt& BigInt::mulSmall(std::uint32_t factor) {
  if (factor == 0) {
    limbs_.clear();
    negative_ = false;
    return *this;
  }
  std::uint64_t carry = 0;
  for (auto& limb : limbs_) {
    // This cannot overflow: (2^32 - 1)^2 plus a carry below 2^32 stays under 2^64.
    std::uint64_t t = static_cast<std::uint64_t>(limb) * factor + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  return *this;
}

BigInt& BigInt::mulPow10(unsigned k) {
  // 10^9 is the largest power of ten that fits a limb. For k = 20 this multiplies by 10^9 twice
  // and leaves k = 2, a factor of 100.
  while (k >= 9) {
    mulSmall(1000000000u);
    k -= 9;
  }
  static constexpr std::uint32_t kSmall[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (k != 0) mulSmall(kSmall[k]);
  return *this;
}

// Divides the magnitude in place, top limb first, and returns the remainder. The sign plays no
// part and stays as it was unless the quotient is zero. Since rem is below divisor at every step,
// each partial quotient fits in 32 bits: 2^32 by 10 leaves 429496729 and returns 6.
std::uint32_t BigInt::divSmall(std::uint32_t divisor) {
  if (divisor == 0) throw RangeError("division by zero");
  std::uint64_t rem = 0;
  for (std::size_t i = limbs_.size(); i-- > 0;) {
    std::uint64_t cur = (rem << 32) | limbs_[i];
    limbs_[i] = static_cast<std::uint32_t>(cur / divisor);
    rem = cur % divisor;
  }
  trim();
  return static_cast<std::uint32_t>(rem);
}

// Both numbers must be trimmed, because the limb count decides first and a high zero limb would
// make a small number look large.
int BigInt::compareMagnitude(const BigInt& a, const BigInt& b) noexcept {
  if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
  for (std::size_t i = a.limbs_.size(); i-- > 0;) {
    if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
  }
  return 0;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept {
  if (a.sign() != b.sign()) return a.sign() <=> b.sign();
  int c = BigInt::compareMagnitude(a, b);
  // Between two negatives the larger magnitude is the smaller value, as in -7 < -3.
  if (a.negative_) c = -c;
  return c <=> 0;
}

namespace {

using Limbs = std::vector<std::uint32_t>;

// Adds b to a in place. The loop runs over the longer length, so a carry out of b's top limb can
// still travel through the rest of a.
void addMagnitude(Limbs& a, const Limbs& b) {
  if (a.size() < b.size()) a.resize(b.size(), 0u);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t t = static_cast<std::uint64_t>(a[i]) + (i < b.size() ? b[i] : 0u) + carry;
    a[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) a.push_back(static_cast<std::uint32_t>(carry));
}

// a -= b, requires |a| >= |b|.
void subMagnitude(Limbs& a, const Limbs& b) {
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t t = static_cast<std::int64_t>(a[i]) - (i < b.size() ? b[i] : 0u) - borrow;
    borrow = t < 0 ? 1 : 0;
    // A negative t gets 2^32 added back and the next limb pays for it: 0 - 1 stores 0xFFFFFFFF
    // with borrow 1.
    a[i] = static_cast<std::uint32_t>(t + (borrow << 32));
  }
}

}  // namespace

// Equal signs add the magnitudes and keep the sign. Opposite signs take the smaller magnitude from
// the larger, whose sign the result keeps: 5 + (-8) computes 8 - 5 and gives -3. This order also
// meets subMagnitude's precondition.
BigInt operator+(const BigInt& a, const BigInt& b) {
  if (a.negative_ == b.negative_) {
    BigInt r = a;
    addMagnitude(r.limbs_, b.limbs_);
    return r;
  }
  int c = BigInt::compareMagnitude(a, b);
  if (c == 0) return BigInt();
  BigInt r = c > 0 ? a : b;
  subMagnitude(r.limbs_, c > 0 ? b.limbs_ : a.limbs_);
  // The high limbs may have cancelled out, as in 2^32 - 1, which leaves {0xFFFFFFFF, 0} before the
  // trim.
  r.trim();
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  BigInt nb = b;
  nb.negate();
  return a + nb;
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.isZero() || b.isZero()) return r;
  r.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0u);
  for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
      // The largest case just fits: (2^32 - 1)^2 + 2 × (2^32 - 1) = 2^64 - 1.
      std::uint64_t t = static_cast<std::uint64_t>(a.limbs_[i]) * b.limbs_[j] + r.limbs_[i + j] + carry;
      r.limbs_[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    // Earlier rows reached only one limb below this one, so it still holds zero and can be
    // assigned rather than added to.
    r.limbs_[i + b.limbs_.size()] = static_cast<std::uint32_t>(carry);
  }
  r.negative_ = a.negative_ != b.negative_;
  r.trim();
  return r;
}

// Truncating division: the quotient rounds toward zero and the remainder takes the sign of a, so
// -7 by 2 gives -3 and -1. Both results are built in locals and moved out at the end, so an output
// may be the same object as a or b, but the two outputs must be distinct. A zero divisor throws
// before either output changes.
void BigInt::divMod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder) {
  if (b.isZero()) throw RangeError("division by zero");
  const bool qNeg = a.negative_ != b.negative_;
  const bool rNeg = a.negative_;
  BigInt q, r;
  if (b.limbs_.size() == 1) {
    q = a;
    q.negative_ = false;
    r = fromUnsigned(q.divSmall(b.limbs_[0]));
  } else if (compareMagnitude(a, b) >= 0) {
    // Shift-subtract long division on magnitudes; the operands here are a few
    // thousand bits at most.
    BigInt d = b;
    d.negative_ = false;
    r = a;
    r.negative_ = false;
    const std::size_t shift = r.bitLength() - d.bitLength();
    // Lines up the top bits of d and r. From here on, before step i, d is |b| × 2^i and r is below
    // 2d, so one subtraction per step is enough and the quotient bit is 0 or 1. After step 0, r is
    // below |b| and is the remainder.
    d.shiftLeft(static_cast<unsigned>(shift));
    q.limbs_.assign(shift / 32 + 1, 0u);
    for (std::size_t i = shift + 1; i-- > 0;) {
      if (compareMagnitude(r, d) >= 0) {
        subMagnitude(r.limbs_, d.limbs_);
        r.trim();
        q.limbs_[i / 32] |= 1u << (i % 32);
      }
      d.shiftRight(1);
    }
    q.trim();
  } else {
    // |a| is smaller than |b|, so the quotient stays zero and a itself is the remainder.
    r = a;
    r.negative_ = false;
  }
  if (!q.isZero()) q.negative_ = qNeg;
  if (!r.isZero()) r.negative_ = rNeg;
  quotient = std::move(q);
  remainder = std::move(r);
}

std::string BigInt::toString() const {
  if (isZero()) return "0";
  BigInt t = *this;
  std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
  while (!t.isZero()) chunks.push_back(t.divSmall(1000000000u));
  std::string s = negative_ ? "-" : "";
  // The top chunk is printed without padding, and the lower ones are filled up to nine digits
  // below. 5000000042 splits into 5 and 42, giving "5" and then "000000042".
  s += std::to_string(chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    s.append(9 - part.size(), '0');
    s += part;
  }
  return s;
}

// ---- exact decimal arithmetic ----

namespace {

struct Decomposed {
  std::uint64_t mantissa;  // |x| = mantissa × 2^exponent
  int exponent;
  bool negative;
};

// Expects a finite x: infinities and NaN would be read as if their bits were an ordinary number.
Decomposed decompose(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // Zero and subnormals have no implicit leading bit and use the exponent -1074. Other values get
  // the bit added below: 1.0 has biased exponent 1023, so it becomes 2^52 × 2^-52.
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  return {mantissa, exponent, (bits >> 63) != 0};
}

// 5^k for k <= 13 (the largest power of five in 32 bits).
std::uint32_t pow5(unsigned k) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) r *= 5;
  return r;
}

// round(|x| × 10^d), ties to even, for finite x.
BigInt roundScaled(double x, int d) {
  // |x| < 10^309, so beyond 10^-400 everything rounds to 0; and x × 10^1100
  // is already an integer (x has at most 1074 binary places).
  if (d < -400) return BigInt();
  if (d > 1100) {
    BigInt r = roundScaled(x, 1100);
    r.mulPow10(static_cast<unsigned>(d - 1100));
    return r;
  }
  const Decomposed p = decompose(x);
  BigInt a = BigInt::fromUnsigned(p.mantissa);
  if (a.isZero()) return a;
  // |x| × 10^d = mantissa × 5^d × 2^(exponent + d).
  const int twos = p.exponent + d;
  unsigned fives = 0;  // divisor 5^fives
  if (d > 0) {
    for (int i = d; i > 0; i -= 13) a.mulSmall(pow5(static_cast<unsigned>(std::min(i, 13))));
  } else {
    fives = static_cast<unsigned>(-d);
  }
  if (twos >= 0) a.shiftLeft(static_cast<unsigned>(twos));
  const unsigned shift = twos < 0 ? static_cast<unsigned>(-twos) : 0u;
  if (shift == 0 && fives == 0) return a;
  // q2 = floor(2·a / (2^shift · 5^fives)) with sticky = remainder non-zero:
  // its low bit is the half digit, sticky tells a tie from above half.
  a.shiftLeft(1);
  bool sticky = a.shiftRight(shift);
  // Flooring in several steps gives the same quotient as one division by the whole product, and
  // sticky gathers each lost remainder.
  while (fives > 0) {
    const unsigned step = std::min(fives, 13u);
    sticky |= a.divSmall(pow5(step)) != 0;
    fives -= step;
  }
  // For x = 2.5 and d = 0, a is 5 here: the half bit is set, the quotient is 2 and sticky is
  // false, so the tie stays at the even 2. For 3.5, a is 7 and the quotient 3 is odd, so it goes
  // up to 4.
  const bool half = a.isOdd();
  a.shiftRight(1);
  if (half && (sticky || a.isOdd())) a = a + BigInt(1);
  return a;
}

// Compares |x| with 10^e exactly: -1, 0 or 1.
int compareWithPow10(double x, int e) {
  // Negative powers on one side are multiplied onto the other, so only integers are compared. For
  // x = 0.5 and e = -1 this compares 2^52 × 10 with 2^53 and answers 1.
  const Decomposed p = decompose(x);
  BigInt lhs = BigInt::fromUnsigned(p.mantissa);
  BigInt rhs = BigInt::fromUnsigned(1);
  if (p.exponent >= 0) lhs.shiftLeft(static_cast<unsigned>(p.exponent));
  else rhs.shiftLeft(static_cast<unsigned>(-p.exponent));
  if (e >= 0) rhs.mulPow10(static_cast<unsigned>(e));
  else lhs.mulPow10(static_cast<unsigned>(-e));
  auto c = lhs <=> rhs;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The e with 10^e <= |x| < 10^(e+1), for finite non-zero x.
int floorLog10(double x) {
  // The logarithm is only a first guess, since rounding can put it on the wrong side of a power of
  // ten. The exact comparisons below settle it in either direction.
  int e = static_cast<int>(std::floor(std::log10(std::fabs(x))));
  while (compareWithPow10(x, e) < 0) --e;
  while (compareWithPow10(x, e + 1) >= 0) ++e;
  return e;
}

}  // namespace

ExactRational exactRational(double x) {
  if (!std::isfinite(x)) throw ArgumentError("cannot convert " + pyFloatRepr(x) + " to an exact rational");
  Decomposed p = decompose(x);
  // Lowest terms, as float.as_integer_ratio gives them.
  if (p.mantissa == 0) p.exponent = 0;
  // The denominator is a power of two, so removing common twos is all the reduction needed. 0.75
  // starts as 3 × 2^51 × 2^-53 and ends as 3 × 2^-2, that is 3/4.
  while (p.mantissa != 0 && (p.mantissa & 1u) == 0 && p.exponent < 0) {
    p.mantissa >>= 1;
    ++p.exponent;
  }
  ExactRational r{BigInt::fromUnsigned(p.mantissa), BigInt::fromUnsigned(1)};
  if (p.exponent >= 0) r.numerator.shiftLeft(static_cast<unsigned>(p.exponent));
  else r.denominator.shiftLeft(static_cast<unsigned>(-p.exponent));
  // Negative zero comes out as plain 0/1, since negate leaves zero unchanged.
  if (p.negative) r.numerator.negate();
  return r;
}

// Writes |x| with one digit before the point and n after it; x must be finite and non-zero, and
// the caller adds the sign. Scaling by 10^(n - e) leaves n + 1 integer digits: 1234.5 with n = 2
// has e = 3, is scaled to 123.45 and becomes "1.23" with exponent 3.
SciMantissa sciMantissa(int n, double x) {
  if (n < 0) n = 0;
  int e = floorLog10(x);
  // n - e without int overflow (e lies in [-324, 308]).
  const int scale = n > INT_MAX - 400 ? INT_MAX : n - e;
  std::string digits = roundScaled(x, scale).toString();
  // 9.996 with n = 2 rounds to 1000, four digits instead of three, so it becomes "100" and the
  // exponent rises to 1.
  if (digits.size() > static_cast<std::size_t>(n) + 1) {  // carried over to 10
    ++e;
    digits.assign(1, '1');
    digits.append(static_cast<std::size_t>(n), '0');
  }
  SciMantissa out;
  out.exponent = e;
  out.mantissa = digits.substr(0, 1);
  if (n > 0) {
    out.mantissa += '.';
    out.mantissa.append(digits, 1, std::string::npos);
  }
  return out;
}

// The exponent is taken after rounding to p significant digits: 99.96 with p = 3 rounds to 100 and
// answers 2, not 1.
int decimalExponent(int p, double x) { return sciMantissa(p - 1, x).exponent; }

std::string roundedDecimal(int d, double x) {
  std::string s = roundScaled(x, d).toString();
  // The result has no point, so it is padded to at least d + 1 digits. pyFixed can then cut off
  // the last d and still have an integer digit: 0.05 with d = 2 turns "5" into "005".
  if (d >= 0 && s.size() < static_cast<std::size_t>(d) + 1) s.insert(0, static_cast<std::size_t>(d) + 1 - s.size(), '0');
  return s;
}

// Commas are placed by the number of characters left, so the input must be bare digits; a sign
// would count as one. 1234567 gets a comma with six and with three digits to go.
std::string groupDigits(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// ---- formatters ----

std::string pyFixed(double x, int d, bool group) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (d < 0) d = 0;
  std::string digits = roundedDecimal(d, x);
  const std::size_t intLen = digits.size() - static_cast<std::size_t>(d);
  std::string intPart = digits.substr(0, intLen);
  // signbit, unlike x < 0, also keeps the minus of -0.0. A small negative that rounds away keeps
  // it too: -0.001 with two decimals gives "-0.00".
  std::string out = std::signbit(x) ? "-" : "";
  out += group ? groupDigits(intPart) : intPart;
  if (d > 0) {
    out += '.';
    out.append(digits, intLen, std::string::npos);
  }
  return out;
}

namespace {

// Removes a trailing run of zeros after a point, then a bare point.
void stripZeros(std::string& s) {
  // Without a point the zeros are part of the number, so "100" must stay whole.
  if (s.find('.') == std::string::npos) return;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
}

}  // namespace

std::string pyG(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  const double ax = std::fabs(x);
  SciMantissa sm = sciMantissa(5, ax);
  const int e = sm.exponent;
  // The exponent comes from the value already rounded to six significant digits, so 999999.5 has e
  // = 6 here and prints as "1e+06".
  if (e >= -4 && e <= 5) {
    // 5 - e decimals keep six significant digits: 0.001234567 has e = -3 and gets eight decimals,
    // "0.00123457".
    std::string s = pyFixed(x, 5 - e);
    stripZeros(s);
    return s;
  }
  stripZeros(sm.mantissa);
  std::string out = std::signbit(x) ? "-" : "";
  out += sm.mantissa;
  out += e < 0 ? "e-" : "e+";
  const int ae = e < 0 ? -e : e;
  if (ae < 10) out += '0';
  out += std::to_string(ae);
  return out;
}

// The product is rounded to a double before pyFixed formats it exactly. NaN and infinities get the
// percent sign as well.
std::string pyPercent(double x, int d) { return pyFixed(x * 100.0, d) + "%"; }

std::string pyReprText(std::string_view text) {
  const bool hasSingle = text.find('\'') != std::string_view::npos;
  const bool hasDouble = text.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they avoid escaping. If both kinds occur, single quotes
  // surround the text and the inner single quotes are escaped.
  const char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes of multi-byte UTF-8 sequences are all >= 0x80 and stay as they are,
  // so walking bytes is walking code points here.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// A string at the top level comes back unquoted, while items and keys inside containers are
// quoted, because they go through pyRepr or pyReprText. The string ab gives ab, but a list holding
// it gives ['ab']. Nested containers recurse through pyRepr and back into this function.
std::string pyStr(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "None";
    case Value::Kind::Bool: return value.asBool() ? "True" : "False";
    case Value::Kind::Int: return std::to_string(value.asInt());
    case Value::Kind::Double: {
      const double x = value.asDouble();
      // Handled before pyFloatRepr, which spells these values NaN and Infinity.
      if (std::isnan(x)) return "nan";
      if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
      return pyFloatRepr(x);
    }
    case Value::Kind::String: return value.asString();
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : value.asList()) {
        if (!first) out += ", ";
        first = false;
        out += pyRepr(item);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.asMap()) {
        if (!first) out += ", ";
        first = false;
        out += pyReprText(key);
        out += ": ";
        out += pyRepr(item);
      }
      return out + "}";
    }
  }
  return {};
}

std::string pyRepr(const Value& value) {
  return value.isString() ? pyReprText(value.asString()) : pyStr(value);
}

// Each input character is replaced once, so the ampersands added here are not escaped again.
// Calling it on its own output would turn "&lt;" into "&amp;lt;".
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- texts as code points ----

namespace {

// The length in bytes of the code point at p (p < end); an invalid byte is
// one code point of length 1.
std::size_t codePointLength(const unsigned char* p, const unsigned char* end) {
  char32_t cp;
  std::size_t len;
  // Stepping one byte on a fault keeps the loops in codePointCount and firstCodePoints moving
  // through malformed text.
  if (detail::decodeUtf8(p, end, true, cp, len) != detail::Utf8Fault::None) return 1;
  return len;
}

// The UTF-16 code units of the code point at p, written to units; answers
// their count (1 or 2) and advances p. An invalid byte reads as itself.
int utf16Units(const unsigned char*& p, const unsigned char* end, char16_t units[2]) {
  char32_t cp;
  std::size_t len;
  if (detail::decodeUtf8(p, end, true, cp, len) != detail::Utf8Fault::None) {
    cp = *p;
    len = 1;
  }
  p += len;
  if (cp < 0x10000) {
    units[0] = static_cast<char16_t>(cp);
    return 1;
  }
  // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper and lower ten
  // bits give 0xD83D and 0xDE00.
  cp -= 0x10000;
  units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

}  // namespace

std::size_t codePointCount(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t n = 0;
  for (; p < end; ++n) p += codePointLength(p, end);
  return n;
}

// Cuts on code point boundaries, so a valid multi-byte sequence is not split. If n exceeds the
// count, the whole text comes back.
std::string firstCodePoints(std::string_view text, std::size_t n) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const unsigned char* p = begin;
  for (std::size_t i = 0; i < n && p < end; ++i) p += codePointLength(p, end);
  return std::string(text.substr(0, static_cast<std::size_t>(p - begin)));
}

// Bytes outside a to z pass through unchanged, so multi-byte UTF-8 sequences and the length are
// preserved.
std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Orders texts by UTF-16 code units, which can differ from byte order: U+1F600 starts with 0xD83D
// and sorts before U+FFFD, although its UTF-8 bytes compare greater.
bool utf16Less(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* ea = pa + a.size();
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  const auto* eb = pb + b.size();
  char16_t ua[2], ub[2];
  int na = 0, nb = 0, ia = 0, ib = 0;
  for (;;) {
    // Each side is refilled only once its units are used up, since one side may hold a pair while
    // the other holds a single unit.
    if (ia == na) {
      if (pa == ea) break;
      na = utf16Units(pa, ea, ua);
      ia = 0;
    }
    if (ib == nb) {
      if (pb == eb) return false;  // b is a prefix of a, or equal
      nb = utf16Units(pb, eb, ub);
      ib = 0;
    }
    if (ua[ia] != ub[ib]) return ua[ia] < ub[ib];
    ++ia;
    ++ib;
  }
  // Reached only when a has run out with everything equal so far, so a is less exactly when b
  // still has a unit waiting or bytes undecoded.
  return ib < nb || pb != eb;
}

}  // namespace velkora
