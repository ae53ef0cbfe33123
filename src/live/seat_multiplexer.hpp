// The multiplexer port the live wrapper's listener keeps for the wrapper's
// whole run, over whichever agent runs now: each call is made under the
// seat's lock and passed to that agent's own multiplexer (a RelayMultiplexer
// over its terminal). A delivery belongs to the agent it began with: once
// that agent has ended, the delivery's pane is gone, even when the next agent
// already runs, so that the listener puts the batch back at once and no Enter
// meant for one agent reaches another.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/multiplexer.hpp"

namespace vesk {

class SeatMultiplexer final : public Multiplexer {
  public:
    // One pane named `pane` whose program is `program`; calls lock `mutex`,
    // which outlives the object.
    SeatMultiplexer(std::mutex& mutex, std::string pane, std::string program);

    // The agent that runs now, or none (nullptr). The caller holds the
    // mutex; `agent` outlives its attachment.
    void attach(Multiplexer* agent);

    // Each of these begins a delivery (when none runs) and fails while no
    // agent of that delivery runs; otherwise the agent's answer.
    [[nodiscard]] std::expected<void, MultiplexerError> load_buffer(std::string_view name,
                                                                    std::string_view text) override;
    [[nodiscard]] std::expected<void, MultiplexerError> paste_buffer(
        std::string_view name, std::string_view pane) override;
    [[nodiscard]] std::expected<void, MultiplexerError> delete_buffer(
        std::string_view name) override;
    [[nodiscard]] std::expected<void, MultiplexerError> send_key(std::string_view pane,
                                                                 std::string_view key) override;

    // The agent's screen; fails while no agent of the delivery runs.
    [[nodiscard]] std::expected<std::string, MultiplexerError> capture(
        std::string_view pane) override;

    // During a delivery: whether its agent still has its terminal. Between
    // deliveries the pane is the wrapper's and exists for as long as it runs.
    [[nodiscard]] std::expected<bool, MultiplexerError> pane_exists(std::string_view pane) override;

    // As pane_exists; between deliveries, while no agent runs (or it has just
    // ended), the pane exists but is not ready, saying why.
    [[nodiscard]] std::expected<std::optional<PaneState>, MultiplexerError> pane_state(
        std::string_view pane) override;

    // Ends the delivery, and tells the agent's multiplexer.
    void end_delivery(std::string_view pane) override;

  private:
    // The agent of the delivery that runs (or of one begun now), if it runs.
    [[nodiscard]] Multiplexer* delivery_agent();
    [[nodiscard]] std::expected<Multiplexer*, MultiplexerError> agent_for(std::string_view pane);
    [[nodiscard]] PaneState not_ready(std::string reason) const;

    std::mutex& mutex_;
    const std::string pane_;
    const std::string program_;
    Multiplexer* agent_ = nullptr;
    std::uint64_t generation_ = 0;  // counts attachments
    std::optional<std::uint64_t> delivering_;
};

}  // namespace vesk
