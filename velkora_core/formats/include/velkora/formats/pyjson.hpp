// JSON reading and the three JSON writers of the system.
//
// - pyJsonDumps: character for character what Python's json.dumps writes
//   (ensure_ascii, NaN and infinities allowed) for the same options. Result
//   records, history and settings use indent 1; outbox documents the
//   single-line default; digests canonicalJson. Sorted keys compare by UTF-16
//   code units; bytes that are not UTF-8 are written as U+FFFD.
// - compactJson: standard compact JSON for worker lines and the engine C
//   interface: no blanks, UTF-8 kept, doubles always with a point or exponent.
//   NaN and infinities are written as NaN, Infinity and -Infinity (which
//   parseJson reads back); values bound for peers are cleaned of them first.
//   A lone surrogate is written as its \uXXXX escape.
// - parseJson: accepts what Python's json.loads accepts, NaN, Infinity,
//   -Infinity and numbers that overflow to infinity included; a number without
//   point or exponent is an integer. A duplicate key keeps its first position
//   and its last value. Invalid UTF-8 and malformed text raise FormatError.
//   Unlike Python, integers outside int64 and nesting deeper than 1000 levels
//   raise FormatError too. Lone surrogates (escaped, or raw as json.loads of
//   bytes accepts them) are kept in their three-byte WTF-8 form, which the
//   writers escape back as \uXXXX; a leading UTF-8 byte-order mark is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

struct PyJsonOptions {
  std::optional<int> indent;                 // blanks per level; none = single line
  std::optional<std::string> itemSeparator;  // default ", " (single line) or "," (indented)
  std::optional<std::string> keySeparator;   // default ": "
  bool sortKeys = false;
};

std::string pyJsonDumps(const Value& value, const PyJsonOptions& options = {});
// pyJsonDumps with sorted keys, "," and ":" and no indent: pure ASCII.
std::string canonicalJson(const Value& value);
std::string compactJson(const Value& value);
Value parseJson(std::string_view text);

// Python's repr of a float: shortest round-trip digits, "NaN", "Infinity".
std::string pyFloatRepr(double x);
// Python's truth test of a value.
bool truthy(const Value& value) noexcept;

}  // namespace velkora
