// Small text and time helpers of the application's labels. Texts are UTF-8
// and are cut and counted in code points, never inside a sequence.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// Counting and cutting in code points, and ASCII upper case, are the
// formats' own.
using velkora::asciiUpper;
using velkora::codePointCount;
using velkora::firstCodePoints;

// The text up to its first line break.
std::string_view firstLineOf(std::string_view text) noexcept;
// The first line; longer than `max` code points: its first max - 3 code
// points followed by "…".
std::string shortened(std::string_view text, std::size_t max = 80);

// The text without white space at its ends / at its end.
std::string trimmed(std::string_view text);
std::string trimmedRight(std::string_view text);
// A text value's text, any other value's Python str.
std::string textForm(const Value& v);

// Python's '%.*f' % (decimals, x).
std::string fixed(double x, int decimals);
// True for a finite number value.
bool isFiniteNumber(const Value& v) noexcept;
// The number of a finite number value, else none.
std::optional<double> finiteNumber(const Value& v) noexcept;
// The text of a text value, else none.
std::optional<std::string> textOf(const Value& v);

// An ISO 8601 date or date-time: "2026-03-01", "20260301", with "T" or a
// blank then "14", "14:05", "14:05:09" or "14:05:09.123456" (or the same
// without colons), then optionally "Z" or an offset "+01:00", "+0100",
// "+01". Without zone it is local time. Out-of-range fields roll over, as
// the calendar functions do. None for anything else, and for a time the
// system clock cannot hold (before 1678 or after 2261).
std::optional<std::chrono::system_clock::time_point> parseDateTime(std::string_view text);
// The local calendar fields of a time.
std::tm localParts(std::chrono::system_clock::time_point time);
// "Jan" to "Dec" for 1 to 12.
std::string_view monthAbbrev(int month) noexcept;

}  // namespace velkora::app
