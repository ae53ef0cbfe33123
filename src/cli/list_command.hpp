// `vesk list`: every perch under the home with its record, its pending
// messages and its companion, read without creating anything.
#pragma once

#include "cli/commands.hpp"

namespace vesk::cli {

// Prints every perch under the home, sorted by id: its record, pending
// counts, newest pending time, companion readiness and sentinel age, as a
// table with a header line or (`json`) a JSON array. Creates no spool. A spool
// that cannot be read is reported and its row printed without counts; the
// status is then 1.
[[nodiscard]] int list(Streams io, bool json);

// Declares the options of `command`; running it puts the exit status into `status`.
void add_list(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
