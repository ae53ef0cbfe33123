// The poll command: `vesk poll PERCH listen [--live | --psyche] [--pane TARGET]
// [--program NAME] [--require-record]`
// serves a perch by typing its messages into the agent's pane.
#pragma once

#include <optional>
#include <string>

#include "cli/commands.hpp"

namespace CLI {
class App;
}

namespace vesk::cli {

struct PollOptions {
    std::string perch;
    std::string action;  // "listen", the one action
    bool live = false;
    bool psyche = false;
    std::optional<std::string> pane;  // default: TMUX_PANE
    std::string program;              // empty: any program but a shell
    bool require_record = false;
};

// Declares the command's arguments and options on `command`, filling `options`.
void add_poll_options(CLI::App& command, PollOptions& options);

// Runs the listener until it is stopped (exit 0); exit 2 at once for --live
// under the live wrapper; exit 1 with one line on `io.err` when the perch is
// served already, no pane is named or the pane does not exist, the pane goes
// away, the multiplexer cannot be found or the spool fails. Notes about
// deliveries that were put back go to `io.err` as they happen.
[[nodiscard]] int poll(Streams io, const PollOptions& options);

// Declares the command's arguments and options on `command` (add_poll_options);
// running it puts the exit status into `status`.
void add_poll(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
