// `vesk spawn PARENT`: starts a worker agent for the perch PARENT in a new
// tmux window, with a task as its first message, reporting back to PARENT.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"

namespace vesk::cli {

// Declares the command's arguments on `command` (the `spawn` command); when
// it runs, it puts the exit status into `status`.
void add_spawn(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
