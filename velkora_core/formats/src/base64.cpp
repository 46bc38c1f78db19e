#include "velkora/formats/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace velkora {

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock counts in int: whole groups of three bytes at a time, so
  // only the last piece is padded.
  constexpr std::size_t kPiece = std::size_t{3} << 20;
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

}  // namespace velkora
