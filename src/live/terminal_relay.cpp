/*
 * Carries bytes between two terminals and keeps the facts that decide whether something else may
 * write to the agent. step() waits once and then reads each ready side at most once, through
 * relay_person() and relay_agent(). The first also updates the typing flags, the second the screen
 * model, and draft_typed() combines the two. While keys are held, step() leaves them unread, and
 * relay_agent_output() never looks at them.
 */
#include "live/terminal_relay.hpp"

#include <array>
#include <vector>

#include "delivery/pane_gate.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
constexpr std::size_t READ_SIZE = 16384;

RelayError failed(std::string_view what, const std::error_code& error) {
    return {std::string(what) + ": " + error.message()};
}

}  // namespace

// The draft is checked first, so its reason wins when both apply. The quiet time ends exactly at
// its length: with 2000 ms, a key 1999 ms ago refuses and one 2000 ms ago does not.
std::optional<std::string> typing_refusal(bool draft_typed,
                                          std::optional<Clock::time_point> last_key,
                                          Clock::time_point now, std::chrono::milliseconds quiet) {
    if (draft_typed) return "the person's draft holds text they typed";
    if (last_key && now - *last_key < quiet) return "the person typed a moment ago";
    return std::nullopt;
}

TerminalRelay::TerminalRelay(platform::PseudoTerminal& agent, platform::Stream person_in,
                             platform::Stream person_out, const platform::Wake& wake,
                             platform::WindowSize size)
    : agent_(agent), person_in_(person_in), person_out_(person_out), wake_(wake), screen_(size) {}

std::expected<RelayEvent, RelayError> TerminalRelay::step(
    std::optional<std::chrono::milliseconds> timeout) {
    // A held person's terminal is waited on as the wake stands in for it:
    // it is never read.
    const bool person = !keys_held(Clock::now()) && !person_ended_;
    // The order is fixed, because the results are read by position: 0 for the person, 1 for the
    // agent, 2 for the wake. Putting the wake in place 0 keeps the other two where they are.
    const std::vector<platform::Stream> streams{person ? person_in_ : wake_.stream(),
                                                agent_.output(), wake_.stream()};
    const auto ready = platform::wait_readable(streams, timeout);
    if (!ready) return std::unexpected(failed("cannot wait for the terminals", ready.error()));
    RelayEvent event = RelayEvent::Quiet;
    // The person's keys first: what they typed reaches the agent before
    // anything the relay itself may write next.
    if (person && (*ready)[0]) {
        const auto open = relay_person();
        if (!open) return std::unexpected(open.error());
        // Returns at once, so agent output that was ready in this round stays unread until the
        // next call.
        if (!*open) {
            person_ended_ = true;
            return RelayEvent::PersonEnded;
        }
        event = RelayEvent::Relayed;
    }
    if ((*ready)[1]) {
        const auto open = relay_agent();
        if (!open) return std::unexpected(open.error());
        if (!*open) return RelayEvent::AgentEnded;
        event = RelayEvent::Relayed;
    }
    // take() runs before the event is compared, so a round that also relayed bytes takes the wake
    // and still reports Relayed. A caller that waits for Woken alone would miss that one.
    if ((*ready)[2] && wake_.take() && event == RelayEvent::Quiet) event = RelayEvent::Woken;
    return event;
}

// Returns only when a wait at or after the deadline finds nothing to read. With a timeout of 0 it
// thus drains what is there, and output that keeps coming can hold it past the deadline.
std::expected<RelayEvent, RelayError> TerminalRelay::relay_agent_output(
    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    RelayEvent event = RelayEvent::Quiet;
    for (;;) {
        // Past the deadline the difference is negative; raising it to 0 makes the wait a plain
        // check.
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                     std::chrono::milliseconds(0));
        const std::vector<platform::Stream> streams{agent_.output()};
        const auto ready = platform::wait_readable(streams, left);
        if (!ready)
            return std::unexpected(failed("cannot wait for the agent's terminal", ready.error()));
        // A wait can come back empty before the deadline, since 0.4 ms left is cut down to 0 ms,
        // so the clock decides whether to go on.
        if (!(*ready)[0]) {
            if (Clock::now() >= deadline) return event;
            continue;
        }
        const auto open = relay_agent();
        if (!open) return std::unexpected(open.error());
        if (!*open) return RelayEvent::AgentEnded;
        event = RelayEvent::Relayed;
    }
}

void TerminalRelay::hold_keys(Clock::time_point until) {
    held_until_ = until;
}

void TerminalRelay::release_keys() {
    held_until_.reset();
}

