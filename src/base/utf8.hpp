// UTF-8 well-formedness and encoding.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Appends code point `code` (at most U+10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, char32_t code);

}  // namespace vesk
