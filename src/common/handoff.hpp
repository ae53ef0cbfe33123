// Pieces of the handoff between vesk processes: the names of the handoff
// environment variables (defined here and nowhere else), the plugin's install
// path from the agent host's installed-plugins manifest, and file identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

// Marks a process that was started as a handoff child.
inline constexpr std::string_view VESK_HANDOFF_CHILD = "VESK_HANDOFF_CHILD";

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

// The `installPath` of the first install record of the plugin "ruq@kelbra" in
// a parsed installed-plugins manifest, unchanged; nothing when any step of
// that structure is missing or of the wrong type.
[[nodiscard]] std::optional<std::string> extract_install_path(const nlohmann::json& manifest);
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);

// True when the two paths are equal component by component (repeated
// separators, a trailing separator and "." components after the first
// ignored, names compared case-sensitively; no file touched), or when both
// exist and resolve to the same canonical path. Never fails: a path that
// cannot be resolved gives false.
[[nodiscard]] bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vesk
