// `vesk forget PERCH [--force]`: removes a perch directory for good, once
// nothing is pending for the perch and nothing serves it.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"

namespace vesk::cli {

// Adds the perch argument and --force to `command` (the `forget` command);
// when it runs, its exit status goes into `status`.
void add_forget(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
