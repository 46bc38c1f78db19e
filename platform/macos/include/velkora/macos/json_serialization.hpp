// JSON serialisation with sorted keys: compact, every object's keys in
// ascending byte order, "/" escaped as "\/", the controls without a short
// escape as \u00XX, other text bytes as they are. Integral doubles below
// 1e15 in magnitude print without a fraction; how other doubles, negative
// zero and text that is not UTF-8 are spelled is the writer's choice, so a
// document keeps the bytes its readers were given before.
//
// Thread-safe; no state.
#pragma once

#include <optional>
#include <string>

#include "velkora/formats/value.hpp"

namespace velkora::macos {

enum class JSONNumberSpelling {
  // Negative zero as "-0"; other non-integral doubles in their shortest
  // round-trip form (std::to_chars: "1e-04", "1e+15").
  ShortestRoundTrip,
  // Negative zero as "0"; other non-integral doubles as Python's repr
  // ("0.0001", "1000000000000000.0").
  PythonRepr,
};

struct JSONWritingOptions {
  JSONNumberSpelling numbers = JSONNumberSpelling::ShortestRoundTrip;
  // Each byte that breaks UTF-8 becomes U+FFFD; otherwise bytes are copied.
  bool replaceInvalidUTF8 = false;
};

// None when the value cannot be serialised (a NaN or an infinite number).
std::optional<std::string> jsonSerialize(const Value& value, const JSONWritingOptions& options = {});

}  // namespace velkora::macos
