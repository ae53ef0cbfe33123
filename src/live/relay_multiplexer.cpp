/*
 * Carries a delivery into the agent's terminal through the relay: a text is kept under a name,
 * written out by that name, submitted with Enter and closed by end_delivery. A paste sets both the
 * hold on the person's keys and the paste time; send_key compares that time with the last key, and
 * end_delivery lets go of both. Once agent_ended_ is set, by a process found gone or by the
 * relay's own report, nothing resets it, and the pane counts as closed from then on.
 */
#include "live/relay_multiplexer.hpp"

#include <utility>

#include "platform/process.hpp"

namespace vesk {
namespace {

// Between these markers a program in bracketed paste mode takes the bytes as pasted text, so a
// line break in the mail need not act as Enter.
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";

MultiplexerError error_of(const RelayError& error) {
    return {error.message};
}

}  // namespace

RelayMultiplexer::RelayMultiplexer(TerminalRelay& relay, std::string pane, std::string program,
                                   std::chrono::milliseconds quiet)
    : relay_(relay), pane_(std::move(pane)), program_(std::move(program)), quiet_(quiet) {}

std::expected<void, MultiplexerError> RelayMultiplexer::check_pane(std::string_view pane) {
    if (pane != pane_) return std::unexpected(MultiplexerError{"no pane " + std::string(pane)});
    // The process is looked up only until it is first found gone, so a later process with the same
    // id cannot reopen the pane.
    if (!agent_ended_ && !platform::process_status(relay_.agent_pid()).running) {
        agent_ended_ = true;  // its terminal may stay open in what it started
    }
    if (agent_ended_) {
        return std::unexpected(MultiplexerError{"the agent's terminal " + pane_ + " has closed"});
    }
    return {};
}

std::expected<void, MultiplexerError> RelayMultiplexer::load_buffer(std::string_view name,
                                                                    std::string_view text) {
    // A second load under the same name replaces the first text.
    buffers_.insert_or_assign(std::string(name), std::string(text));
    return {};
}

std::expected<void, MultiplexerError> RelayMultiplexer::paste_buffer(std::string_view name,
                                                                     std::string_view pane) {
    if (auto checked = check_pane(pane); !checked) return checked;
    const auto buffer = buffers_.find(name);
    if (buffer == buffers_.end()) {
        return std::unexpected(MultiplexerError{"no buffer " + std::string(name)});
    }
    // What the person typed before reaches the agent before the paste.
    if (auto passed = relay_.pass_pending_keys(); !passed) {
        return std::unexpected(error_of(passed.error()));
    }
    // Judged after the pending keys went through. A refusal returns before the hold is set and
    // keeps the buffer, so the same name can be pasted later.
    if (const auto refusal = typing_refusal(relay_.draft_typed(), relay_.last_key(),
                                            std::chrono::steady_clock::now(), quiet_)) {
        return std::unexpected(MultiplexerError{"mail waits: " + *refusal});
    }
    const bool bracketed = relay_.screen().bracketed_paste();
    std::string bytes;
    if (bracketed) bytes += PASTE_START;
    bytes += buffer->second;
    if (bracketed) bytes += PASTE_END;
    // Held from before the write: a key read after it would land in the draft.
    const auto now = std::chrono::steady_clock::now();
    relay_.hold_keys(now + KEY_HOLD_LIMIT);
    // One instant starts the hold and marks the paste: for a paste at 10.0 s the hold ends at 13.0
    // s at the latest, and a last key at 10.0 s or later makes send_key refuse Enter.
    pasted_ = now;
    if (auto written = relay_.write_to_agent(bytes); !written) {
        return std::unexpected(error_of(written.error()));
    }
    // Reached only after a good write; a failed one keeps the buffer.
    buffers_.erase(buffer);
    return {};
}

std::expected<void, MultiplexerError> RelayMultiplexer::delete_buffer(std::string_view name) {
    const auto buffer = buffers_.find(name);
    if (buffer == buffers_.end()) {
        return std::unexpected(MultiplexerError{"no buffer " + std::string(name)});
    }
    buffers_.erase(buffer);
    return {};
}

std::expected<void, MultiplexerError> RelayMultiplexer::send_key(std::string_view pane,
                                                                 std::string_view key) {
    if (auto checked = check_pane(pane); !checked) return checked;
    if (key != "Enter") return std::unexpected(MultiplexerError{"no key " + std::string(key)});
    // A key at the very instant of the paste counts as typed after it. Without a paste in this
    // delivery pasted_ is empty and Enter goes through.
    if (const auto key_at = relay_.last_key(); key_at && pasted_ && *key_at >= *pasted_) {
        return std::unexpected(
            MultiplexerError{"no Enter: the person has typed into the draft since the paste"});
    }
    if (auto written = relay_.write_to_agent("\r"); !written) {
        return std::unexpected(error_of(written.error()));
    }
    return {};
}

std::expected<std::string, MultiplexerError> RelayMultiplexer::capture(std::string_view pane) {
    if (auto checked = check_pane(pane); !checked) return std::unexpected(checked.error());
    const auto relayed = relay_.relay_agent_output(std::chrono::milliseconds(0));
    if (!relayed) return std::unexpected(error_of(relayed.error()));
    // An end seen here still returns the last screen; the next call fails in check_pane.
    if (*relayed == RelayEvent::AgentEnded) agent_ended_ = true;
    return relay_.screen().text();
}

std::expected<bool, MultiplexerError> RelayMultiplexer::pane_exists(std::string_view pane) {
    // An unknown pane is a plain "no" here, where check_pane makes it an error.
    if (pane != pane_) return false;
    if (!agent_ended_ && !platform::process_status(relay_.agent_pid()).running) {
        agent_ended_ = true;
    }
    if (!agent_ended_) {
        const auto relayed = relay_.relay_agent_output(std::chrono::milliseconds(0));
        if (!relayed) return std::unexpected(error_of(relayed.error()));
        if (*relayed == RelayEvent::AgentEnded) agent_ended_ = true;
    }
    return !agent_ended_;
}

std::expected<std::optional<PaneState>, MultiplexerError> RelayMultiplexer::pane_state(
    std::string_view pane) {
    const auto exists = pane_exists(pane);
    if (!exists) return std::unexpected(exists.error());
    // An empty optional means the pane is gone, while an error means the relay failed.
    if (!*exists) return std::optional<PaneState>();
    PaneState state;
    state.id = pane_;
    state.program = program_;
    if (const auto refusal = typing_refusal(relay_.draft_typed(), relay_.last_key(),
                                            std::chrono::steady_clock::now(), quiet_)) {
        state.not_ready = "waits for the person: " + *refusal;
    }
    return state;
}

void RelayMultiplexer::end_delivery(std::string_view pane) {
    if (pane != pane_) return;
    relay_.release_keys();
    // Without this, a key typed after this delivery would block an Enter sent before the next
    // paste.
    pasted_.reset();
}

}  // namespace vesk
