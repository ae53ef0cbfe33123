// The JSON object the agent host gives a hook on standard input. Members it
// does not know (newer hosts add some) are ignored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "perch/perch_id.hpp"
#include "platform/platform.hpp"

namespace vesk {

// The longest hook input taken, in bytes: far above anything the host sends,
// as for every other whole read; a longer one is refused unread.
inline constexpr std::size_t MAX_HOOK_INPUT_BYTES = platform::MAX_TEXT_FILE_BYTES;

// The members the hooks use.
struct HookInput {
    std::optional<std::string> session_id;  // nothing when absent
    bool stop_hook_active = false;          // the agent already continues for a stop hook

    bool operator==(const HookInput&) const = default;
};

// Reads the host's input. Fails with a one-line reason when the text is not
// one JSON object, or when `session_id` is there but not a string or
// `stop_hook_active` is there but not a boolean.
[[nodiscard]] std::expected<HookInput, std::string> parse_hook_input(std::string_view text);

// A perch id that a hook is given as text (its --perch option, VESK_PERCH),
// parsed once (PerchId::parse). Fails with the line
// `invalid perch id "TEXT"`, TEXT as given.
[[nodiscard]] std::expected<PerchId, std::string> parse_hook_perch(std::string_view text);

// The perch a hook is told of: `option` (its --perch text) when given, else
// VESK_PERCH when it is set and not empty, parsed once (parse_hook_perch);
// nothing when neither names one. Fails with parse_hook_perch's line.
[[nodiscard]] std::expected<std::optional<PerchId>, std::string> named_hook_perch(
    const std::optional<std::string>& option);

}  // namespace vesk
