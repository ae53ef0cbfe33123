// The text form of the handoff state file: the fixed layout it is written in
// and the more lenient rules it is read by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper_state.hpp"

namespace vesk {

// The file text: "{", one line per field in declared order indented by two
// spaces ("key": value), "}" with no final line break. Cannot fail; text that
// is not UTF-8 is written with U+FFFD in place of each bad byte.
[[nodiscard]] std::string wrapper_state_text(const WrapperHandoffState& state);

// The state in `text`: one JSON object holding the three keys once each in any
// order, others skipped whatever their value, or an array of exactly the three
// values; whitespace only around it. `gen` an integer from 0 to 4294967295,
// `last_fresh_launch_epoch` a signed 64-bit integer, `session_uuid` a string.
// Nothing when the text breaks any of these rules.
[[nodiscard]] std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text);

}  // namespace vesk
