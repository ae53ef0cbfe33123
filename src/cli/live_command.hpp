// `vesk live PERCH`: the live wrapper, run in the pane where the agent lives.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"

namespace vesk::cli {

// Declares the command's arguments on `command` (the `live` command); when it
// runs, it puts the wrapper's exit status into `status`.
void add_live(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
