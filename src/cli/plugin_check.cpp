/*
 * Asks installed_plugin for the host's install record and passes on only its manifest path.
 */
#include "cli/plugin_check.hpp"

#include <utility>

#include "live/handoff.hpp"

namespace vesk::cli {

std::optional<std::filesystem::path> manifest_naming_plugin() {
    auto plugin = installed_plugin();
    if (!plugin) return std::nullopt;
    return std::move(plugin->manifest);
}

}  // namespace vesk::cli
