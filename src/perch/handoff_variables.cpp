/*
 * Sets and tests the handoff marks through two shared helpers, working on the process's own
 * environment; a mark must be set before starting the child that should inherit it.
 */
#include "perch/handoff_variables.hpp"

#include "platform/platform.hpp"

namespace vesk {

bool handoff_var_is_set(std::string_view name) {
    const auto value = platform::env_var(name);
    return value && !value->empty();
}

bool set_handoff_var(std::string_view name) {
    return platform::set_env_var(name, HANDOFF_VAR_VALUE);
}

bool mark_handoff_child() {
    return set_handoff_var(VESK_HANDOFF_CHILD);
}

bool mark_under_wrapper() {
    return set_handoff_var(VESK_UNDER_WRAPPER);
}

bool is_under_wrapper() {
    return handoff_var_is_set(VESK_UNDER_WRAPPER);
}

}  // namespace vesk
