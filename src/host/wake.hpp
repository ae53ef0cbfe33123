// The wake hook's waiter: a Stop hook that the host runs in the background
// and that wakes an idle agent by ending with status 2, its standard error
// then being shown to the agent as its next input.
//
// It serves one perch: it takes the pending non-deferred messages under a
// lease (the one hand-out routine, whole messages within the host's output
// cap), writes them framed to its output, releases the lease and ends; with
// nothing pending it waits for the perch's marker without polling. One
// waiter serves a perch at a time: each new one writes its process id into
// WAKE_CLAIM_FILE, and holds WAKE_LOCK_FILE while it serves; an older waiter
// that finds another id in the claim ends having taken nothing, and only the
// holder of the lock hands out. A waiter killed between the hand-out and the
// release leaves a lease that is recovered: its messages go out again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/idle_delivery.hpp"
#include "perch/perch_id.hpp"
#include "spool/hand_out.hpp"
#include "spool/spool.hpp"

namespace vesk {

// The host's default limit on a command hook's run, in seconds, used when the
// hook is given none.
inline constexpr std::int64_t DEFAULT_HOOK_TIMEOUT_SECONDS = 600;

// The limit `hook install` gives the wake hook, in seconds (a day): the
// waiter ends by itself before it, and the next turn's hook takes over.
inline constexpr std::int64_t WAKE_HOOK_TIMEOUT_SECONDS = 86400;

// How often a waiter with nothing to do looks whether the host that started
// it is still there (and, as a safety net, at the spool).
inline constexpr std::chrono::milliseconds WAKE_CHECK_INTERVAL{2000};

// How long the waiter may run under a host limit of `host_timeout`: the limit
// less a margin of a tenth, at least 5 s and at most 60 s, so that it ends
// by itself before the host would kill it; 0 for a limit within the margin.
[[nodiscard]] std::chrono::milliseconds wake_run_time(std::chrono::seconds host_timeout);

// The text the waiter writes for `messages`: each framed (frame_message), in
// order, each followed by a line feed.
[[nodiscard]] std::string wake_text(const std::vector<SpooledMessage>& messages);

// How many of `messages`, from the first, fit in one wake_text shorter than
// HOST_OUTPUT_CAP bytes. 0 when the first alone does not fit.
[[nodiscard]] std::size_t wake_messages_that_fit(const std::vector<SpooledMessage>& messages);

// The text for one message too long for any wake_text: the frame with the
// start of the body (at most LONG_MESSAGE_PREVIEW_BYTES, whole characters),
// and a last line naming `file`, which holds the message whole; shorter
// than HOST_OUTPUT_CAP bytes.
[[nodiscard]] std::string long_wake_text(const SpooledMessage& message,
                                         const std::filesystem::path& file);

// Why a waiter ended.
enum class WakeEnd {
    Delivered,   // messages were written: the host is to wake the agent
    Superseded,  // a newer waiter claimed the perch
    TimedOut,    // its run time passed
    HostGone,    // the process that started it ended
    Forgotten,   // the perch directory is gone
    Stopped,     // a stop request (platform/signals.hpp) arrived
};

struct WakeOutcome {
    WakeEnd end = WakeEnd::TimedOut;
    std::size_t delivered = 0;
    // Set when the messages were written but their lease could not be
    // released (HandedOut::not_released): they will go out once more.
    std::optional<std::string> warning;

    bool operator==(const WakeOutcome&) const = default;
};

struct WakeOptions {
    std::chrono::milliseconds run_time{0};  // ends with TimedOut after this long
    // The process whose end ends the wait, normally this process's parent
    // (the host): gone when it no longer runs or this process has been
    // given another parent. 0: none is watched.
    std::uint32_t host_pid = 0;
    std::chrono::milliseconds check_interval = WAKE_CHECK_INTERVAL;
};

// Writes the idle sentinel (write_more_done_sentinel), claims the perch
// (WAKE_CLAIM_FILE, which wakes an older waiter through the marker), takes
// WAKE_LOCK_FILE once the older one has let it go, recovers the leases of
// readers that have ended (recover_leases: a killed waiter's), then serves: as soon as
// the perch has pending non-deferred messages, hands out those that fit
// (wake_messages_that_fit; a first one too long alone goes by itself as
// long_wake_text, its held-message file written first) through
// hand_out_and_write, gives the text to `output`, releases the lease and
// returns Delivered. Deferred messages are never taken. Waits on the
// marker between looks, and looks at the claim, the host, the perch
// directory, the run time and stop requests after every wake and at least
// every check_interval. A stop request that arrives after the hand-out and
// before the write puts the messages back (Stopped). Fails with a line when
// the claim or the lock cannot be written, the spool cannot be read, or the
// hand-out, the held file or `output` fails (the messages are then put back
// as hand_out_and_write says). `delivered`, when given, is called with the
// count the moment the lease is released, before anything is closed: a hook
// that ends its process there leaves a SIGKILL no moment in which the
// messages are marked delivered but the process has not yet ended.
[[nodiscard]] std::expected<WakeOutcome, std::string> serve_wake(
    const PerchId& perch, const WakeOptions& options, const HookOutput& output,
    const HandOutReleased& delivered = {});

}  // namespace vesk
