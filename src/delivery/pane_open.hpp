// New panes of the multiplexer for the commands that start agents there
// (`vesk resume`, `vesk spawn`): a new window of a session, a split of a
// named pane, or a new session, each running one program in a given working
// directory with given environment variables. The program's arguments reach
// the multiplexer one by one, never through a shell.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/command_multiplexer.hpp"
#include "delivery/multiplexer.hpp"

namespace vesk {

// Where a new pane goes.
struct PanePlace {
    enum class Kind {
        Window,   // a new window of the session `target` ("" the current one)
        Split,    // the pane `target` split in two
        Session,  // the first window of a new session named `target`
    };
    Kind kind = Kind::Window;
    std::string target;
    bool focus = false;  // Window and Split: the new pane becomes the current one

    bool operator==(const PanePlace&) const = default;
};

// What the new pane runs.
struct PaneLaunch {
    std::string name;                                      // the window's name (not for a split)
    std::filesystem::path dir;                             // the program's working directory
    std::vector<std::pair<std::string, std::string>> env;  // set for the program
    std::vector<std::string> command;                      // the program and its arguments

    bool operator==(const PaneLaunch&) const = default;
};

// The pane made, as the multiplexer names it: "%7" and "@3".
struct OpenedPane {
    std::string pane;
    std::string window;

    bool operator==(const OpenedPane&) const = default;
};

// The multiplexer's arguments (after its program and server options) that
// open `launch` at `place` and print the new pane's and window's ids on one
// line. Pure.
[[nodiscard]] std::vector<std::string> open_pane_arguments(const PanePlace& place,
                                                           const PaneLaunch& launch);

// The ids in the line printed by the command of open_pane_arguments; fails
// when it holds no "%N @M". Pure.
[[nodiscard]] std::expected<OpenedPane, MultiplexerError> parse_opened_pane(
    std::string_view output);

// The command-line multiplexer of this system (system_multiplexer's, with
// the program's command line at hand).
[[nodiscard]] std::expected<std::unique_ptr<CommandMultiplexer>, MultiplexerError>
system_command_multiplexer();

// Opens the pane. Fails with a line naming the place and the multiplexer's
// own complaint when it refuses (no server, no such pane or session), cannot
// be run, or prints no ids.
[[nodiscard]] std::expected<OpenedPane, MultiplexerError> open_pane(
    const CommandMultiplexer& multiplexer, const PanePlace& place, const PaneLaunch& launch);

// The name of the session of the client this process runs in (TMUX names
// its server). Fails with a line when no server answers there.
[[nodiscard]] std::expected<std::string, MultiplexerError> current_session(
    const CommandMultiplexer& multiplexer);

// Whether a session named `name` exists on the server; false also when no
// server runs. Fails only when the multiplexer cannot be run.
[[nodiscard]] std::expected<bool, MultiplexerError> session_exists(
    const CommandMultiplexer& multiplexer, std::string_view name);

}  // namespace vesk
