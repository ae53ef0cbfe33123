// `vesk idle`: the idle hook's sentinel write for a perch.
#pragma once

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

// Runs the idle hook's sentinel write for the perch: leaves the .more-done
// sentinel for a live perch's companion. Quiet, as the hook is: returns 0.
[[nodiscard]] int idle(Streams io, const PerchId& perch);

// Declares the argument of `command`; running it puts the exit status into `status`.
void add_idle(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
