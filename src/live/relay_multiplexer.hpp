// The multiplexer verbs the listener delivers through, over the live
// wrapper's own relay instead of a tmux server: a paste is written into the
// agent's terminal (bracketed when the agent asked for it), the screen is read
// from the relay's model, and nothing is written while the person types.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "delivery/multiplexer.hpp"
#include "live/terminal_relay.hpp"

namespace vesk {

// One pane: the agent's terminal, named `pane`, running `program`. Holds a
// reference to the relay, which outlives it.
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

    [[nodiscard]] std::expected<std::optional<PaneState>, MultiplexerError> pane_state(
        std::string_view pane) override;

  private:
    [[nodiscard]] std::expected<void, MultiplexerError> check_pane(std::string_view pane);

    TerminalRelay& relay_;
    std::string pane_;
    std::string program_;
    std::chrono::milliseconds quiet_;
    std::map<std::string, std::string, std::less<>> buffers_;
    bool agent_ended_ = false;
};

}  // namespace vesk
