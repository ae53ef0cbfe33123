/*
 * Answers who serves a perch from the servers that perch_servers finds in its directory, and
 * compares that with the state in the perch's record to detect a listener that has ended.
 */
#include "delivery/served.hpp"

#include <algorithm>

#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "perch/serving.hpp"
#include "platform/platform.hpp"

namespace vesk {

bool listener_serves(std::string_view perch, const std::filesystem::path& base) {
    const auto servers = perch_servers(base / platform::path_from_utf8(perch));
    // A failed probe counts as not served, so false does not prove that no listener runs.
    if (!servers) return false;
    return std::ranges::any_of(
        *servers, [](const PerchServer& server) { return server.kind == ServerKind::Listener; });
}

bool wake_hook_serves(std::string_view perch, const std::filesystem::path& base) {
    const auto servers = perch_servers(base / platform::path_from_utf8(perch));
    if (!servers) return false;
    return std::ranges::any_of(
        *servers, [](const PerchServer& server) { return server.kind == ServerKind::WakeHook; });
}

bool listener_gone(std::string_view perch, const std::filesystem::path& base) {
    const auto text =
        platform::read_text_file(base / platform::path_from_utf8(perch) / PERCH_RECORD_FILE);
    // A record that cannot be read or parsed claims no listener, so none is reported gone.
    if (!text) return false;
    const auto record = from_json(*text);
    // The state is compared first, so the servers are looked up only for a record that names a
    // listener.
    return record && record->state == PerchState::Listener && !listener_serves(perch, base);
}

}  // namespace vesk
