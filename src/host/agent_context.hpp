// What the session-start hook tells the agent about its place among the
// perches, for the host to add to the agent's context: its perch id, how a
// message reaches it, how it sends one and how it sees the others. Without
// this an agent reads a framed message but knows neither its own id nor how
// to answer.
#pragma once

#include <string>
#include <string_view>

#include "perch/perch_id.hpp"

namespace vesk {

// Set and not empty: the session-start hook prints no context text.
inline constexpr std::string_view NO_CONTEXT_VARIABLE = "VESK_NO_CONTEXT";

// The context text for the agent at `perch`, the tool being the executable
// `exe`, which the commands in it name between double quotes for the shell
// (as the installed hooks do). Four fixed lines, each ending in a line feed;
// the same text for the same arguments. Touches nothing.
[[nodiscard]] std::string agent_context(const PerchId& perch, std::string_view exe);

// What a worker's agent is told besides agent_context: that `parent` started
// it, and how to report to it (the command names `exe` as agent_context
// does). Two fixed lines, each ending in a line feed. Touches nothing.
[[nodiscard]] std::string worker_context(const PerchId& worker, const PerchId& parent,
                                         std::string_view exe);

// True when NO_CONTEXT_VARIABLE is set and not empty.
[[nodiscard]] bool context_switched_off();

}  // namespace vesk
