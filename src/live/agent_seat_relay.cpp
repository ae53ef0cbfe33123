// The agent's seat on a pseudo-terminal of the wrapper's own (see
// agent_seat.hpp). Three threads meet here:
// - the wrapper's thread starts and ends the agent and sleeps in wait_turn on
//   a wake that the process's signals (a child's end, a stop request, a
//   hang-up) and the other threads trigger;
// - the relay thread, one per agent, sleeps in one wait on the person's
//   terminal, the agent's terminal and its own wake (a window change, a job
//   stop, its end), and relays what arrived while it holds the seat's lock;
// - the mail thread (the listener) writes into the agent's terminal through
//   the seat's multiplexer, each call under the same lock.
// So nothing the person types lands inside a paste (a paste is one write
// under the lock, and their keys are held back until the delivery ends), and
// the agent's output keeps flowing between the listener's calls and during
// them (each look at the screen relays it first).
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "live/agent_seat.hpp"
#include "live/relay_multiplexer.hpp"
#include "live/seat_multiplexer.hpp"
#include "live/terminal_relay.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/signals.hpp"
#include "platform/stream.hpp"
#include "platform/terminal_mode.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a held person's terminal is looked at again: only while a
// delivery holds their keys back.
constexpr milliseconds HELD_LOOK{50};
// The steps of a wait for the agent's end.
constexpr milliseconds END_LOOK{20};

// The name of the agent's pane for the listener: its pane lock is this
// perch's own.
std::string seat_pane(std::string_view perch) {
    return "live:" + std::string(perch);
}

}  // namespace

struct AgentSeat::State {
    State(SeatOptions options, platform::Wake turn, platform::Wake relay)
        : program(std::move(options.program)),
          pane(seat_pane(options.perch)),
          turn_wake(std::move(turn)),
          relay_wake(std::move(relay)),
          events(turn_wake),
          windows(relay_wake),
          job_stops(relay_wake),
          multiplexer(mutex, pane, program) {}

    const std::string program;
    const std::string pane;
    const platform::Stream person_in = platform::standard_input();
    const platform::Stream person_out = platform::standard_output();
    platform::Wake turn_wake;   // the wrapper's thread
    platform::Wake relay_wake;  // the relay thread
    platform::ProcessEvents events;
    platform::WindowChanges windows;
    platform::JobStops job_stops;

    std::mutex mutex;  // guards what follows, and every use of the agent's terminal
    std::optional<platform::PseudoTerminal> agent;
    std::optional<TerminalRelay> relay;
    std::optional<RelayMultiplexer> agent_multiplexer;
    std::optional<platform::RawMode> raw;
    SeatMultiplexer multiplexer;

    std::thread relay_thread;
    std::atomic<bool> relay_stop{false};

    // The person's window size; the usual default where they have no terminal.
    [[nodiscard]] platform::WindowSize person_size() const {
        return platform::window_size(person_out).value_or(platform::WindowSize{});
    }

    // Raw mode on the person's terminal, where it is one (a pipe is relayed
    // as it is). The lock is held.
    void enter_raw() {
        if (raw) return;
        if (auto entered = platform::RawMode::enter(person_in)) raw.emplace(std::move(*entered));
    }

    void leave_raw() {
        if (raw) (void)raw->restore();
        raw.reset();
    }

    // The relay thread for the current agent; stop_relay waits for it to end
    // between two rounds.
    void start_relay();
    void stop_relay();
    // Sets the relay up on `agent`, now the agent's terminal. The lock is held.
    void attach(platform::PseudoTerminal agent, platform::WindowSize size);
    void relay_loop();
    // One round under the lock after the wait; false once the relay ends.
    bool relay_round();
    void follow_window();
    void stop_for_job();
};

void AgentSeat::State::relay_loop() {
    for (;;) {
        std::vector<platform::Stream> streams;
        std::optional<milliseconds> timeout;
        {
            const std::lock_guard lock(mutex);
            if (relay_stop.load()) return;
            streams = relay->waited(Clock::now());
            if (relay->keys_held(Clock::now())) timeout = HELD_LOOK;
        }
        // Asleep without the lock: the listener may write meanwhile.
        if (const auto ready = platform::wait_readable(streams, timeout); !ready) {
            turn_wake.wake();
            return;
        }
        if (!relay_round()) return;
    }
}

