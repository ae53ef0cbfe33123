// The agent's seat on the wrapper's own console (see agent_seat.hpp), where
// no screen model is built (the Windows build): the agent is a TerminalChild
// in the wrapper's terminal, mail is typed through the multiplexer's pane,
// and the turns look at the agent and the watch in short steps.
#include <algorithm>
#include <utility>

#include "live/agent_seat.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;

// One step of a turn's wait.
constexpr milliseconds TURN_STEP{100};

}  // namespace

struct AgentSeat::State {
    Multiplexer* multiplexer = nullptr;
    std::string pane;
    std::optional<platform::TerminalChild> agent;
};

AgentSeat::AgentSeat(std::unique_ptr<State> state) : state_(std::move(state)) {}

AgentSeat::~AgentSeat() = default;

bool AgentSeat::needs_pane() {
    return true;
}

std::expected<std::unique_ptr<AgentSeat>, std::string> AgentSeat::open(SeatOptions options) {
    if (options.multiplexer == nullptr) return std::unexpected("no multiplexer to type mail with");
    auto state = std::make_unique<State>();
    state->multiplexer = options.multiplexer;
    state->pane = std::move(options.pane);
    return std::unique_ptr<AgentSeat>(new AgentSeat(std::move(state)));
}

std::expected<void, std::error_code> AgentSeat::start(const std::vector<std::string>& command,
                                                      const std::vector<platform::EnvChange>& env) {
    auto child = platform::TerminalChild::start(command, env);
    if (!child) return std::unexpected(child.error());
    state_->agent = std::move(*child);
    return {};
}

bool AgentSeat::keeps_agent_across_exec() const {
    return platform::replacement_keeps_children();
}

std::expected<SeatCarried, std::error_code> AgentSeat::keep_across_exec() {
    // The agent is on the console the successor inherits: nothing to carry.
    return SeatCarried{};
}

void AgentSeat::end_carry() {}

std::expected<void, std::error_code> AgentSeat::adopt(std::uint32_t pid, const SeatCarried&) {
    state_->agent = platform::TerminalChild::adopt(pid);
    return {};
}

void AgentSeat::let_go(const SeatCarried&) {}

std::uint32_t AgentSeat::pid() const {
    return state_->agent ? state_->agent->pid() : 0;
}

std::expected<std::optional<platform::ChildEnd>, std::error_code> AgentSeat::wait_for(
    milliseconds timeout) {
    if (!state_->agent) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    return state_->agent->wait_for(timeout);
}

void AgentSeat::request_end() {
    if (state_->agent) state_->agent->request_end();
}

void AgentSeat::kill() {
    if (state_->agent) state_->agent->kill();
}

void AgentSeat::ended() {
    state_->agent.reset();
    platform::take_terminal_back();
}

Multiplexer& AgentSeat::multiplexer() {
    return *state_->multiplexer;
}

const std::string& AgentSeat::pane() const {
    return state_->pane;
}

std::expected<bool, std::error_code> AgentSeat::wait_turn(
    platform::DirectoryWatch* watch, std::chrono::steady_clock::time_point until) {
    // The agent's end is seen by the next turn's wait_for: a short step.
    const auto left = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
    const auto step = std::clamp(left, milliseconds(0), TURN_STEP);
    if (!watch) {
        platform::sleep_for(step);
        return false;
    }
    return watch->wait(step);
}

void AgentSeat::wake_turn() const {}

}  // namespace vesk
