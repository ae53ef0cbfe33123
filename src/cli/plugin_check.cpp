#include "cli/plugin_check.hpp"

#include <nlohmann/json.hpp>

#include "host/host_settings.hpp"
#include "live/handoff.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {

std::optional<std::filesystem::path> manifest_naming_plugin() {
    const auto home =
        platform::env_var(platform::is_windows() ? USER_PROFILE_VARIABLE : HOME_VARIABLE);
    if (!home || home->empty()) return std::nullopt;
    auto manifest = platform::path_from_utf8(*home) / HOST_DIR_NAME / HOST_PLUGINS_DIR_NAME /
                    HOST_INSTALLED_PLUGINS_FILE;
    const auto text = platform::read_text_file(manifest);
    if (!text) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    const auto install = extract_install_path(parsed);
    if (!install || install->empty()) return std::nullopt;
    return manifest;
}

}  // namespace vesk::cli
