// `vesk hook wake-watch`: the watcher that the wake hook's waiter starts at a
// hand-out (see host/wake.hpp). Not run by a person.
#pragma once

#include <string>

#include "cli/commands.hpp"

namespace vesk::cli {

// Reads standard input to its end and settles the waiter's lease on the
// perch `perch` (watch_wake). 0 when it settled or had nothing to settle; 1
// with a line on standard error (the null device, as the waiter starts it)
// when the perch id is not valid or the spool refused.
[[nodiscard]] int hook_wake_watch(Streams io, const std::string& perch);

}  // namespace vesk::cli
