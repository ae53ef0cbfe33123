// Windows implementation of platform/paths.hpp: a path is UTF-16, and bytes
// that are not UTF-8 travel as lone surrogates.
#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/win_text.hpp"

namespace vesk::platform {

using win::to_utf8;
using win::to_wide;

namespace {

// Length of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// First byte of a lone surrogate that stands for a byte that is not UTF-8.
constexpr wchar_t ESCAPED_BYTE_BASE = 0xDC00;

// UTF-8 to UTF-16 where every byte that does not belong to a well-formed
// sequence becomes the lone surrogate U+DC00 + byte (always U+DC80..U+DCFF).
std::wstring to_wide_escaped(std::string_view text) {
    if (is_valid_utf8(text)) return to_wide(text, 0).value_or(std::wstring());
    std::wstring wide;
    wide.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequence_length(lead);
        if (length == 0 || i + length > text.size() || !is_valid_utf8(text.substr(i, length))) {
            wide.push_back(static_cast<wchar_t>(ESCAPED_BYTE_BASE + lead));
            ++i;
            continue;
        }
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (cp >= 0x10000) {
            wide.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(cp));
        }
        i += length;
    }
    return wide;
}

}  // namespace

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // Escaping keeps different byte strings apart: two ids that are not UTF-8
    // must not name one directory.
    return std::filesystem::path(to_wide_escaped(text));
}

std::string path_display(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (auto text = to_utf8(wide)) return std::move(*text);
    std::string text;
    std::size_t i = 0;
    while (i < wide.size()) {
        const auto unit = static_cast<char32_t>(wide[i]);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low_next = i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
        if (high && low_next) {
            const auto low = static_cast<char32_t>(wide[i + 1]);
            append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
        }
        if (unit >= ESCAPED_BYTE_BASE + 0x80 && unit <= ESCAPED_BYTE_BASE + 0xFF) {
            text.push_back(static_cast<char>(unit - ESCAPED_BYTE_BASE));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(text, 0xFFFD);
        } else {
            append_utf8(text, unit);
        }
        ++i;
    }
    return text;
}

}  // namespace vesk::platform
