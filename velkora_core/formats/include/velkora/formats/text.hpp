// Small text helpers shared across topics. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkora {

// The text without ASCII blanks (space, tab, line feed, carriage return,
// form feed, vertical tab) at either end.
inline std::string_view trimBlanks(std::string_view s) noexcept {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The bytes as lower-case hexadecimal, two digits each.
inline std::string hexLower(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace velkora
