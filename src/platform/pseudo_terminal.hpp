// A program started on a pseudo-terminal that this process owns: the program
// sees a terminal of its own (its controlling terminal, in a new session),
// this process holds the other side and relays to and from it. When the owner
// closes its side or dies, the program gets a hang-up (POSIX: SIGHUP; Windows:
// the pseudo console closes and ends the programs attached to it).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/stream.hpp"
#include "platform/terminal_child.hpp"
#include "platform/terminal_mode.hpp"

namespace vesk::platform {

// Move-only. Destroying the object closes this side (the program gets its
// hang-up) and leaves the program to end by it: it neither waits nor kills.
class PseudoTerminal {
  public:
    // Starts command[0] (searched in PATH) with command[1..] and this
    // process's environment changed by `env`, in the current directory, on a
    // new pseudo-terminal of window size `size`. POSIX: in a new session whose
    // controlling terminal is the pseudo-terminal, on it as standard input,
    // output and error, every signal at its default. Fails with the error of
    // the start (a program that cannot be found: no such file or directory);
    // nothing is left running then.
    [[nodiscard]] static std::expected<PseudoTerminal, std::error_code> start(
        const std::vector<std::string>& command, const std::vector<EnvChange>& env,
        WindowSize size);

    PseudoTerminal(PseudoTerminal&& other) noexcept;
    PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;
    ~PseudoTerminal();

    // The program's process id; 0 once closed.
    [[nodiscard]] std::uint32_t pid() const;

    // What the program writes to its terminal is read from `output()`; what
    // is written to `input()` it reads as typed. Both are the one master
    // descriptor on POSIX; two pipes on Windows. Invalid once hung up.
    [[nodiscard]] Stream output() const;
    [[nodiscard]] Stream input() const;

    // Gives the terminal window size `size`; the program is told (SIGWINCH).
    // Fails with the system error; after hang_up, with "bad file descriptor".
    [[nodiscard]] std::expected<void, std::error_code> resize(WindowSize size);

    // Waits up to `timeout` for the program to end: its end (reaped), or
    // nothing while it still runs. Fails with the system error (already
    // reaped: no child process).
    [[nodiscard]] std::expected<std::optional<ChildEnd>, std::error_code> wait_for(
        std::chrono::milliseconds timeout);

    // Asks the program to end (SIGTERM to its process group; Windows, where
    // no such request exists: as kill). Nothing once it was reaped.
    void request_end();

    // Ends the program at once (SIGKILL to its process group;
    // TerminateProcess). Nothing once it was reaped.
    void kill();

    // Closes this side now: the program gets its hang-up. Reports the error
    // of the close itself; later calls do nothing.
    std::error_code hang_up();

  private:
    struct State;
    explicit PseudoTerminal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesk::platform
