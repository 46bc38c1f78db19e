/*
 * Decodes text one sequence at a time: the lead byte sets the length, then the finished code point
 * is checked for range.
 */
#include "utf8.hpp"

#include <cstdint>

namespace velkora::engine_detail {

std::optional<std::size_t> invalidUtf8At(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      // The offset returned is the lead byte's, even when a later byte is wrong.
      if ((d >> 6) != 0x2) return i;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Smallest code point per length: C0 80 decodes to 0, below 0x80, so it is overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n;
  }
  return std::nullopt;
}

}  // namespace velkora::engine_detail
