/*
 * Finds out who serves a perch by trying to take each server lock in its directory. perch_servers
 * does the probing; served_by reduces its list to a yes or no for listener_serves and
 * wake_hook_serves, and listener_gone sets that answer against the perch record. distinct_servers
 * and describe_servers work on a list already made and touch no file. No lock is kept after a
 * probe, so an answer describes only the moment it was taken.
 */
#include "perch/serving.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

struct ServerLock {
    ServerKind kind;
    std::string_view file;
};

// The order here is the order of the servers in the result. A new ServerKind is probed only once
// it has an entry here.
constexpr std::array SERVER_LOCKS = {
    ServerLock{ServerKind::Listener, LISTENER_LOCK_FILE},
    ServerLock{ServerKind::LiveWrapper, LIVE_LOCK_FILE},
    ServerLock{ServerKind::WakeHook, WAKE_LOCK_FILE},
};

// The process id a holder wrote into its lock: decimal digits, else empty.
std::string holder_pid(const std::filesystem::path& lock) {
    auto text = platform::read_text_file(lock);
    // One character that is not a digit empties the result: "4242" is returned, while "4242"
    // followed by a line break is not.
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) {
        return {};
    }
    return std::move(*text);
}

}  // namespace

std::string_view server_name(ServerKind kind) {
    switch (kind) {
        case ServerKind::Listener:
            return "listener";
        case ServerKind::LiveWrapper:
            return "live wrapper";
        case ServerKind::WakeHook:
            return "wake hook";
    }
    return "server";
}

std::expected<std::vector<PerchServer>, std::string> perch_servers(
    const std::filesystem::path& dir) {
    std::vector<PerchServer> servers;
    for (const auto& lock : SERVER_LOCKS) {
        const auto path = dir / lock.file;
        if (const auto found = platform::metadata(path); !found) {
            // Only a missing file means "no server". Any other error ends the whole call, and
            // servers found so far are dropped.
            if (platform::is_not_found(found.error())) continue;
            return std::unexpected("cannot look at " + platform::path_display(path) + ": " +
                                   found.error().message());
        }
        // An error means the probe failed, a held lock means the file had no holder, and an empty
        // optional means another process has it.
        auto taken = platform::ProcessLock::try_acquire(path);
        if (!taken) {
            return std::unexpected("cannot probe " + platform::path_display(path) + ": " +
                                   taken.error().message());
        }
        // Taken: nobody serves through this lock; it is let go here.
        if (taken->has_value()) continue;
        // The server is listed even when its pid comes back empty; the refused lock is the proof,
        // the pid only a detail.
        servers.push_back({lock.kind, holder_pid(path)});
    }
    return servers;
}

std::vector<PerchServer> distinct_servers(std::vector<PerchServer> servers) {
    // Listener 4242 beside live wrapper 4242 is dropped; beside live wrapper 77 it stays. An empty
    // pid never matches, as two unknown processes cannot be taken for one.
    const auto wrapped = [&servers](const PerchServer& server) {
        return server.kind == ServerKind::Listener && !server.pid.empty() &&
               std::ranges::any_of(servers, [&server](const PerchServer& other) {
                   return other.kind == ServerKind::LiveWrapper && other.pid == server.pid;
               });
    };
    std::vector<PerchServer> kept;
    for (const auto& server : servers) {
        if (!wrapped(server)) kept.push_back(server);
    }
    return kept;
}

std::string describe_servers(const std::vector<PerchServer>& servers) {
    std::string text;
    for (const auto& server : servers) {
        if (!text.empty()) text += " and ";
        text += server_name(server.kind);
        text += server.pid.empty() ? std::string(" (process unknown)")
                                   : " (process " + server.pid + ")";
    }
    return text;
}

namespace {

// True while a server of `kind` holds its lock in the perch directory.
bool served_by(std::string_view perch, const std::filesystem::path& base, ServerKind kind) {
    // All the locks are probed whichever kind is asked for, so an error on one of them makes the
    // answer false.
    const auto servers = perch_servers(base / platform::path_from_utf8(perch));
    if (!servers) return false;
    return std::ranges::any_of(*servers,
                               [kind](const PerchServer& server) { return server.kind == kind; });
}

}  // namespace

bool listener_serves(std::string_view perch, const std::filesystem::path& base) {
    return served_by(perch, base, ServerKind::Listener);
}

bool wake_hook_serves(std::string_view perch, const std::filesystem::path& base) {
    return served_by(perch, base, ServerKind::WakeHook);
}

bool listener_gone(std::string_view perch, const std::filesystem::path& base) {
    const auto text =
        platform::read_text_file(base / platform::path_from_utf8(perch) / PERCH_RECORD_FILE);
    if (!text) return false;
    const auto record = from_json(*text);
    // The probe stands last so that no lock is taken for a perch whose record names another state.
    return record && record->state == PerchState::Listener && !listener_serves(perch, base);
}

}  // namespace vesk
