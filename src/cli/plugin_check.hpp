// Whether the agent host has vesk installed as its plugin ("ruq@kelbra"),
// whose hooks.json then provides the hooks that `hook install` would add.
#pragma once

#include <filesystem>
#include <optional>

namespace vesk::cli {

// The host's installed-plugins manifest ($HOME/.claude/plugins/
// installed_plugins.json, USERPROFILE on Windows) when it holds an install
// record of the plugin with a non-empty install path; nothing otherwise (no
// home, no manifest, unreadable, not JSON, no such record).
[[nodiscard]] std::optional<std::filesystem::path> manifest_naming_plugin();

}  // namespace vesk::cli
