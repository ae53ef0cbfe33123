// Who serves a perch right now. A pane listener holds LISTENER_LOCK_FILE in
// the perch directory while it runs, the live wrapper LIVE_LOCK_FILE, the
// wake hook's waiter WAKE_LOCK_FILE; each writes its process id into its
// lock, and the system releases a lock when its holder ends in any way, so a
// lock that can be taken has no server (unlike a process id in the record,
// which outlives its process and may be reused).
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

// The servers, one per process: the live wrapper serves its pane through a
// listener of its own, whose lock it also holds, so a listener that is a
// live wrapper's own process is left out. Pure.
[[nodiscard]] std::vector<PerchServer> distinct_servers(std::vector<PerchServer> servers);

// The servers as text for a person: "listener (process 4242)", several joined
// by " and "; empty for none.
[[nodiscard]] std::string describe_servers(const std::vector<PerchServer>& servers);

// True while a process holds LISTENER_LOCK_FILE in the perch directory
// `base`/`perch` (perch_servers names a listener). Creates nothing: a missing
// lock file is false. To look, the lock is taken for an instant and let go
// when free, so a listener starting at that instant retries its own take
// briefly (the listener does). False, too, when the lock cannot be probed.
[[nodiscard]] bool listener_serves(std::string_view perch, const std::filesystem::path& base);

// True while a wake hook's waiter serves the perch `base`/`perch`: mail is
// then the waiter's, and nothing types it into a pane. Looks as
// listener_serves does; false when the locks cannot be probed.
[[nodiscard]] bool wake_hook_serves(std::string_view perch, const std::filesystem::path& base);

// True when the perch's record says a pane listener serves it (state
// listener) but listener_serves does not hold: the listener has ended.
// Reads only; false when the record cannot be read.
[[nodiscard]] bool listener_gone(std::string_view perch, const std::filesystem::path& base);

}  // namespace vesk
