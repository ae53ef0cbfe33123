// The environment variables that mark a process of the handoff between vesk
// processes: a handoff child and a process under the live wrapper. Defined
// here and nowhere else.
#pragma once

#include <string_view>

namespace vesk {

// Marks a process that was started as a handoff child.
inline constexpr std::string_view VESK_HANDOFF_CHILD = "VESK_HANDOFF_CHILD";

// In a handoff child: the descriptors its predecessor kept open across the
// exec (the live wrapper's locks), as live/handoff_protocol writes them.
inline constexpr std::string_view VESK_HANDOFF_FDS = "VESK_HANDOFF_FDS";

// Marks a process that runs under the live wrapper.
inline constexpr std::string_view VESK_UNDER_WRAPPER = "VESK_UNDER_WRAPPER";

// The value a setter gives a handoff variable. Readers accept any non-empty value.
inline constexpr std::string_view HANDOFF_VAR_VALUE = "1";

// True when the variable `name` is present, valid UTF-8 and not empty.
// Reads the environment afresh on every call.
[[nodiscard]] bool handoff_var_is_set(std::string_view name);

// Sets the variable `name` to HANDOFF_VAR_VALUE in this process's environment,
// which processes started afterwards inherit; false when the system refuses.
[[nodiscard]] bool set_handoff_var(std::string_view name);

// Marks this process (and the children it starts) as a handoff child.
[[nodiscard]] bool mark_handoff_child();

// Marks this process (and the children it starts) as running under the live wrapper.
[[nodiscard]] bool mark_under_wrapper();

// True when VESK_UNDER_WRAPPER is set (see handoff_var_is_set).
[[nodiscard]] bool is_under_wrapper();

}  // namespace vesk
