// The live wrapper between the person's terminal and the agent's: what the
// person types goes to the agent unchanged (bracketed paste included), what
// the agent writes goes to the person's terminal unchanged and into a model of
// the agent's screen. It sleeps in one wait on the person's terminal, the
// agent's terminal and a wake, so an idle relay costs nothing. It records when
// the person last typed and whether their draft holds typed text, so that
// mail is written into the agent's terminal only while the person is not
// typing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/screen_model.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/stream.hpp"

namespace vesk {

// A relay that could not go on: one line saying what failed and why.
struct RelayError {
    std::string message;

    bool operator==(const RelayError&) const = default;
};

// What one round of the relay saw.
enum class RelayEvent {
    Quiet,        // the wait ran out (or a signal cut it short)
    Relayed,      // bytes went one way or both
    Woken,        // the wake was triggered
    PersonEnded,  // the person's terminal closed
    AgentEnded,   // the agent's terminal closed: the agent and all it started let go of it
};

// Whether mail may be written into the agent's terminal now: nothing when it
// may, otherwise why not, as the end of a sentence. It may not while the
// person's draft holds text they typed, nor within `quiet` of their last key.
[[nodiscard]] std::optional<std::string> typing_refusal(
    bool draft_typed, std::optional<std::chrono::steady_clock::time_point> last_key,
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds quiet);

// Holds references to the agent's terminal and the wake: both outlive it.
class TerminalRelay {
  public:
    // Relays between the person's terminal (read from `person_in`, written to
    // `person_out`) and `agent`, whose screen is modelled at `size`.
    TerminalRelay(platform::PseudoTerminal& agent, platform::Stream person_in,
                  platform::Stream person_out, const platform::Wake& wake,
                  platform::WindowSize size);

    // One round: waits up to `timeout` (nothing: no limit) for the person's
    // keys, the agent's output or the wake, and relays what arrived, the
    // person's keys first. Fails when a read or a write fails (a write to
    // either side is checked; bytes read are never dropped silently).
    [[nodiscard]] std::expected<RelayEvent, RelayError> step(
        std::optional<std::chrono::milliseconds> timeout);

    // Relays the agent's output alone for up to `timeout` (0: what is there
    // now), leaving the person's keys waiting: used while mail is being
    // written, so that nothing the person types lands inside it. AgentEnded
    // once the agent's terminal closed.
    [[nodiscard]] std::expected<RelayEvent, RelayError> relay_agent_output(
        std::chrono::milliseconds timeout);

    // Passes on what the person has typed and the relay has not passed on yet
    // (without waiting): done before anything is written into the agent's
    // terminal.
    [[nodiscard]] std::expected<void, RelayError> pass_pending_keys();

    // Writes `bytes` into the agent's terminal as if typed. Fails when the
    // write fails; after a failure part of `bytes` may have been written.
    [[nodiscard]] std::expected<void, RelayError> write_to_agent(std::string_view bytes);

    // Gives the agent's terminal and the screen model the window size `size`.
    [[nodiscard]] std::expected<void, RelayError> resize(platform::WindowSize size);

    // Keeps the person's keys back (unread, in their terminal) until
    // `until` or release_keys(), whichever comes first: while mail is in the
    // agent's draft, so that nothing the person types joins it. step() then
    // relays the agent's output alone.
    void hold_keys(std::chrono::steady_clock::time_point until);
    void release_keys();
    // True while the person's keys are held back at `now` (a hold that ran
    // out is released here).
    [[nodiscard]] bool keys_held(std::chrono::steady_clock::time_point now);

    // What a wait outside the relay waits on before calling step(): the
    // person's terminal unless their keys are held or it closed, the
    // agent's terminal and the wake.
    [[nodiscard]] std::vector<platform::Stream> waited(std::chrono::steady_clock::time_point now);

    [[nodiscard]] const ScreenModel& screen() const { return screen_; }

    // The agent's process id, as its terminal has it.
    [[nodiscard]] std::uint32_t agent_pid() const { return agent_.pid(); }

    // When the person last typed; nothing before their first key.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_key() const {
        return last_key_;
    }

    // Counts as a key of the person's now: after a handoff, where their last
    // key before it is not known, mail waits the quiet time after a key,
    // and meanwhile the agent's redraw shows the screen model their draft.
    void count_key_now() { last_key_ = std::chrono::steady_clock::now(); }

    // True when the person typed since their last Enter (or Ctrl-C, which
    // clears an agent's draft) and the screen does not show their draft empty.
    [[nodiscard]] bool draft_typed() const;

  private:
    [[nodiscard]] std::expected<bool, RelayError> relay_person();
    [[nodiscard]] std::expected<bool, RelayError> relay_agent();
    void note_keys(std::string_view keys);

    platform::PseudoTerminal& agent_;
    platform::Stream person_in_;
    platform::Stream person_out_;
    const platform::Wake& wake_;
    ScreenModel screen_;
    std::optional<std::chrono::steady_clock::time_point> last_key_;
    bool typed_ = false;
    bool in_paste_ = false;  // inside the person's own bracketed paste
    std::optional<std::chrono::steady_clock::time_point> held_until_;
    bool person_ended_ = false;  // their terminal closed: nothing more is read there
};

}  // namespace vesk
