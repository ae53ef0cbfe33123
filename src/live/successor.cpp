#include "live/successor.hpp"

#include <string>
#include <utility>

#include "live/handoff.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

std::string vesk_file_name() {
    return platform::is_windows() ? "vesk.exe" : "vesk";
}

// What identifies the content of an executable file for the wrapper.
std::optional<platform::FileMetadata> file_identity(const std::filesystem::path& path) {
    auto found = platform::metadata(path);
    if (!found) return std::nullopt;
    return *found;
}

// The vesk executable the host's installed-plugins manifest names:
// $HOME/.claude/plugins/installed_plugins.json (USERPROFILE on Windows), its
// install path's bin/vesk. Nothing when any step is missing.
std::optional<std::filesystem::path> manifest_vesk() {
    const auto plugin = installed_plugin();
    if (!plugin) return std::nullopt;
    return platform::path_from_utf8(plugin->install_path) / BIN_DIR_NAME / vesk_file_name();
}

}  // namespace

SuccessorWatch::SuccessorWatch(std::filesystem::path exe) : exe_(std::move(exe)) {
    note_present();
}

std::optional<std::filesystem::path> SuccessorWatch::successor() const {
    const auto now = file_identity(exe_);
    if (now && exe_identity_ && *now != *exe_identity_) return exe_;
    const auto named = manifest_vesk();
    if (!named) return std::nullopt;
    const auto identity = file_identity(*named);
    const bool changed = named != manifest_vesk_ || identity != manifest_vesk_identity_;
    if (changed && identity && !is_same_file(*named, exe_)) return named;
    return std::nullopt;
}

void SuccessorWatch::note_present() {
    exe_identity_ = file_identity(exe_);
    manifest_vesk_ = manifest_vesk();
    manifest_vesk_identity_ =
        manifest_vesk_ ? file_identity(*manifest_vesk_) : std::optional<platform::FileMetadata>();
}

}  // namespace vesk
