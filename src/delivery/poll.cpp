/*
 * Builds the argument list for a relaunch as a listener and reads the handoff mark from the
 * environment.
 */
#include "delivery/poll.hpp"

#include "perch/handoff_variables.hpp"

namespace vesk {

std::optional<std::vector<std::string>> rewrite_poll_argv(std::string_view perch_id, bool live,
                                                          bool psyche) {
    if (perch_id.starts_with('-')) return std::nullopt;
    std::vector<std::string> argv{"poll", std::string(perch_id), "listen"};
    // Tested first, so psyche wins when both flags are set: the list then ends in "--psyche"
    // alone.
    if (psyche) {
        argv.emplace_back("--psyche");
    } else if (live) {
        argv.emplace_back("--live");
    }
    return argv;
}

bool is_handoff_child() {
    return handoff_var_is_set(VESK_HANDOFF_CHILD);
}

}  // namespace vesk
