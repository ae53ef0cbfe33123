// `vesk resume PERCH | --all`: brings perches' agent sessions back under the
// live wrapper after their pane died or the machine restarted.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"

namespace vesk::cli {

// Declares the command's arguments on `command` (the `resume` command); when
// it runs, it puts the exit status into `status`.
void add_resume(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
