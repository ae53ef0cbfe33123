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
// holder of the lock hands out.
//
// The host shows the text only when the waiter ends with 2, so the messages
// may be marked delivered only once it has ended so. The waiter cannot mark
// them after its own end: a watcher does. Before it waits (or at once, with
// mail pending) the waiter starts its watcher (`vesk hook wake-watch`, a
// detached process, platform/detached_child.hpp); it hands the messages out
// under a lease whose holder is the watcher, and sends it the lease's token; it writes the text,
// sends WAKE_WRITTEN_BYTE, and ends with 2 at once. The watcher reads its pipe to the end, which
// comes when the waiter has ended in any way, and then releases the lease (the byte came:
// delivered) or puts the messages back (it did not: the waiter failed or was killed before its text
// was whole). A watcher that is itself killed leaves a lease whose holder is gone: it is recovered
// and the messages go out again. What remains is the instant between the byte's write and the end
// of the process, two adjacent system calls: a SIGKILL that lands there loses the text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/idle_delivery.hpp"
#include "perch/perch_id.hpp"
#include "platform/detached_child.hpp"
#include "platform/stream.hpp"
#include "spool/spool.hpp"

namespace vesk {

// The host's default limit on a command hook's run, in seconds, used when the
// hook is given none.
inline constexpr std::int64_t DEFAULT_HOOK_TIMEOUT_SECONDS = 600;

// The limit `hook install` gives the wake hook, in seconds (a day): the
// waiter ends by itself before it, and the next turn's hook takes over.
inline constexpr std::int64_t WAKE_HOOK_TIMEOUT_SECONDS = 86400;

// How often a waiter with nothing to do looks whether the host that started
// it is still there (and, as a safety net, at the spool, recovering the
// leases of holders that have ended).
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

// What the waiter sends its watcher once the text is written whole, after
// the lease's token as a decimal line.
inline constexpr char WAKE_WRITTEN_BYTE = '!';

struct WakeOutcome {
    WakeEnd end = WakeEnd::TimedOut;
    std::size_t delivered = 0;
    // With Delivered and messages written: the watcher that holds their
    // lease. The caller sends it WAKE_WRITTEN_BYTE and ends at once.
    std::optional<platform::DetachedChild> watcher;
};

struct WakeOptions {
    std::chrono::milliseconds run_time{0};  // ends with TimedOut after this long
    // The process whose end ends the wait, normally this process's parent
    // (the host): gone when it no longer runs or this process has been
    // given another parent. 0: none is watched.
    std::uint32_t host_pid = 0;
    std::chrono::milliseconds check_interval = WAKE_CHECK_INTERVAL;
    // The command that starts the watcher of a hand-out (`vesk hook
    // wake-watch --perch ID`): it reads the token and the byte on its
    // standard input and settles the lease at the end of it (watch_wake).
    std::vector<std::string> watcher;
};

// Writes the idle sentinel (write_more_done_sentinel), claims the perch
// (WAKE_CLAIM_FILE, which wakes an older waiter through the marker), takes
// WAKE_LOCK_FILE once the older one has let it go, recovers the leases of
// holders that have ended (recover_leases: a killed watcher's), then serves:
// keeps a watcher running (options.watcher; started before each watch and
// look when none runs, so that mail finds one ready), and as soon as the perch has
// pending non-deferred messages hands out those that fit (wake_messages_that_fit; a
// first one too long alone goes by itself as long_wake_text, its
// held-message file written first) under a lease held by the watcher, sends
// the watcher the lease's token, gives the text to `output` and returns
// Delivered with the watcher, the lease left to it (Lease::leave). Deferred
// messages are never taken. Waits on the marker between looks, and looks at
// the claim, the host, the perch directory, the run time and stop requests
// after every wake and at least every check_interval (recovering ended
// leases then too). A stop request that arrives after the hand-out and
// before the write puts the messages back (Stopped). Fails with a line when
// the claim or the lock cannot be written, the spool cannot be read, the
// watcher cannot be started or told the token, or the hand-out, the held
// file or `output` fails; the messages are then put back by this process
// (the watcher, finding no byte, puts back nothing more).
[[nodiscard]] std::expected<WakeOutcome, std::string> serve_wake(const PerchId& perch,
                                                                 const WakeOptions& options,
                                                                 const HookOutput& output);

// What a watcher read from its pipe before its end: the lease's token when a
// whole decimal line came, and whether WAKE_WRITTEN_BYTE followed it.
// Anything else after the token (a write cut short) is not the byte.
struct WakeReport {
    std::optional<std::int64_t> token;
    bool written = false;

    bool operator==(const WakeReport&) const = default;
};
[[nodiscard]] WakeReport read_wake_report(std::string_view received);

// What a watcher did: released the lease (the text went out), put the
// messages back (`count` of them pending again), or nothing (no token came:
// the waiter took nothing, or was killed before it told the token, and the
// lease, if any, is recovered once this watcher has ended).
enum class WakeSettled { Nothing, Released, PutBack };
struct WakeWatched {
    WakeSettled settled = WakeSettled::Nothing;
    std::size_t count = 0;

    bool operator==(const WakeWatched&) const = default;
};

// The watcher: reads `pipe` to its end (the waiter's end), then settles the
// lease as read_wake_report says, releasing or putting back by token
// (release_lease, put_back_lease) in the spool of `perch`; after a put-back
// touches the perch's marker, so that a waiting reader looks at once. Fails
// with a line when the pipe cannot be read or the spool refuses (the lease
// then stays, and is recovered once this process has ended).
[[nodiscard]] std::expected<WakeWatched, std::string> watch_wake(const PerchId& perch,
                                                                 platform::Stream pipe);

}  // namespace vesk
