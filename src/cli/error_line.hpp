// The one error line of the tool, "vesk: <what>", and its note line: how every
// command tells the user what went wrong or what they should know.
#pragma once

#include <string_view>

#include "cli/commands.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {

// Writes "vesk: <what>" and a line feed to `io.err`; returns 1, the failure status.
int fail(Streams io, std::string_view what);

// fail() with the spool error's description.
int fail(Streams io, const SpoolError& error);

// Writes "vesk: note: <what>" and a line feed to `io.err`: something the user
// should know about a command that succeeded.
void note(Streams io, std::string_view what);

}  // namespace vesk::cli
