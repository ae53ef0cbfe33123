// Integers as decimal text, without locale or stream: for record writers and
// error messages.
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace vesk {

// Appends `value` to `out` in decimal, with a leading '-' when negative.
template <std::integral Integer>
void append_decimal(std::string& out, Integer value) {
    char buffer[24];  // the longest 64-bit value and its sign
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// `value` in decimal.
template <std::integral Integer>
[[nodiscard]] std::string decimal_text(Integer value) {
    std::string text;
    append_decimal(text, value);
    return text;
}

}  // namespace vesk
