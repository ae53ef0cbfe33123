// Whether the listener may type into a pane now: the program in it is the
// agent (not a shell, not a multiplexer mode, the named program when one is
// named), and the agent's input box holds no draft of a person's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/multiplexer.hpp"

namespace vesk {

// The program names taken for a shell: text typed into one runs as commands.
// Compared with program_name's form of the pane's program.
inline constexpr std::string_view SHELL_NAMES[] = {
    "sh",   "bash",    "dash", "zsh",        "fish", "ksh",     "mksh",   "oksh",   "pdksh",
    "yash", "ash",     "tcsh", "csh",        "nu",   "nushell", "elvish", "xonsh",  "rc",
    "es",   "busybox", "pwsh", "powershell", "cmd",  "tclsh",   "python", "python3"};

// A program's name as compared: the last path component, without a login
// shell's leading "-" and a trailing ".exe", in lower case.
[[nodiscard]] std::string program_name(std::string_view program);

// True when `program` (in any form program_name takes) is one of SHELL_NAMES.
[[nodiscard]] bool is_shell(std::string_view program);

// Nothing when text may be typed into the pane `state`; otherwise why not, as
// the end of a sentence ("runs bash, a shell"). With `program` non-empty the
// pane's program must be that one (as program_name compares); an unknown
// program (the multiplexer does not tell) passes unless `program` is given.
// A pane that says it is not ready (PaneState::not_ready) is refused with
// that reason.
[[nodiscard]] std::optional<std::string> pane_refusal(const PaneState& state,
                                                      std::string_view program);

// The first row of the draft in an agent's input box on the screen `rows`:
// the text after the prompt mark ("> " or "❯ ", after blanks and the box's
// frame) on the lowest row that begins with one, without the frame's right
// edge and trailing blanks. Empty for an empty box; nothing when no prompt row
// shows (the draft cannot be told). Only the first row is read: below it an
// agent draws hints indented as a draft's further rows are.
[[nodiscard]] std::optional<std::string> draft_first_row(const std::vector<std::string>& rows);

}  // namespace vesk
