// The implementer's kit for the documents a host passes in (variant and
// options JSON), for engines built on velkora_core's formats. Header-only,
// so the kit's library itself needs nothing beyond the C library.
#pragma once

#include <exception>

#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::engine_kit {

// The object the text holds, or the empty map for NULL, malformed or
// non-object text.
inline Map parseObject(const char* text) {
  if (text == nullptr) return {};
  try {
    Value v = parseJson(text);
    if (v.isMap()) return v.asMap();
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace velkora::engine_kit
