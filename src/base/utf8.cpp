/*
 * Checks, cuts and encodes UTF-8 held in byte strings. The well-formedness rules live in
 * is_valid_utf8 alone; utf8_sequence_length guesses a length from the lead byte and lets that
 * function judge the slice. utf8_prefix and append_utf8 validate nothing and rely on their input
 * being well-formed text or a code point in range.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk {

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    // Text is mostly ASCII: skip whole words of it before going byte by byte.
    constexpr std::uint64_t high_bits = 0x8080808080808080U;
    // Stops at the first word with a non-ASCII byte and leaves i at its start, so the byte loop
    // begins on a character boundary; that loop also takes a tail shorter than eight bytes.
    for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        // Copied because bytes + i need not be aligned for a 64-bit read.
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & high_bits) != 0) break;
    }
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;  // allowed range of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            // 0x80 to 0xBF cannot start a character, 0xC0 and 0xC1 would only begin overlong
            // forms, and 0xF5 upward would pass U+10FFFF.
            return false;
        }
        // Must precede the reads below, which index up to i + length - 1.
        if (size - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) noexcept {
    // Beyond this return text[bytes] exists: it is the first byte cut off, and the cut moves left
    // while that byte is a continuation. For 61 C3 A9 and bytes = 2, A9 moves the cut to 1,
    // leaving 61.
    if (text.size() <= bytes) return text;
    while (bytes > 0 && is_utf8_continuation(static_cast<unsigned char>(text[bytes]))) --bytes;
    return text.substr(0, bytes);
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[at]);
    // Only a guess: a stray continuation byte gets 2 and 0xF8 gets 4, and is_valid_utf8 then turns
    // both into 0.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (text.size() - at < length || !is_valid_utf8(text.substr(at, length))) return 0;
    return length;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        // U+20AC takes this branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C give E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace vesk
