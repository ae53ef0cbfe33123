// The live wrapper's child on the wrapper's own terminal: started in a
// process group of its own that is made the terminal's foreground group, so
// that the keyboard (Ctrl-C included) reaches the child alone; waited for
// with a timeout; asked to end, then killed. Also the replacement of the
// running process by a successor, and the hang-up request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::platform {

// One change of the environment a child gets: the variable set to `value`,
// or removed when there is none.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const EnvChange&) const = default;
};

// How a child ended: its exit status, or the signal that ended it (then
// `exit_status` is -1; never on Windows).
struct ChildEnd {
    int exit_status = 0;
    int signal = 0;

    bool operator==(const ChildEnd&) const = default;
};

// True when the end was a hang-up: the terminal closed under the program
// (POSIX: SIGHUP; never on Windows).
[[nodiscard]] bool is_hangup(const ChildEnd& end);

// A program started on this process's terminal. Destroying the object leaves
// the program running (the wrapper ends it explicitly). Move-only.
class TerminalChild {
  public:
    // Starts command[0] (searched in PATH) with command[1..] and this
    // process's environment changed by `env`, in the current directory, on
    // the same terminal. POSIX: in a new process group made the terminal's
    // foreground group (when standard input is a terminal), every signal at
    // its default. Windows: on the same console. Fails with the error of the
    // start (a program that cannot be found: no such file or directory).
    [[nodiscard]] static std::expected<TerminalChild, std::error_code> start(
        const std::vector<std::string>& command, const std::vector<EnvChange>& env);

    // Takes over the program with id `pid` that this process started before
    // it replaced itself (replace_process): it is still this process's child.
    [[nodiscard]] static TerminalChild adopt(std::uint32_t pid);

    TerminalChild(TerminalChild&& other) noexcept;
    TerminalChild& operator=(TerminalChild&& other) noexcept;
    ~TerminalChild();

    [[nodiscard]] std::uint32_t pid() const;

    // Waits up to `timeout` for the program to end: its end (reaped), or
    // nothing while it still runs. Fails with the system error (a program
    // that is not this process's child: no child process).
    [[nodiscard]] std::expected<std::optional<ChildEnd>, std::error_code> wait_for(
        std::chrono::milliseconds timeout);

    // Asks the program to end (POSIX: SIGTERM to its process group; Windows,
    // where no such request exists: the same as kill).
    void request_end();

    // Ends the program at once (SIGKILL to its process group; TerminateProcess).
    void kill();

  private:
    struct State;
    explicit TerminalChild(State* state);
    State* state_ = nullptr;
};

// Gives the terminal's foreground back to this process's group after a
// child ended (POSIX; nothing to do on Windows or without a terminal).
void take_terminal_back();

// Replaces this process by command[0] with command[1..] and the environment
// changed by `env`. POSIX: an exec, which keeps the process id, the terminal
// and the children; it returns only on failure, with the error. Windows, with
// no exec: starts the program on the same console, waits for it and ends this
// process with its exit status; returns only when it cannot be started.
[[nodiscard]] std::error_code replace_process(const std::vector<std::string>& command,
                                              const std::vector<EnvChange>& env);

// True where replace_process keeps this process's children as its own
// (POSIX); on Windows the successor is a new process that cannot wait for them.
[[nodiscard]] bool replacement_keeps_children();

// From this call on, a hang-up (SIGHUP: the terminal closed) does not end the
// process but is remembered for hangup_requested(); a request to give up the
// terminal (SIGTTOU) is ignored, so that the process can take the foreground
// back. Nothing to do on Windows, where closing the console is a stop request
// already (catch_stop_requests).
void catch_hangup();

// True once a hang-up caught by catch_hangup() has arrived.
[[nodiscard]] bool hangup_requested();

}  // namespace vesk::platform
