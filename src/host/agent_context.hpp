// What the session-start hook tells the agent about its place among the
// perches, for the host to add to the agent's context: its perch id, how a
// message reaches it, which route brings its mail, how it sends one and how
// it sees the others. Without this an agent reads a framed message but knows
// neither its own id nor how to answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/hook_install.hpp"
#include "perch/perch_id.hpp"

namespace vesk {

// Set and not empty: the session-start hook prints no context text.
inline constexpr std::string_view NO_CONTEXT_VARIABLE = "VESK_NO_CONTEXT";

// What brings a perch its mail, as found when its session starts.
struct MailRoutes {
    std::optional<MailRoute> stop_hook;  // our Stop hook in the settings document
    bool plugin = false;                 // the host's plugin (its wake hook) is installed
    bool live_wrapper = false;           // a live wrapper serves the perch
    bool listener = false;               // a pane listener serves the perch

    bool operator==(const MailRoutes&) const = default;
};

// The line that says which route brings the mail, for `routes`: the wake
// hook (the plugin's or the settings') when there is one, as it alone then
// delivers (the wrapper and the listener type nothing while it serves);
// else the Stop hook at the turn's end, with the live wrapper or else the
// listener typing while the agent is idle; else the wrapper or the listener
// alone; else that nothing does, and the drain command that takes the mail
// (`tool` the quoted executable). Ends in a line feed.
[[nodiscard]] std::string mail_route_line(const MailRoutes& routes, const PerchId& perch,
                                          std::string_view tool);

// The context text for the agent at `perch`, the tool being the executable
// `exe`, which the commands in it name between double quotes for the shell
// (as the installed hooks do), its mail brought as `routes` say. Five lines,
// each ending in a line feed; the same text for the same arguments. Touches
// nothing.
[[nodiscard]] std::string agent_context(const PerchId& perch, std::string_view exe,
                                        const MailRoutes& routes);

// What a worker's agent is told besides agent_context: that `parent` started
// it, and how to report to it (the command names `exe` as agent_context
// does). Two fixed lines, each ending in a line feed. Touches nothing.
[[nodiscard]] std::string worker_context(const PerchId& worker, const PerchId& parent,
                                         std::string_view exe);

// True when NO_CONTEXT_VARIABLE is set and not empty.
[[nodiscard]] bool context_switched_off();

}  // namespace vesk
