// UTF-8 checks of texts that come from engines.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkora::engine_detail {

// The offset of the first byte that breaks UTF-8 (overlong forms, surrogates
// and code points beyond U+10FFFF included), or none when the text is valid.
std::optional<std::size_t> invalidUtf8At(std::string_view text) noexcept;

}  // namespace velkora::engine_detail
