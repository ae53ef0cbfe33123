// Where the live wrapper runs its agent and how mail reaches it. Where the
// agent's screen can be modelled (agent_seat_relay.cpp, built with libvterm)
// the agent runs on a pseudo-terminal the wrapper owns: the person's terminal
// is relayed to it in raw mode, and mail is written into the agent's terminal
// itself, so no multiplexer is needed. Elsewhere (agent_seat_console.cpp, the
// Windows build) the agent runs on the wrapper's own console and mail is typed
// through the multiplexer's pane, as the pane listener does.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "delivery/multiplexer.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/terminal_child.hpp"
#include "platform/watch.hpp"

namespace vesk {

// How long after the person's last key mail waits before it is written into
// the agent's terminal.
inline constexpr std::chrono::milliseconds TYPING_QUIET{2000};

// What a seat is opened with: the multiplexer and pane that a console seat
// types mail through (unused by a relay seat), and the agent program's name,
// which the seat's pane reports as its program.
struct SeatOptions {
    std::string perch;  // names the relay seat's pane, whose lock is the perch's own
    Multiplexer* multiplexer = nullptr;
    std::string pane;
    std::string program;
};

// What an exec of the wrapper carries of its seat to the successor: the
// agent's terminal (its master and the agent's process id) and the mode to put
// back on the person's terminal, which stays in raw mode across the exec.
// Both empty for a seat whose agent runs on the wrapper's own console.
struct SeatCarried {
    std::optional<platform::CarriedTerminal> terminal;
    std::optional<std::string> person_mode;
};

// Owned and driven by the wrapper's thread; the multiplexer it gives is used
// by the mail thread. Not movable.
class AgentSeat {
  public:
    // True when the seat types mail through a multiplexer's pane (--pane).
    [[nodiscard]] static bool needs_pane();

    // Opens the seat on this process's standard input and output (the
    // person's terminal). Fails with the line to report.
    [[nodiscard]] static std::expected<std::unique_ptr<AgentSeat>, std::string> open(
        SeatOptions options);

    AgentSeat(const AgentSeat&) = delete;
    AgentSeat& operator=(const AgentSeat&) = delete;
    // Ends the relay (the agent, if one still runs, gets its hang-up) and
    // puts the person's terminal back in its mode.
    ~AgentSeat();

    // Starts `command` with `env` as the agent. Relay seat: on a new
    // pseudo-terminal at the person's window size, the person's terminal in
    // raw mode while it runs, relayed both ways by a thread of the seat.
    // Fails with the error of the start; nothing runs then. Call only while
    // no agent runs.
    [[nodiscard]] std::expected<void, std::error_code> start(
        const std::vector<std::string>& command, const std::vector<platform::EnvChange>& env);

    // True when the agent can run on across an exec of this process and be
    // taken over by the program that replaces it (keep_across_exec, adopt):
    // where the exec keeps the process and its children (POSIX).
    [[nodiscard]] bool keeps_agent_across_exec() const;

    // Just before an exec: the relay stops between two rounds (nothing read
    // is left unpassed; the person's keys wait in their terminal) and the
    // agent's terminal is kept open across the exec, the person's terminal
    // left in raw mode; what the successor needs is returned. Nothing to carry
    // while no agent runs, or on the console seat. Fails with the system
    // error, the relay running again then. After an exec that failed, call
    // end_carry.
    [[nodiscard]] std::expected<SeatCarried, std::error_code> keep_across_exec();

    // Undoes keep_across_exec after an exec that failed: no later program
    // inherits the agent's terminal, and the relay runs again.
    void end_carry();

    // In the successor of an exec: takes over the running agent `pid` with
    // what the predecessor carried. Relay seat: the person's terminal in raw
    // mode as it was left (the mode carried is the one put back at the end),
    // the agent's terminal adopted and relayed again, and the agent asked to
    // redraw its screen for the new screen model (its window size changed and
    // changed back). Fails with invalid_argument when nothing was carried for
    // `pid`, or with the error of the adoption; what was carried is let go
    // then (let_go). Console seat: the agent is taken over on this console.
    [[nodiscard]] std::expected<void, std::error_code> adopt(std::uint32_t pid,
                                                             const SeatCarried& carried);

    // Lets go of what a predecessor carried and no agent is taken over with:
    // the agent's terminal is closed (whatever still runs on it gets its
    // hang-up) and the person's terminal gets its carried mode back.
    void let_go(const SeatCarried& carried);

    // The agent's process id; 0 while none runs.
    [[nodiscard]] std::uint32_t pid() const;

    // Waits up to `timeout` for the agent to end: its end (reaped), or
    // nothing while it runs. Fails with the system error.
    [[nodiscard]] std::expected<std::optional<platform::ChildEnd>, std::error_code> wait_for(
        std::chrono::milliseconds timeout);

    // Asks the agent to end (SIGTERM to its group); kill ends it at once.
    void request_end();
    void kill();

    // After the agent's end was reaped: the relay stops, the agent's terminal
    // is closed and the person's terminal is back in its own mode (relay
    // seat); the terminal's foreground is taken back (console seat).
    void ended();

    // What the listener delivers through, and the name of the pane there.
    [[nodiscard]] Multiplexer& multiplexer();
    [[nodiscard]] const std::string& pane() const;

    // Sleeps until `until`, a process event (the agent ended, a stop
    // request or hang-up), wake_turn(), or `watch` (when given) having
    // something. True when the watch saw its entry change. Fails with the
    // error of the wait or of the watch (the caller then drops the watch).
    [[nodiscard]] std::expected<bool, std::error_code> wait_turn(
        platform::DirectoryWatch* watch, std::chrono::steady_clock::time_point until);

    // Ends the current or next wait_turn early, from any thread.
    void wake_turn() const;

  private:
    struct State;
    explicit AgentSeat(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesk
