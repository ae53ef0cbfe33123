/*
 * Escapes text for output, byte by byte in one_line and through the strict JSON writer in
 * json_quoted.
 */
#include "cli/escape.hpp"

#include <array>

#include "base/json_strict.hpp"

namespace vesk::cli {
namespace {

constexpr std::array<char, 16> HEX_DIGITS = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void append_control(std::string& out, unsigned char c) {
    out += "\\u00";
    out += HEX_DIGITS[c >> 4];
    out += HEX_DIGITS[c & 0x0f];
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for less
        // than 0x20; the cast keeps UTF-8 text unescaped.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            // Escaping the backslash itself keeps a typed \n distinct from a real line feed.
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_control(out, c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string json_quoted(std::string_view text) {
    std::string out;
    json_strict::append_string(out, text);
    return out;
}

}  // namespace vesk::cli
