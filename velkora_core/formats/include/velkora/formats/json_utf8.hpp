// UTF-8 decoding: one decoder for the JSON reader and writers, the .npy
// header check, the worker's output stream and the engine texts. Not part of
// the stable interface (namespace detail).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkora::detail {

enum class Utf8Fault { None, InvalidStart, InvalidContinuation, UnexpectedEnd };

// Decodes the sequence at p (p < end) into cp and its length in bytes. With
// allowSurrogates, the three-byte forms of U+D800..U+DFFF (how the reader
// stores lone surrogate escapes) decode as those code points; otherwise they
// are invalid, as in strict UTF-8. On a fault, len is the maximal invalid
// prefix (at least 1 byte) and cp is unspecified.
inline Utf8Fault decodeUtf8(const unsigned char* p, const unsigned char* end, bool allowSurrogates, char32_t& cp,
                            std::size_t& len) noexcept {
  const unsigned c = p[0];
  if (c < 0x80) {
    cp = c;
    len = 1;
    return Utf8Fault::None;
  }
  std::size_t n;
  char32_t v;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED && !allowSurrogates) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return Utf8Fault::InvalidStart;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    if (p + i >= end) {
      len = i;
      return Utf8Fault::UnexpectedEnd;
    }
    const unsigned b = p[i];
    if (b < lo || b > hi) {
      len = i;
      return Utf8Fault::InvalidContinuation;
    }
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (b & 0x3F);
  }
  cp = v;
  len = n + 1;
  return Utf8Fault::None;
}

// The offset of the first byte that breaks strict UTF-8 (overlong forms,
// surrogates, code points beyond U+10FFFF and a cut-off sequence included),
// or none when the whole text is valid.
inline std::optional<std::size_t> invalidUtf8At(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  for (const unsigned char* p = begin; p < end;) {
    char32_t cp;
    std::size_t len;
    if (decodeUtf8(p, end, false, cp, len) != Utf8Fault::None) return static_cast<std::size_t>(p - begin);
    p += len;
  }
  return std::nullopt;
}

// Appends the UTF-8 (for U+D800..U+DFFF: the WTF-8) bytes of cp.
template <class String>
inline void appendUtf8(String& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace velkora::detail
