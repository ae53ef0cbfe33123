/*
 * Finds where the host's manifest says the plugin is installed, and tells whether two paths mean
 * the same file. installed_plugin builds the manifest path from the home variable, reads and
 * parses the file, and hands the result to extract_install_path. is_same_file compares the paths
 * as written first and asks the file system when they differ. Failures along the way come back as
 * nothing or false, without a reason.
 */
#include "live/handoff.hpp"

#include <vector>

#include "host/host_files.hpp"
#include "host/host_settings.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

// One body serves both JSON types, which differ in whether they keep key order. Each level's type
// is checked before it is used, as front() on an empty array is undefined. An empty install path
// is returned as found; installed_plugin refuses it.
template <typename Json>
std::optional<std::string> install_path_of(const Json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    const auto plugins = manifest.find("plugins");
    if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
    const auto records = plugins->find("ruq@kelbra");
    if (records == plugins->end() || !records->is_array() || records->empty()) {
        return std::nullopt;
    }
    // Only the first install record counts, even when it is unusable.
    const auto& first = records->front();
    if (!first.is_object()) return std::nullopt;
    const auto install = first.find("installPath");
    if (install == first.end() || !install->is_string()) return std::nullopt;
    return install->template get<std::string>();
}

// The components that decide path equality: empty components (from a trailing
// separator) and "." components are dropped, except a leading "." of a
// relative path, which is kept.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    bool first = true;
    for (const auto& part : path) {
        // "./a/./b/" gives ".", "a", "b", while "/./a" gives "/" and "a". Since ".." is kept,
        // "a/../b" and "b" differ here and can match only through their canonical paths.
        const bool leading_dot = first && !path.has_root_path();
        first = false;
        if (part.empty()) continue;
        if (part == "." && !leading_dot) continue;
        parts.push_back(part);
    }
    return parts;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return significant_components(a) == significant_components(b);
}

}  // namespace

std::optional<std::string> extract_install_path(const nlohmann::json& manifest) {
    return install_path_of(manifest);
}

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest) {
    return install_path_of(manifest);
}

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Comes first so that equal paths match even when nothing exists there; the canonical step
    // needs both to resolve.
    if (same_components(a, b)) return true;
    const auto canonical_a = platform::canonical(a);
    if (!canonical_a) return false;
    const auto canonical_b = platform::canonical(b);
    if (!canonical_b) return false;
    return same_components(*canonical_a, *canonical_b);
}

std::optional<InstalledPlugin> installed_plugin() {
    const auto home =
        platform::env_var(platform::is_windows() ? USER_PROFILE_VARIABLE : HOME_VARIABLE);
    if (!home || home->empty()) return std::nullopt;
    auto manifest = platform::path_from_utf8(*home) / HOST_DIR_NAME / HOST_PLUGINS_DIR_NAME /
                    HOST_INSTALLED_PLUGINS_FILE;
    const auto text = platform::read_text_file(manifest);
    if (!text) return std::nullopt;
    // The false argument turns off exceptions: malformed text yields a discarded value, which the
    // next line tests.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    auto install = extract_install_path(parsed);
    if (!install || install->empty()) return std::nullopt;
    // The manifest path is moved out last, after the read above has used it.
    return InstalledPlugin{std::move(manifest), std::move(*install)};
}

}  // namespace vesk
