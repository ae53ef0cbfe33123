/*
 * Builds the text of one framed message in a single string, reserving the exact final size first
 * so that the appends need no further allocation.
 */
#include "spool/frame.hpp"

namespace vesk {

std::string frame_message(std::string_view sender, std::string_view body) {
    constexpr std::string_view from = " message from ";
    constexpr std::string_view close = " ---\n";
    std::string text;
    text.reserve(INCOMING_SENTINEL.size() + from.size() + sender.size() + close.size() +
                 body.size());
    text.append(INCOMING_SENTINEL).append(from).append(sender).append(close).append(body);
    return text;
}

}  // namespace vesk
