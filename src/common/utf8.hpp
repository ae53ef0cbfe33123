// UTF-8 well-formedness.
#pragma once

#include <string_view>

namespace vesk {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace vesk
