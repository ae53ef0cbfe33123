// UTF-8 well-formedness, encoding, and cutting text between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// True when `byte` continues a UTF-8 sequence (10xxxxxx) rather than
// starting one.
[[nodiscard]] constexpr bool is_utf8_continuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// The start of `text` at most `bytes` long that does not end inside a UTF-8
// sequence: `text` itself when it is no longer than that.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t bytes) noexcept;

// The length in bytes of the well-formed UTF-8 sequence that starts at byte
// `at` of `text` (1 for ASCII), or 0 when none does there (a continuation
// byte, a malformed or cut-off sequence, `at` past the end).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Appends code point `code` (at most U+10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, char32_t code);

}  // namespace vesk
