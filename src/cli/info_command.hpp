// `vesk info`: a perch's record, read and checked.
#pragma once

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

// Reads and checks the perch record and prints it as the library writes it.
// Fails when it cannot be read or is not a perch record. Reads only.
[[nodiscard]] int info(Streams io, const PerchId& perch);

// Declares the argument of `command`; running it puts the exit status into `status`.
void add_info(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
