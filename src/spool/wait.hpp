// Waiting for mail without polling: block until a perch has a pending message,
// woken by the marker every enqueue writes, never consuming anything.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace vesk {

namespace platform {
class Wake;  // platform/stream.hpp: only pointed at here
}

enum class WaitOutcome { Pending, TimedOut };

// How often the wait looks at the spool when no change notification woke it:
// the safety net for a missed notification or a file system without any.
inline constexpr std::chrono::milliseconds WAIT_RECHECK_INTERVAL{5000};

// Returns Pending as soon as perch_id has a pending message (with `non_deferred`,
// one that is not deferred), including one already there when called; TimedOut
// when `timeout` passes first (nothing: wait for ever). Never reads a body,
// marks nothing, holds no SQLite lock or transaction while it waits, creates no
// spool or perch directory. Wakes on the ".has-messages" marker every enqueue
// writes into base/perch_id; re-checks every few seconds in case a change
// notification was missed or the file system has none; waits for the perch
// directory to appear when it does not exist yet. In a process that catches
// stop requests (platform::catch_stop_requests), one that has arrived ends the
// wait as the timeout would, at once on POSIX. Fails on a perch id that is
// not one plain path component, or with the error of reading the spool. With
// `interrupt`, a wake of it ends the wait as the timeout would, the wake left
// pending for its owner (a thread that stops the waiting one).
[[nodiscard]] std::expected<WaitOutcome, SpoolError> wait_for_pending(
    std::string_view perch_id, const std::filesystem::path& base,
    std::optional<std::chrono::milliseconds> timeout, bool non_deferred,
    const platform::Wake* interrupt = nullptr);
// The PerchId form (see spool/spool.hpp).
[[nodiscard]] std::expected<WaitOutcome, SpoolError> wait_for_pending(
    const PerchId& perch, const std::filesystem::path& base,
    std::optional<std::chrono::milliseconds> timeout, bool non_deferred,
    const platform::Wake* interrupt = nullptr);

}  // namespace vesk
