// `vesk hook ...`: the entry points the agent host runs for its hook events,
// and the command that wires them into the host's settings document.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"

namespace vesk::cli {

// Adds the subcommands idle, session-start and install to `command` (the
// `hook` command); the one that runs puts its exit status into `status`.
void add_hook(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
