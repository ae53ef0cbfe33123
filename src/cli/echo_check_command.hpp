// `vesk echo-check`: the echo-fire decision on a perch companion's sentinel.
#pragma once

#include <cstdint>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

// Prints the echo-fire decision on the companion's sentinel for a window in
// seconds; with `json` as {"perch": ..., "decision": ..., "remaining_seconds": ...}
// (remaining_seconds null unless the decision is SkipSentinelFresh). Fails on
// a window whose nanoseconds do not fit the decision's duration. Reads only.
[[nodiscard]] int echo_check(Streams io, const PerchId& perch, std::uint64_t window_seconds,
                             bool json);

// Declares the arguments and options of `command`; running it puts the exit
// status into `status`.
void add_echo_check(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
