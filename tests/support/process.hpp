// Child processes made by fork, for tests that put several processes on one
// file. Windows has no fork: there fork_available() is false and such a test
// skips. (process_posix.cpp or process_win.cpp is built, as for the platform.)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vesk::testing {

// True where fork_child works.
bool fork_available();

// Runs `child` in a forked child process, which ends with its result as exit
// status without running exit handlers. Returns the child's id, or -1 when no
// child could be made.
long fork_child(const std::function<int()>& child);

// Ends child `id` at once (SIGKILL) and waits for it.
void kill_and_reap_child(long id);

// The exit status of child `id` once it has ended (-1 when it did not exit
// normally); nothing while it runs and `block` is false, or when it cannot be waited for.
std::optional<int> wait_child(long id, bool block);

// True when the test runs as root (never on Windows).
bool running_as_root();

// How a child run by run_watched ended.
struct WatchedRun {
    bool started = false;          // false: no child could be made
    bool hung = false;             // still running after the limit, then killed
    std::optional<int> exit_code;  // it exited with this status
    std::optional<int> signal;     // a signal ended it
    std::string result;            // the text `child` returned, as far as it came

    bool operator==(const WatchedRun&) const = default;
};

// Runs `child` in a forked child whose standard error goes to `error_file`
// (truncated), as user and group `as_user` when given and the test runs as
// root, and collects the text `child` returns; kills the child once `limit`
// has passed without its result being complete. When the child cannot take
// the other user, its result is "skip: cannot become user N" and `child` is
// not run. Nothing started where there is no fork.
WatchedRun run_watched(const std::function<std::string()>& child,
                       const std::filesystem::path& error_file,
                       std::optional<std::uint32_t> as_user, std::chrono::milliseconds limit);

// Makes a FIFO at `path` (mode 0600); false, with errno set, where it cannot
// (always on Windows, which has none).
bool make_fifo(const std::filesystem::path& path);

}  // namespace vesk::testing
