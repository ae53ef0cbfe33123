// Integers as lowercase hexadecimal text of a fixed width.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Appends the lowest `digits` hexadecimal digits of `value` to `out`,
// lowercase, most significant first, with leading zeros (digits <= 16).
inline void append_hex(std::string& out, std::uint64_t value, int digits) {
    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(HEX_DIGITS[(value >> shift) & 0xF]);
    }
}

}  // namespace vesk
