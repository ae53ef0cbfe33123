// Who serves a perch right now. A pane listener holds LISTENER_LOCK_FILE in
// the perch directory while it runs, the live wrapper LIVE_LOCK_FILE, the wake hook's waiter
// WAKE_LOCK_FILE; each writes its process id into its lock, and the system releases a lock when its
// holder ends in any way, so a lock that can be taken has no server.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

enum class ServerKind { Listener, LiveWrapper, WakeHook };

// "listener", "live wrapper" or "wake hook".
[[nodiscard]] std::string_view server_name(ServerKind kind);

// A process that holds one of the perch's server locks.
struct PerchServer {
    ServerKind kind = ServerKind::Listener;
    std::string pid;  // as the holder wrote it into the lock; empty when unreadable

    bool operator==(const PerchServer&) const = default;
};

// The servers of the perch directory `dir`, listener first: for each lock
// file there, whether another process holds its lock. A lock file is probed
// by taking its lock for an instant and letting it go at once, so a server
// starting in that very instant finds the perch served and gives up, as it
// would with a second server. A missing directory or lock file has no server,
// and nothing is created (unless the lock file is deleted between the look
// and the probe). Fails with a line naming the lock when it cannot be probed
// (no access, not a regular file, a link).
[[nodiscard]] std::expected<std::vector<PerchServer>, std::string> perch_servers(
    const std::filesystem::path& dir);

// The servers as text for a person: "listener (process 4242)", several joined
// by " and "; empty for none.
[[nodiscard]] std::string describe_servers(const std::vector<PerchServer>& servers);

}  // namespace vesk
