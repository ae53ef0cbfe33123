#include "delivery/pane_lock.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "delivery/listener_files.hpp"
#include "delivery/owned_lock.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::string pane_lock_name(std::string_view server, std::string_view pane_id) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](std::string_view text) {
        for (const char c : text) {
            // Without the cast, a byte above 0x7F would be sign-extended where char is signed, and
            // the same pane could get another name.
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
    };
    mix(server);
    // The separator keeps the boundary in the hash: "a" with "bc" and "ab" with "c" would
    // otherwise mix the same bytes.
    mix("\n");
    mix(pane_id);
    std::string name;
    append_hex(name, hash, 16);
    return name + ".lock";
}

std::filesystem::path pane_lock_path(const std::filesystem::path& base, const PaneState& state,
                                     std::string_view server, std::string_view pane) {
    return base / LISTENER_PANE_LOCK_DIR /
           pane_lock_name(state.server.empty() ? server : state.server,
                          state.id.empty() ? pane : state.id);
}

std::expected<platform::ProcessLock, std::string> lock_pane(
    const std::filesystem::path& base, const PaneState& state, std::string_view server,
    std::string_view pane, const PerchId& perch, std::uint32_t pid) {
    const auto dir = base / LISTENER_PANE_LOCK_DIR;
    if (auto made = platform::create_directories(dir); !made) {
        return std::unexpected("cannot create " + platform::path_display(dir) + ": " +
                               made.error().message());
    }
    const auto path = pane_lock_path(base, state, server, pane);
    auto lock = take_owned_lock(path, perch.str() + " " + std::to_string(pid));
    if (lock) return std::move(*lock);
    if (!lock.error().held) return std::unexpected(lock.error().message);
    const auto& holder = lock.error().holder;
    const auto space = holder.find(' ');
    return std::unexpected(
        "pane " + std::string(pane) + " is already served by perch " + holder.substr(0, space) +
        (space == std::string::npos ? "" : " (process " + holder.substr(space + 1) + ")"));
}

}  // namespace vesk
