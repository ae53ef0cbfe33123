// `vesk home`: the home directory.
#pragma once

#include "cli/commands.hpp"

namespace vesk::cli {

// Prints the home directory, creating it if missing; with `json` as {"home": ...}.
[[nodiscard]] int home(Streams io, bool json);

// Declares the options of `command`; running it puts the exit status into `status`.
void add_home(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
