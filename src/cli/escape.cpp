/*
 * Turns text and paths into forms fit for messages and listings. one_line does its own escaping
 * byte by byte, while the JSON and path forms are left to shared helpers.
 */
#include "cli/escape.hpp"

#include "base/hex.hpp"
#include "base/json_strict.hpp"
#include "platform/paths.hpp"

namespace vesk::cli {
namespace {

void append_control(std::string& out, unsigned char c) {
    out += "\\u00";
    append_hex(out, c, 2);
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters; the cast lets UTF-8 text through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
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

std::string display(const std::filesystem::path& path) {
    return platform::path_display(path);
}

}  // namespace vesk::cli
