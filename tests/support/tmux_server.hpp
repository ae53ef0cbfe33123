// A private tmux server for the tests that drive a real multiplexer (and for
// the listener benchmark): `tmux -L NAME -f /dev/null`, NAME unique to this
// process, with one pane running a given command, killed with everything in
// it when the object goes. Also what those tests read: a text quoted for the
// shell, the stand-in agent's command line and the records of its log.
// Needs no GoogleTest; tmux runs on POSIX systems only, so the tests that use
// this skip on Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace vesk::testing {

// How long a command these tests run (tmux, the built tool) may take before
// it counts as hung.
inline constexpr std::chrono::milliseconds COMMAND_LIMIT{10000};

// `text` in single quotes for sh, its own single quotes escaped.
[[nodiscard]] std::string shell_quoted(std::string_view text);

// The command that runs the stand-in agent at `agent` logging to `log`, with
// `quirks` (its options, each one word) after it.
[[nodiscard]] std::string stand_in_command(const std::filesystem::path& agent,
                                           const std::filesystem::path& log,
                                           const std::vector<std::string>& quirks = {});

// The complete records of the stand-in agent's log ("<byte count>\n<bytes>\n"
// each), one per submitted draft, in order; a record still being written is
// left out. Empty when the log cannot be read (not written yet).
[[nodiscard]] std::vector<std::string> log_records(const std::filesystem::path& log);

// Looks at `done` every `every` until it holds (true) or `limit` has passed
// (false).
[[nodiscard]] bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                              std::chrono::milliseconds every = std::chrono::milliseconds(25));

struct TmuxPaneSize {
    int width = 100;
    int height = 30;

    bool operator==(const TmuxPaneSize&) const = default;
};

class TmuxServer {
  public:
    // Starts the server with one session whose pane runs `command` (through
    // the shell), of `size`, its window named `window` when not empty. A start
    // that failed leaves started() false and start_errors() saying why; the
    // other members then answer for a server that does not exist.
    explicit TmuxServer(const std::string& command, TmuxPaneSize size = {},
                        const std::string& window = {});
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;
    // Kills the server and every pane in it.
    ~TmuxServer();

    // Runs `tmux -L NAME -f /dev/null ARGS...` to its end (10 s at most); a
    // tmux that could not be run is exit status -1 with the reason as errors.
    [[nodiscard]] platform::ProgramResult tmux(std::vector<std::string> args) const;
    // What `target` (default: the first pane) shows, rows as drawn.
    [[nodiscard]] std::string screen(const std::string& target = {}) const;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] const std::string& start_errors() const { return start_errors_; }
    // The server's name (tmux -L), its first pane's id (%N) and its socket.
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const std::string& pane() const { return pane_; }
    [[nodiscard]] const std::string& socket() const { return socket_; }
    // TMUX as tmux sets it in its panes: the socket first.
    [[nodiscard]] std::string tmux_variable() const { return socket_ + ",0,0"; }

  private:
    std::string name_;
    std::string pane_;
    std::string socket_;
    bool started_ = false;
    std::string start_errors_;
};

}  // namespace vesk::testing
