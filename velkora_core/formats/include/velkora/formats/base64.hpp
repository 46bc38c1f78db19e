// Standard base64 text (RFC 4648, section 4: "+" and "/", "=" padding, no
// line breaks). Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkora {

std::string base64Encode(std::string_view bytes);

// The bytes of a canonical base64 text: a multiple of four characters of the
// standard alphabet, "=" only as the last one or two, unused bits zero. Any
// other text (blanks and line breaks included) is none.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace velkora
