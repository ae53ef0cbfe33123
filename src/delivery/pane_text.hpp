// The text the listener types into a pane for a message: the message framed,
// then made plain text that nothing in the terminal, the multiplexer or the
// agent takes for a key.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The sender's name shown in a pane for a message without one (frame_message
// itself leaves the name empty).
inline constexpr std::string_view ANONYMOUS_SENDER = "anonymous";

// `text` with every control character but line feed and tab in caret form
// ("^[" for ESC, "^M" for a lone carriage return, "^?" for DEL, "^[" and the
// matching character for a C1 control such as U+009B), wherever it stands. A
// CR LF pair is one line feed. Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string caret_escaped(std::string_view text);

// The text typed into the pane for a message: frame_message's text with
// ANONYMOUS_SENDER for an empty sender, then caret_escaped, so that a body
// cannot end a bracketed paste, press Enter or Ctrl-C, or erase the draft.
[[nodiscard]] std::string pane_text(std::string_view sender, std::string_view body);

}  // namespace vesk
