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

// What crosses an exec of the owner so that the program replacing it owns the
// same terminal (see PseudoTerminal::keep_across_exec and adopt): the master's
// descriptor number and the program's process id.
struct CarriedTerminal {
    std::int64_t master = -1;
    std::uint32_t pid = 0;

    bool operator==(const CarriedTerminal&) const = default;
};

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

    // Takes over the terminal that the process this one replaced (by an exec)
    // carried across it: the master inherited as `carried.master`, and the
    // program `carried.pid`, still this process's child. From then on the
    // master is closed on exec again. Fails with bad_file_descriptor when no
    // such descriptor is open or it is a standard stream (0, 1, 2),
    // invalid_argument when it is not a pseudo-terminal's master side (both
    // leave the descriptor alone), no_child_process when the program is not
    // this process's child (the master is closed then: the program gets its
    // hang-up, and a program that is not ours nothing). A program that has
    // ended and not been waited for is adopted: wait_for reports its end.
    // Windows, where nothing is carried: not_supported.
    [[nodiscard]] static std::expected<PseudoTerminal, std::error_code> adopt(
        const CarriedTerminal& carried);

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

    // Keeps the master open across this process's next exec, so that the
    // program keeps its terminal and the replacing program adopts it (adopt);
    // what it needs is returned. Programs this process starts meanwhile
    // inherit the master too, so call it just before the exec, and
    // close_on_exec after one that failed. Fails with the system error, with
    // bad_file_descriptor after hang_up; Windows, where a replacement is a new
    // process: not_supported.
    [[nodiscard]] std::expected<CarriedTerminal, std::error_code> keep_across_exec();

    // Undoes keep_across_exec: no program started later inherits the master.
    void close_on_exec();

    // Closes this side now: the program gets its hang-up. Reports the error
    // of the close itself; later calls do nothing.
    std::error_code hang_up();

  private:
    struct State;
    explicit PseudoTerminal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesk::platform