bool AgentSeat::State::relay_round() {
    std::unique_lock lock(mutex);
    if (relay_stop.load()) return false;
    const auto event = relay->step(milliseconds(0));
    if (!event || *event == RelayEvent::AgentEnded) {
        // The wrapper's thread reaps the agent and ends the seat's relay.
        turn_wake.wake();
        return false;
    }
    if (windows.take()) follow_window();
    if (job_stops.take()) {
        lock.unlock();
        stop_for_job();
    }
    return true;
}

void AgentSeat::State::follow_window() {
    // A failed resize leaves the agent at its old size; the relay goes on.
    (void)relay->resize(person_size());
}

void AgentSeat::State::stop_for_job() {
    // The person's shell gets its terminal back as it left it; on continue
    // the agent's screen is relayed in raw mode again, at the size now.
    {
        const std::lock_guard lock(mutex);
        leave_raw();
    }
    platform::stop_until_continued();
    const std::lock_guard lock(mutex);
    enter_raw();
    if (relay) follow_window();
}

void AgentSeat::State::start_relay() {
    relay_stop.store(false);
    (void)relay_wake.take();
    relay_thread = std::thread([this] { relay_loop(); });
}

void AgentSeat::State::stop_relay() {
    relay_stop.store(true);
    relay_wake.wake();
    if (relay_thread.joinable()) relay_thread.join();
}

void AgentSeat::State::attach(platform::PseudoTerminal started, platform::WindowSize size) {
    agent.emplace(std::move(started));
    relay.emplace(*agent, person_in, person_out, relay_wake, size);
    agent_multiplexer.emplace(*relay, pane, program, TYPING_QUIET);
    multiplexer.attach(&*agent_multiplexer);
}

// A size other than `size`, for a change of the window that makes the agent
// redraw (a change to the same size tells the agent nothing).
platform::WindowSize other_size(platform::WindowSize size) {
    auto other = size;
    other.rows = static_cast<std::uint16_t>(size.rows > 1 ? size.rows - 1 : size.rows + 1);
    return other;
}

AgentSeat::AgentSeat(std::unique_ptr<State> state) : state_(std::move(state)) {}

AgentSeat::~AgentSeat() {
    if (!state_) return;
    ended();
}

bool AgentSeat::needs_pane() {
    return false;
}

std::expected<std::unique_ptr<AgentSeat>, std::string> AgentSeat::open(SeatOptions options) {
    auto turn = platform::Wake::create();
    auto relay = platform::Wake::create();
    if (!turn || !relay) {
        return std::unexpected("cannot make a wake: " +
                               (turn ? relay.error() : turn.error()).message());
    }
    auto state = std::make_unique<State>(std::move(options), std::move(*turn), std::move(*relay));
    return std::unique_ptr<AgentSeat>(new AgentSeat(std::move(state)));
}

std::expected<void, std::error_code> AgentSeat::start(const std::vector<std::string>& command,
                                                      const std::vector<platform::EnvChange>& env) {
    State& s = *state_;
    const auto size = s.person_size();
    // Raw before the agent runs: a key typed as it starts reaches it as typed,
    // never through the person's terminal's line editing.
    {
        const std::lock_guard lock(s.mutex);
        s.enter_raw();
    }
    auto agent = platform::PseudoTerminal::start(command, env, size);
    if (!agent) {
        const std::lock_guard lock(s.mutex);
        s.leave_raw();
        return std::unexpected(agent.error());
    }
    {
        const std::lock_guard lock(s.mutex);
        s.attach(std::move(*agent), size);
    }
    s.start_relay();
    return {};
}

bool AgentSeat::keeps_agent_across_exec() const {
    return platform::replacement_keeps_children();
}

std::expected<SeatCarried, std::error_code> AgentSeat::keep_across_exec() {
    State& s = *state_;
    if (!s.relay_thread.joinable()) return SeatCarried{};
    s.stop_relay();
    const std::lock_guard lock(s.mutex);
    if (!s.agent) return SeatCarried{};
    auto kept = s.agent->keep_across_exec();
    if (!kept) {
        s.start_relay();
        return std::unexpected(kept.error());
    }
    SeatCarried carried{*kept, std::nullopt};
    if (s.raw) {
        if (auto mode = s.raw->carried_mode(); !mode.empty()) carried.person_mode = std::move(mode);
    }
    return carried;
}

void AgentSeat::end_carry() {
    State& s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        if (!s.agent || s.relay_thread.joinable()) return;
        s.agent->close_on_exec();
    }
    s.start_relay();
}

