// Child processes made by fork, for tests that put several processes on one
// file. Windows has no fork: there fork_available() is false and such a test
// skips. (process_posix.cpp or process_win.cpp is built, as for the platform.)
#pragma once

#include <functional>
#include <optional>

namespace vesk::testing {

// True where fork_child works.
bool fork_available();

// Runs `child` in a forked child process, which ends with its result as exit
// status without running exit handlers. Returns the child's id, or -1 when no
// child could be made.
long fork_child(const std::function<int()>& child);

// Ends child `id` at once (SIGKILL) and waits for it.
void kill_child(long id);

// The exit status of child `id` once it has ended (-1 when it did not exit
// normally); nothing while it runs and `block` is false, or when it cannot be waited for.
std::optional<int> wait_child(long id, bool block);

}  // namespace vesk::testing
