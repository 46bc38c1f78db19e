// JSON reading and the three JSON writers of the system.
//
// - pyJsonDumps: character for character what Python's json.dumps writes
//   (ensure_ascii, NaN and infinities allowed) for the same options. Result
//   records, history and settings use indent 1; outbox documents the
//   single-line default; digests canonicalJson.
// - compactJson: standard compact JSON for worker lines and the engine C
//   interface: no blanks, UTF-8 kept, doubles always with a point or exponent.
// - parseJson: accepts what Python's json.loads accepts, NaN, Infinity,
//   -Infinity and numbers that overflow to infinity included; a number without
//   point or exponent is an integer. A duplicate key keeps its first position
//   and its last value. Invalid UTF-8 and malformed text raise FormatError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velkora/value.hpp"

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
