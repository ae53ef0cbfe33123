// Where the agent host keeps the files its hooks work on, and the variables
// it and the user give a hook.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// The user's home on POSIX systems, and the user profile on Windows.
inline constexpr std::string_view HOME_VARIABLE = "HOME";
inline constexpr std::string_view USER_PROFILE_VARIABLE = "USERPROFILE";

// Replaces "~/.claude" as the directory of the host's settings documents
// when set and not empty.
inline constexpr std::string_view HOST_CONFIG_DIR_VARIABLE = "CLAUDE_CONFIG_DIR";

// Names, for the session-start hook, the env file of `export` lines that the
// host applies to the session's later commands.
inline constexpr std::string_view HOST_ENV_FILE_VARIABLE = "CLAUDE_ENV_FILE";

// Names the perch an agent session occupies, for the hooks it runs.
inline constexpr std::string_view VESK_PERCH_VARIABLE = "VESK_PERCH";

// The host's user settings document: "settings.json" in CLAUDE_CONFIG_DIR
// when that is set and not empty, else ".claude/settings.json" below HOME (on
// Windows below USERPROFILE). Fails with a message when the variable it needs
// is unset or empty. Touches no file.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_settings_path();

}  // namespace vesk
