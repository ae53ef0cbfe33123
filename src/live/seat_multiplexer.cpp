/*
 * Passes calls about one pane to the attached agent and ties a delivery to the agent it began
 * with. attach() raises a count; the first buffer or key call of a delivery stores it, and later
 * ones reach the agent only while the two numbers agree. Screen and state reads check the stored
 * number but do not set it. end_delivery() clears it, so the next delivery binds to the agent
 * attached by then.
 */
#include "live/seat_multiplexer.hpp"

#include <utility>

namespace vesk {

SeatMultiplexer::SeatMultiplexer(std::mutex& mutex, std::string pane, std::string program)
    : mutex_(mutex), pane_(std::move(pane)), program_(std::move(program)) {}

// Detaching with nullptr raises the count too. A delivery begun at 1 therefore stays refused when
// the detach makes it 2 and the next agent makes it 3.
void SeatMultiplexer::attach(Multiplexer* agent) {
    agent_ = agent;
    ++generation_;
}

// Binds even while no agent is attached: an agent that comes later does not take that delivery up,
// because the count has moved on.
Multiplexer* SeatMultiplexer::delivery_agent() {
    if (!delivering_) delivering_ = generation_;
    return *delivering_ == generation_ ? agent_ : nullptr;
}

std::expected<Multiplexer*, MultiplexerError> SeatMultiplexer::agent_for(std::string_view pane) {
    // Checked before delivery_agent(), so a wrong pane name begins no delivery.
    if (pane != pane_) return std::unexpected(MultiplexerError{"no pane " + std::string(pane)});
    Multiplexer* agent = delivery_agent();
    if (agent == nullptr) {
        return std::unexpected(MultiplexerError{"the agent of this delivery has ended"});
    }
    return agent;
}

PaneState SeatMultiplexer::not_ready(std::string reason) const {
    PaneState state;
    state.id = pane_;
    state.program = program_;
    state.not_ready = std::move(reason);
    return state;
}

std::expected<void, MultiplexerError> SeatMultiplexer::load_buffer(std::string_view name,
                                                                   std::string_view text) {
    const std::lock_guard lock(mutex_);
    const auto agent = agent_for(pane_);
    if (!agent) return std::unexpected(agent.error());
    return (*agent)->load_buffer(name, text);
}

std::expected<void, MultiplexerError> SeatMultiplexer::paste_buffer(std::string_view name,
                                                                    std::string_view pane) {
    const std::lock_guard lock(mutex_);
    const auto agent = agent_for(pane);
    if (!agent) return std::unexpected(agent.error());
    return (*agent)->paste_buffer(name, pane);
}

std::expected<void, MultiplexerError> SeatMultiplexer::delete_buffer(std::string_view name) {
    const std::lock_guard lock(mutex_);
    const auto agent = agent_for(pane_);
    if (!agent) return std::unexpected(agent.error());
    return (*agent)->delete_buffer(name);
}

std::expected<void, MultiplexerError> SeatMultiplexer::send_key(std::string_view pane,
                                                                std::string_view key) {
    const std::lock_guard lock(mutex_);
    const auto agent = agent_for(pane);
    if (!agent) return std::unexpected(agent.error());
    return (*agent)->send_key(pane, key);
}

std::expected<std::string, MultiplexerError> SeatMultiplexer::capture(std::string_view pane) {
    const std::lock_guard lock(mutex_);
    if (pane != pane_) return std::unexpected(MultiplexerError{"no pane " + std::string(pane)});
    // No stored number counts as ours, so the screen can be read between deliveries without
    // beginning one.
    const bool ours = !delivering_ || *delivering_ == generation_;
    if (agent_ == nullptr || !ours) {
        return std::unexpected(MultiplexerError{"no agent runs in " + pane_});
    }
    return agent_->capture(pane);
}

std::expected<bool, MultiplexerError> SeatMultiplexer::pane_exists(std::string_view pane) {
    const std::lock_guard lock(mutex_);
    if (pane != pane_) return false;
    if (!delivering_) return true;
    if (*delivering_ != generation_ || agent_ == nullptr) return false;
    return agent_->pane_exists(pane);
}

std::expected<std::optional<PaneState>, MultiplexerError> SeatMultiplexer::pane_state(
    std::string_view pane) {
    const std::lock_guard lock(mutex_);
    if (pane != pane_) return std::optional<PaneState>();
    if (delivering_ && (*delivering_ != generation_ || agent_ == nullptr)) {
        return std::optional<PaneState>();
    }
    if (agent_ == nullptr) return not_ready("waits for its agent to start");
    auto state = agent_->pane_state(pane);
    // Between deliveries, an empty answer from an agent still attached becomes a not-ready pane;
    // during one it goes back as it is, and the pane counts as gone.
    if (!state || *state || delivering_) return state;
    return not_ready("waits for its agent to start again");
}

void SeatMultiplexer::end_delivery(std::string_view pane) {
    const std::lock_guard lock(mutex_);
    if (pane != pane_) return;
    // An empty delivering_ never equals the count, so an agent hears only of the end of a delivery
    // bound to its own attachment.
    if (agent_ != nullptr && delivering_ == generation_) agent_->end_delivery(pane);
    delivering_.reset();
}

}  // namespace vesk
