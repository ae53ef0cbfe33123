/*
 * Answers for a platform without fork: no child is started, and callers get the values for
 * failure, such as id -1 or a run with `started` false.
 */
#include "support/process.hpp"

namespace vesk::testing {

bool fork_available() {
    return false;
}

long fork_child(const std::function<int()>&) {
    return -1;
}

void kill_and_reap_child(long) {}

std::optional<int> wait_child(long, bool) {
    return std::nullopt;
}

bool running_as_root() {
    return false;
}

WatchedRun run_watched(const std::function<std::string()>&, const std::filesystem::path&,
                       std::optional<std::uint32_t>, std::chrono::milliseconds) {
    return {};
}

bool make_fifo(const std::filesystem::path&) {
    return false;
}

}  // namespace vesk::testing
