/*
 * Frames a message and then escapes the result in one pass, so control characters in the sender's
 * name are neutralised along with those in the body. Each step of the pass consumes at least one
 * byte, so malformed input cannot stall it.
 */
#include "delivery/pane_text.hpp"

#include "base/utf8.hpp"
#include "spool/frame.hpp"

namespace vesk {

std::string caret_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tested before the control branch, which would otherwise show the CR as "^M".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out.push_back('\n');
            i += 2;
            continue;
        }
        if (c == '\n' || c == '\t') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            out.push_back('^');
            // ESC, 0x1B, becomes 0x5B, "["; DEL would leave ASCII by the same sum, so it has its
            // own "?".
            out.push_back(c == 0x7F ? '?' : static_cast<char>(c + 0x40));
            ++i;
            continue;
        }
        const auto length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\uFFFD";
            // Skips just one byte, so that a valid character right after a bad byte is kept.
            ++i;
            continue;
        }
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F: shown as ESC and
        // the character they stand for.
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += "^[";
            // U+009B ends in byte 9B, and 0x9B - 0x40 is 0x5B, so it shows as "^[[".
            out.push_back(static_cast<char>(static_cast<unsigned char>(text[i + 1]) - 0x40));
            i += 2;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string pane_text(std::string_view sender, std::string_view body) {
    return caret_escaped(frame_message(sender.empty() ? ANONYMOUS_SENDER : sender, body));
}

}  // namespace vesk
