// `vesk count`: the number of pending messages of a perch.
#pragma once

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

// Prints the number of pending messages (only ordinary ones with
// `non_deferred`); with `json` both counts as
// {"perch": ..., "pending": N, "pending_non_deferred": M}. Reads only: a perch
// without a spool has nothing pending and gets no spool.
[[nodiscard]] int count(Streams io, const PerchId& perch, bool non_deferred, bool json);

// Declares the arguments and options of `command`; running it puts the exit
// status into `status`.
void add_count(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
