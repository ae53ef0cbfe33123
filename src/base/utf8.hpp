// UTF-8 well-formedness and encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The length in bytes of the well-formed UTF-8 sequence that starts at byte
// `at` of `text` (1 for ASCII), or 0 when none starts there (a stray
// continuation byte, a truncated or ill-formed sequence). `at` < text.size().
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Appends code point `code` (at most U+10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, char32_t code);

}  // namespace vesk
