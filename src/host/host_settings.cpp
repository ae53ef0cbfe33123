/*
 * Builds the settings path from environment variables alone, with the config directory tried first
 * and the home directory used only when that one is unset or empty.
 */
#include "host/host_settings.hpp"

#include "host/host_files.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::expected<std::filesystem::path, std::string> default_settings_path() {
    if (const auto config = platform::env_var(HOST_CONFIG_DIR_VARIABLE);
        config && !config->empty()) {
        return platform::path_from_utf8(*config) / HOST_SETTINGS_FILE;
    }
    const std::string_view variable =
        platform::is_windows() ? USER_PROFILE_VARIABLE : HOME_VARIABLE;
    const auto home = platform::env_var(variable);
    // An empty home is refused like an unset one: joining onto it would give a relative path.
    if (!home || home->empty()) {
        return std::unexpected(std::string(variable) + " is not set (nor " +
                               std::string(HOST_CONFIG_DIR_VARIABLE) +
                               "): give the settings document with --settings");
    }
    return platform::path_from_utf8(*home) / HOST_DIR_NAME / HOST_SETTINGS_FILE;
}

}  // namespace vesk
