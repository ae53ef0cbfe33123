// The live wrapper's in-memory record, its choice of the next pulse length
// and the contract values it shares with the poll command.
//
// Short pulses: when the idle sentinel is still fresh, the wrapper wakes once
// when the sentinel would reach ECHO_COMMUNE_WINDOW instead of waiting a whole
// regular period. That one-shot length is the time the sentinel still needs,
// rounded up to whole seconds, then clamped to [SHORT_PULSE_FLOOR, period]: it
// is never below 60 seconds (the floor wins over a period shorter than that)
// and never longer than the regular period. A sentinel 14 minutes old gets 60.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/poll.hpp"

namespace vesk {

// One running wrapper; owned by the wrapper's thread.
struct LiveWrapper {
    // Id of the perch the wrapper serves.
    std::string perch_id;
    // The perch id followed by "-psyche".
    std::string companion_id;
    // Id of the agent session the wrapper runs; empty until one is known (a
    // handoff carries it as `session_uuid`).
    std::string session_uuid;
    // A label for the companion's run: the companion id followed by
    // "-0-00-00", as the record is built. Part of the record's layout that the
    // library keeps; nothing in the wrapper reads it yet (the wrapper names its
    // companion by companion_id).
    std::string companion_run_label;
    // The agent's log file.
    std::filesystem::path log_path;
    // The executable the wrapper starts its helper commands with.
    std::filesystem::path exe_path;
    // The command that starts the agent, such as "claude".
    std::string agent_command;
    // The agent's last fresh launch; crosses a handoff as an epoch.
    std::chrono::steady_clock::time_point last_fresh_launch;
    // The regular pulse period in seconds.
    std::uint64_t period_secs = 0;
    // A pulse length in seconds for the next pulse only.
    std::optional<std::uint64_t> pulse_override_secs;
    // Pulses the wrapper has run; starts at 0.
    std::uint64_t pulse_count = 0;
    // Whether the wrapper has fired on the current sentinel, so that one
    // sentinel fires once; starts false.
    bool echo_fired = false;

    // A record for `perch_id`, launched now: companion id and run label
    // derived from the id, empty session, no override, count 0, not fired.
    static LiveWrapper make(std::string_view perch_id, std::filesystem::path log_path,
                            std::filesystem::path exe_path, std::string_view agent_command,
                            std::uint64_t period_secs);

    bool operator==(const LiveWrapper&) const = default;
};

// The length of the next pulse: the one-shot override, which is taken out
// (the field becomes empty) and returned unchanged, or else the period.
[[nodiscard]] std::uint64_t select_pulse_period(LiveWrapper& wrapper);

// The short pulse in seconds for a sentinel that still needs `remaining` to
// reach the wrapper's window: `remaining` (a negative one counts as 0) rounded
// up to whole seconds, clamped to [SHORT_PULSE_FLOOR, period_secs] with the
// floor taking precedence. The one rule every short pulse follows.
[[nodiscard]] std::uint64_t short_pulse_for(std::chrono::nanoseconds remaining,
                                            std::uint64_t period_secs);

// short_pulse_for the time a sentinel of age `sentinel_age` still needs to
// reach ECHO_COMMUNE_WINDOW (none once it has; a negative age counts as 0).
[[nodiscard]] std::uint64_t short_pulse_secs(std::chrono::nanoseconds sentinel_age,
                                             std::uint64_t period_secs);

// Stores short_pulse_secs for the wrapper's period as the one-shot override.
void schedule_short_pulse(LiveWrapper& wrapper, std::chrono::nanoseconds sentinel_age);

}  // namespace vesk
