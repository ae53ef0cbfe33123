// `vesk check-id`: whether a text is a perch id.
#pragma once

#include <string_view>

#include "cli/commands.hpp"

namespace vesk::cli {

// Checks an identifier; prints nothing on success, the one error line
// "vesk: invalid perch id ..." otherwise (status 1).
[[nodiscard]] int check_id(Streams io, std::string_view text);

// Declares the argument of `command`; running it puts the exit status into `status`.
void add_check_id(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
