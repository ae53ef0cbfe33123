// The `vesk wait` command: block until a perch has a pending message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

// Exit status of `vesk wait` when the timeout passed with nothing pending.
inline constexpr int WAIT_TIMED_OUT = 2;

struct WaitOptions {
    std::optional<std::chrono::milliseconds> timeout;  // nothing: wait for ever
    bool non_deferred = false;                         // only a message that is not deferred counts
    bool json = false;                                 // print the counts on success

    bool operator==(const WaitOptions&) const = default;
};

// The --timeout text as a duration: decimal seconds with an optional fraction
// ("30", "0.25", ".5"), rounded up to whole milliseconds. Nothing for a sign,
// an exponent, anything else that is not such a number, or more than
// MAX_WAIT_SECONDS.
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_wait_timeout(std::string_view text);

// The longest --timeout accepted, in seconds (about 31.7 years).
inline constexpr double MAX_WAIT_SECONDS = 1e9;

// Waits until the perch has a pending message and returns 0, printing nothing,
// or with `json` one line {"perch":...,"pending":N,"pending_non_deferred":M}.
// Returns WAIT_TIMED_OUT when the timeout passes first, 1 with one line
// "vesk: ..." on a spool error or a failed write to `out`. Consumes nothing.
[[nodiscard]] int wait(Streams io, const PerchId& perch, const WaitOptions& options);

// Declares the arguments and options of `command`; running it puts the exit
// status into `status`.
void add_wait(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
