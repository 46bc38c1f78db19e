// Line cuts, number texts and ISO 8601 dates.
#include "velkora/app/text.hpp"

#include <cctype>
#include <cmath>

#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/text.hpp"

namespace velkora::app {

namespace {

// Reads exactly n digits at `at`; advances it.
std::optional<int> digits(std::string_view s, std::size_t& at, std::size_t n) {
  // A failure leaves `at` where it was, which lets parseDateTime try an optional part and carry on
  // from the same place.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  at += n;
  return v;
}

// Steps over c when it comes next; otherwise `at` stays put, so calls can be chained with || to
// accept alternatives.
bool take(std::string_view s, std::size_t& at, char c) {
  if (at < s.size() && s[at] == c) {
    ++at;
    return true;
  }
  return false;
}

}  // namespace

// The result is a view into text and lasts no longer than it. CR LF is cut at the CR.
std::string_view firstLineOf(std::string_view text) noexcept {
  const std::size_t end = text.find_first_of("\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

// Counts code points, not bytes, so no UTF-8 sequence is split. Three places are given up for the
// ellipsis: with max 10, a line of twelve keeps seven and gains "…". Below 3 just the "…" is left.
std::string shortened(std::string_view text, std::size_t max) {
  const std::string_view line = firstLineOf(text);
  if (codePointCount(line) <= max) return std::string(line);
  return std::string(firstCodePoints(line, max >= 3 ? max - 3 : 0)) + "…";
}

std::string trimmed(std::string_view text) { return std::string(trimBlanks(text)); }

std::string trimmedRight(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string textForm(const Value& v) { return v.isString() ? v.asString() : pyStr(v); }

std::string fixed(double x, int decimals) { return pyFixed(x, decimals); }

// An integer needs no test; a double must be neither infinite nor NaN.
bool isFiniteNumber(const Value& v) noexcept {
  if (v.isInt()) return true;
  return v.isDouble() && std::isfinite(v.asDouble());
}

std::optional<double> finiteNumber(const Value& v) noexcept {
  if (!isFiniteNumber(v)) return std::nullopt;
  return v.asDouble();
}

std::optional<std::string> textOf(const Value& v) {
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

// Reads a date, an optional time and an optional offset from left to right, with `at` as the
// cursor. 2024-05-01T12:30:15.25+02:00 gives 10:30:15.25 UTC; without an offset the time is local.
std::optional<std::chrono::system_clock::time_point> parseDateTime(std::string_view s) {
  std::size_t at = 0;
  std::tm tm{};
  const auto year = digits(s, at, 4);
  if (!year) return std::nullopt;
  // The first dash settles the form: 2024-05-01 and 20240501 pass, 2024-0501 and 202405-01 do not.
  const bool dashes = take(s, at, '-');
  const auto month = digits(s, at, 2);
  if (!month || (dashes && !take(s, at, '-'))) return std::nullopt;
  const auto day = digits(s, at, 2);
  if (!day) return std::nullopt;
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  std::int64_t micros = 0;
  std::optional<int> offsetMinutes;  // none: local time
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') return std::nullopt;
    ++at;
    const auto hour = digits(s, at, 2);
    if (!hour) return std::nullopt;
    tm.tm_hour = *hour;
    const bool colons = take(s, at, ':');
    // Minutes and seconds may be left out, so T12 is valid, but a colon must be followed by two
    // digits: T12: gives none.
    if (auto minute = digits(s, at, 2)) {
      tm.tm_min = *minute;
      if (!colons || take(s, at, ':')) {
        if (auto second = digits(s, at, 2)) {
          tm.tm_sec = *second;
          if (take(s, at, '.') || take(s, at, ',')) {
            // The weight in microseconds of the first decimal, so .25 adds 200000 and 50000. After
            // six digits scale is 0, and further digits are read but dropped.
            std::int64_t scale = 100000;
            std::size_t n = 0;
            while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
              if (scale > 0) micros += (s[at] - '0') * scale;
              scale /= 10;
              ++at;
              ++n;
            }
            if (n == 0) return std::nullopt;
          }
        } else if (colons) {
          return std::nullopt;
        }
      }
    } else if (colons) {
      return std::nullopt;
    }
    if (take(s, at, 'Z') || take(s, at, 'z')) {
      offsetMinutes = 0;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
      const int sign = s[at] == '-' ? -1 : 1;
      ++at;
      const auto oh = digits(s, at, 2);
      if (!oh) return std::nullopt;
      int om = 0;
      const bool colon = take(s, at, ':');
      if (auto m = digits(s, at, 2)) {
        om = *m;
      } else if (colon) {
        return std::nullopt;
      }
      // The sign covers the minutes too: -03:30 is -(3 * 60 + 30) = -210.
      offsetMinutes = sign * (*oh * 60 + om);
    }
  }
  // Anything left over makes the whole text invalid.
  if (at != s.size()) return std::nullopt;
  std::time_t seconds;
  if (offsetMinutes) {
    // timegm reads the fields as UTC, so the offset is taken off: 12:00+02:00 loses 7200 seconds
    // and becomes 10:00.
    seconds = ::timegm(&tm) - static_cast<std::time_t>(*offsetMinutes) * 60;
  } else {
    // Lets mktime find out whether summer time applies; the 0 from the initialiser would declare
    // standard time.
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  }
  // Four-digit years reach far past what the clock's nanoseconds hold
  // (about 1678 to 2261); such a time is no time this application can use.
  using std::chrono::system_clock;
  // One second inside each end of the range, which leaves room for the fraction added at the end.
  // The test has to precede from_time_t, whose conversion would overflow.
  constexpr std::int64_t kFirst =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count() + 1;
  constexpr std::int64_t kLast =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  if (seconds < kFirst || seconds > kLast) return std::nullopt;
  return system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

// localtime_r fills the caller's own tm instead of the static one that localtime shares between
// threads.
std::tm localParts(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string_view monthAbbrev(int month) noexcept {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1 here, so a tm_mon needs 1 added; out of range gives an empty text.
  if (month < 1 || month > 12) return "";
  return kMonths[month - 1];
}

}  // namespace velkora::app