std::expected<void, std::error_code> AgentSeat::adopt(std::uint32_t pid,
                                                      const SeatCarried& carried) {
    State& s = *state_;
    if (!carried.terminal || carried.terminal->pid != pid) {
        let_go(carried);
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    {
        // In raw mode since before the exec: the mode to put back is the one
        // carried, never raw itself.
        const std::lock_guard lock(s.mutex);
        if (carried.person_mode) {
            if (auto adopted = platform::RawMode::adopt(s.person_in, *carried.person_mode)) {
                s.raw.emplace(std::move(*adopted));
            }
        } else {
            s.enter_raw();
        }
    }
    auto agent = platform::PseudoTerminal::adopt(*carried.terminal);
    const std::lock_guard lock(s.mutex);
    if (!agent) {
        s.leave_raw();
        return std::unexpected(agent.error());
    }
    const auto size = s.person_size();
    s.attach(std::move(*agent), size);
    // The screen model starts blank: the agent redraws for a new window
    // size. A failed resize leaves it to draw at its next change.
    if (s.relay->resize(other_size(size))) (void)s.relay->resize(size);
    s.relay->count_key_now();
    s.start_relay();
    return {};
}

void AgentSeat::let_go(const SeatCarried& carried) {
    State& s = *state_;
    // Adopted only to be closed: whatever still runs on it gets its hang-up.
    if (carried.terminal) (void)platform::PseudoTerminal::adopt(*carried.terminal);
    if (!carried.person_mode) return;
    if (auto adopted = platform::RawMode::adopt(s.person_in, *carried.person_mode)) {
        (void)adopted->restore();
    }
}

std::uint32_t AgentSeat::pid() const {
    const std::lock_guard lock(state_->mutex);
    return state_->agent ? state_->agent->pid() : 0;
}

std::expected<std::optional<platform::ChildEnd>, std::error_code> AgentSeat::wait_for(
    milliseconds timeout) {
    State& s = *state_;
    const auto until = Clock::now() + timeout;
    for (;;) {
        {
            // Under the lock: the reap changes what the listener's calls read.
            const std::lock_guard lock(s.mutex);
            if (!s.agent) return std::unexpected(std::make_error_code(std::errc::no_child_process));
            auto end = s.agent->wait_for(milliseconds(0));
            if (!end || *end) return end;
        }
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(END_LOOK);
    }
}

void AgentSeat::request_end() {
    const std::lock_guard lock(state_->mutex);
    if (state_->agent) state_->agent->request_end();
}

void AgentSeat::kill() {
    const std::lock_guard lock(state_->mutex);
    if (state_->agent) state_->agent->kill();
}

void AgentSeat::ended() {
    State& s = *state_;
    s.relay_stop.store(true);
    s.relay_wake.wake();
    if (s.relay_thread.joinable()) s.relay_thread.join();
    const std::lock_guard lock(s.mutex);
    s.multiplexer.attach(nullptr);
    s.agent_multiplexer.reset();
    s.relay.reset();
    // Closing the master hangs up whatever still holds the agent's terminal.
    s.agent.reset();
    s.leave_raw();
}

Multiplexer& AgentSeat::multiplexer() {
    return state_->multiplexer;
}

const std::string& AgentSeat::pane() const {
    return state_->pane;
}

std::expected<bool, std::error_code> AgentSeat::wait_turn(platform::DirectoryWatch* watch,
                                                          Clock::time_point until) {
    State& s = *state_;
    // While no relay runs, its wake (a job stop) is this thread's to answer.
    const bool relaying = s.relay_thread.joinable();
    std::vector<platform::Stream> streams{s.turn_wake.stream()};
    if (watch) streams.push_back(watch->stream());
    if (!relaying) streams.push_back(s.relay_wake.stream());
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    const auto ready = platform::wait_readable(streams, std::max(left, milliseconds(0)));
    if (!ready) return std::unexpected(ready.error());
    (void)s.turn_wake.take();
    if (!relaying && s.relay_wake.take() && s.job_stops.take()) {
        // The person's terminal is in its own mode already.
        platform::stop_until_continued();
    }
    if (!watch || !(*ready)[1]) return false;
    return watch->wait(milliseconds(0));
}

void AgentSeat::wake_turn() const {
    state_->turn_wake.wake();
}

}  // namespace vesk
