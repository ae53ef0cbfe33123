// The perch-id argument of the tool's commands: declared as PERCH, and parsed
// into a PerchId where its text enters, so that every command's work receives
// a checked id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace CLI {
class Option;
}  // namespace CLI

namespace vesk::cli {

// The perch id that `text` spells; otherwise nothing, after the one error line
// "vesk: invalid perch id "<text>": use 1 to 64 ASCII letters, ...".
// Every command that takes a perch id calls it before its work, so that the
// work receives a PerchId.
[[nodiscard]] std::optional<PerchId> accept_perch(Streams io, std::string_view text);

// accept_perch() for the commands whose work still takes the id as text:
// true when `text` is a perch id, otherwise false after the error line.
[[nodiscard]] bool valid_id(Streams io, std::string_view text);

// Declares the required positional argument PERCH on `command`, read into
// `text` as it stands; the command's callback checks it with accept_perch()
// (after every option has been read, so that usage errors come first).
CLI::Option* add_perch(CLI::App& command, std::string& text);

// Declares PERCH as the only argument of `command`, for a command whose work
// is `work`: running it checks the id with accept_perch() and puts the work's
// exit status into `status` (1 for a rejected id).
void add_perch_command(CLI::App& command, Streams io, int& status,
                       int (*work)(Streams io, const PerchId& perch));

}  // namespace vesk::cli
