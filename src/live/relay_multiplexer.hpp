// The multiplexer verbs the listener delivers through, over the live
// wrapper's own relay instead of a tmux server: a paste is written into the
// agent's terminal (bracketed when the agent asked for it), the screen is read
// from the relay's model, and nothing is written while the person types.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "delivery/multiplexer.hpp"
#include "live/terminal_relay.hpp"

namespace vesk {

// How long the person's keys are held back at the most while a delivery
// runs: past the paste and its Enters of an agent that reads at once.
inline constexpr std::chrono::milliseconds KEY_HOLD_LIMIT{3000};

// One pane: the agent's terminal, named `pane`, running `program`. Holds a
// reference to the relay, which outlives it. From a paste until
// end_delivery (KEY_HOLD_LIMIT at the most) the person's keys are held back,
// and an Enter is refused once the person has typed since the paste: their
// keys never join mail in a draft that is then submitted. The agent's pane
// exists while its terminal is open and its process runs.
class RelayMultiplexer final : public Multiplexer {
  public:
    // A paste is refused while the person's draft holds typed text or within
    // `quiet` of their last key.
    RelayMultiplexer(TerminalRelay& relay, std::string pane, std::string program,
                     std::chrono::milliseconds quiet);

    // Keeps `text` under `name` until it is pasted or deleted.
    [[nodiscard]] std::expected<void, MultiplexerError> load_buffer(std::string_view name,
                                                                    std::string_view text) override;

    // Passes on the person's pending keys, then writes the buffer into the
    // agent's terminal as one paste (markers when the screen model shows
    // bracketed paste on) and deletes it. Fails, writing nothing, when the
    // pane or the buffer is unknown, the agent's terminal has closed or the
    // person is typing (the message says why); fails when the write fails.
    [[nodiscard]] std::expected<void, MultiplexerError> paste_buffer(
        std::string_view name, std::string_view pane) override;

    [[nodiscard]] std::expected<void, MultiplexerError> delete_buffer(
        std::string_view name) override;

    // "Enter" alone: a carriage return, as the key sends it.
    [[nodiscard]] std::expected<void, MultiplexerError> send_key(std::string_view pane,
                                                                 std::string_view key) override;

    // Relays what the agent wrote so far, then the model's rows.
    [[nodiscard]] std::expected<std::string, MultiplexerError> capture(
        std::string_view pane) override;

    // True while the agent's terminal is open.
    [[nodiscard]] std::expected<bool, MultiplexerError> pane_exists(std::string_view pane) override;

    // The pane while it exists: `program`, and as not_ready why the person
    // keeps mail out now (typing_refusal), empty when they do not.
    [[nodiscard]] std::expected<std::optional<PaneState>, MultiplexerError> pane_state(
        std::string_view pane) override;

    // Lets the person's keys go again.
    void end_delivery(std::string_view pane) override;

  private:
    [[nodiscard]] std::expected<void, MultiplexerError> check_pane(std::string_view pane);

    TerminalRelay& relay_;
    std::string pane_;
    std::string program_;
    std::chrono::milliseconds quiet_;
    std::map<std::string, std::string, std::less<>> buffers_;
    bool agent_ended_ = false;
    // The last paste of the delivery that runs, if one does.
    std::optional<std::chrono::steady_clock::time_point> pasted_;
};

}  // namespace vesk
