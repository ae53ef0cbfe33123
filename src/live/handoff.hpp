// Pieces of the handoff between vesk processes: the plugin's install path
// from the agent host's installed-plugins manifest, and file identity. The
// handoff environment variables are in perch/handoff_variables.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "perch/handoff_variables.hpp"

namespace vesk {

// The `installPath` of the first install record of the plugin "ruq@kelbra" in
// a parsed installed-plugins manifest, unchanged; nothing when any step of
// that structure is missing or of the wrong type.
[[nodiscard]] std::optional<std::string> extract_install_path(const nlohmann::json& manifest);
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);

// The host's installed-plugins manifest of this user
// ($HOME/.claude/plugins/installed_plugins.json, USERPROFILE on Windows) and
// the non-empty install path it names for "ruq@kelbra". Nothing when the home
// variable is unset, the file cannot be read or parsed, or it names none.
struct InstalledPlugin {
    std::filesystem::path manifest;
    std::string install_path;
};
[[nodiscard]] std::optional<InstalledPlugin> installed_plugin();

// True when the two paths are equal component by component (repeated
// separators, a trailing separator and "." components after the first
// ignored, names compared case-sensitively; no file touched), or when both
// exist and resolve to the same canonical path. Never fails: a path that
// cannot be resolved gives false.
[[nodiscard]] bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vesk
