/*
 * Converts between raw bytes and padded base64 in the standard alphabet. Encoding is handed to
 * OpenSSL piece by piece, while decoding is done by hand and is strict: a wrong length, a stray
 * character or non-zero leftover bits give nullopt, with no partial output.
 */
#include "velkora/formats/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace velkora {

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock counts in int: whole groups of three bytes at a time, so
  // only the last piece is padded.
  constexpr std::size_t kPiece = std::size_t{3} << 20;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // EVP_EncodeBlock also writes a NUL after its output, which the next piece overwrites.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t pad = 0;
  // Only a closing "=" or "==" is padding; an "=" anywhere else reaches sextet and is refused.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const std::size_t used = last ? 4 - pad : 4;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int v = 0;
      if (i < used) {
        v = sextet(text[at + i]);
        if (v < 0) return std::nullopt;
      }
      // Padding shifts in as zeros, so the bytes sit at the top of the 24 bits: "QQ==" gives
      // 0x410000, the one byte 0x41.
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Unused bits must be zero, so each byte string has one text.
    if ((used == 2 && (group & 0xFFFF) != 0) || (used == 3 && (group & 0xFF) != 0)) return std::nullopt;
    out += static_cast<char>(group >> 16);
    if (used >= 3) out += static_cast<char>((group >> 8) & 0xFF);
    if (used == 4) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace velkora