// The hold ends at the very moment `until`, not after it, and clearing it here means no timer is
// needed.
bool TerminalRelay::keys_held(Clock::time_point now) {
    if (held_until_ && now >= *held_until_) held_until_.reset();
    return held_until_.has_value();
}

std::vector<platform::Stream> TerminalRelay::waited(Clock::time_point now) {
    std::vector<platform::Stream> streams{agent_.output(), wake_.stream()};
    if (!keys_held(now) && !person_ended_) streams.push_back(person_in_);
    return streams;
}

// Does not look at the hold: keys kept back are passed on too. It loops because one read takes at
// most READ_SIZE bytes.
std::expected<void, RelayError> TerminalRelay::pass_pending_keys() {
    if (person_ended_) return {};
    for (;;) {
        const std::vector<platform::Stream> streams{person_in_};
        const auto ready = platform::wait_readable(streams, std::chrono::milliseconds(0));
        if (!ready)
            return std::unexpected(failed("cannot wait for the person's terminal", ready.error()));
        if (!(*ready)[0]) return {};
        const auto open = relay_person();
        if (!open) return std::unexpected(open.error());
        if (!*open) {
            person_ended_ = true;
            return {};
        }
    }
}

// Leaves last_key_ and typed_ alone, so bytes written here by a caller do not count as the
// person's typing; relay_person() notes its keys itself.
std::expected<void, RelayError> TerminalRelay::write_to_agent(std::string_view bytes) {
    if (const auto written = platform::write_all(agent_.input(), bytes); !written) {
        return std::unexpected(failed("cannot write to the agent's terminal", written.error()));
    }
    return {};
}

std::expected<void, RelayError> TerminalRelay::resize(platform::WindowSize size) {
    if (const auto resized = agent_.resize(size); !resized) {
        return std::unexpected(failed("cannot resize the agent's terminal", resized.error()));
    }
    // Only after the terminal took the size, so a failed resize leaves the model at its old one.
    screen_.resize(size);
    return {};
}

// Only a first row that is exactly empty overrides typed_. When draft_first_row() finds nothing,
// the draft still counts as typed.
bool TerminalRelay::draft_typed() const {
    // Keys that emptied the draft again (erased with Backspace) leave the
    // flag set; the screen showing an empty draft clears it.
    return typed_ && draft_first_row(screen_.rows()) != std::optional<std::string>("");
}

std::expected<bool, RelayError> TerminalRelay::relay_person() {
    std::array<char, READ_SIZE> buffer{};
    const auto got = platform::read_some(person_in_, buffer);
    if (!got) return std::unexpected(failed("cannot read the person's terminal", got.error()));
    if (*got == 0) return false;
    const std::string_view keys(buffer.data(), *got);
    if (const auto written = write_to_agent(keys); !written)
        return std::unexpected(written.error());
    // Noted once the write succeeded, so keys that failed to go out change no typing state.
    note_keys(keys);
    return true;
}

std::expected<bool, RelayError> TerminalRelay::relay_agent() {
    std::array<char, READ_SIZE> buffer{};
    const auto got = platform::read_some(agent_.output(), buffer);
    if (!got) return std::unexpected(failed("cannot read the agent's terminal", got.error()));
    if (*got == 0) return false;
    const std::string_view output(buffer.data(), *got);
    screen_.feed(output);
    if (const auto written = platform::write_all(person_out_, output); !written) {
        return std::unexpected(failed("cannot write to the person's terminal", written.error()));
    }
    return true;
}

// The last byte that matters decides: "hi\r" ends with typed_ false, "hi\rx" with true. A line
// break inside a paste submits nothing, so it leaves typed_ set. in_paste_ is a member so that a
// paste spread over several reads stays one paste.
void TerminalRelay::note_keys(std::string_view keys) {
    last_key_ = Clock::now();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view rest = keys.substr(i);
        if (rest.starts_with(PASTE_START)) {
            in_paste_ = true;
            typed_ = true;
            // Skips the marker's 6 bytes: 5 here and 1 by the loop's own step. Otherwise its
            // remaining characters would be taken for typed ones.
            i += PASTE_START.size() - 1;
        } else if (rest.starts_with(PASTE_END)) {
            in_paste_ = false;
            i += PASTE_END.size() - 1;
        } else if (!in_paste_ && (keys[i] == '\r' || keys[i] == '\n' || keys[i] == '\x03')) {
            typed_ = false;  // submitted, or cleared by Ctrl-C
        } else {
            typed_ = true;
        }
    }
}

}  // namespace vesk
