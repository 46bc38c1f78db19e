// The upload state's verification code.
#include "velkora/app/services.hpp"

#include <algorithm>
#include <cctype>

namespace velkora::app {

// Builds the code from the first twelve characters of the receipt digest, upper-cased in groups of
// four, so 0a1b2c3d4e5f… gives 0A1B-2C3D-4E5F. A missing digest, one under twelve characters or
// one with a non-hex character anywhere gives none.
std::optional<std::string> UploadState::verificationCode() const {
  if (!receiptDigest || receiptDigest->size() < 12) return std::nullopt;
  const std::string& d = *receiptDigest;
  if (!std::all_of(d.begin(), d.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  std::string code;
  for (std::size_t i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) code += '-';
    code += static_cast<char>(std::toupper(static_cast<unsigned char>(d[i])));
  }
  return code;
}

}  // namespace velkora::app
