// The frame a message is shown in when it is delivered as text into an
// agent's input (a terminal pane, an agent host's hook decision): a header
// line naming the sender, then the body unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Every framed message begins with this line start.
inline constexpr std::string_view INCOMING_SENTINEL = "--- [INCOMING]";

// The framed text of a message: INCOMING_SENTINEL, " message from ", the
// sender, " ---", a line feed and the body, all unchanged. Allocates only.
[[nodiscard]] std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace vesk
