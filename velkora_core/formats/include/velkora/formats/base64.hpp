// Standard base64 text (RFC 4648, section 4: "+" and "/", "=" padding, no
// line breaks). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velkora {

std::string base64Encode(std::string_view bytes);

}  // namespace velkora
