// `vesk peek`: the pending messages of a perch, left pending.
#pragma once

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

// Lists pending messages without marking them: one line each
// (id, sender, created_at, body, tab-separated, each on one line), or with
// `json` a JSON array of {id, from_id, body, created_at, deferred}. Reads
// only: expired messages are left out rather than purged.
[[nodiscard]] int peek(Streams io, const PerchId& perch, bool json);

// Declares the arguments and options of `command`; running it puts the exit
// status into `status`.
void add_peek(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
