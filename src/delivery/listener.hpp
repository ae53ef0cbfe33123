// The pane listener: serves one perch by typing its ordinary messages into
// the agent's terminal pane and seeing each submitted. Messages are handed
// out under a lease (hand_out_and_write) and stay taken only once the submit
// is confirmed. A paste that may still arrive keeps its lease and is watched,
// never pasted a second time beside itself; what surely did not arrive is put
// back, and a listener that dies leaves its lease to be recovered by the next
// hand-out, so nothing is lost when the pane, the multiplexer or the listener
// fails at any point. Nothing is typed while the pane runs a shell, shows a
// multiplexer mode or holds a draft of a person's. Deferred messages are left
// to the idle hook.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/listener_files.hpp"
#include "delivery/multiplexer.hpp"
#include "delivery/pane_text.hpp"
#include "delivery/submit.hpp"
#include "perch/perch_id.hpp"
#include "platform/lock.hpp"
#include "platform/stream.hpp"

namespace vesk {

// What the listener stands for: the state of the record it writes when the
// perch has none, and for Psyche the companion's readiness marker.
enum class ListenerMode { Listener, Live, Psyche };

struct ListenerOptions {
    explicit ListenerOptions(PerchId served) : perch(std::move(served)) {}

    PerchId perch;               // the perch served
    std::filesystem::path base;  // the spools' base directory (the home's "veskery")
    ListenerMode mode = ListenerMode::Listener;
    std::string pane;  // the multiplexer's name of the agent's pane
    // When not empty, text is typed only while the pane's program is this one
    // (as program_name compares); otherwise while it is no shell.
    std::string program;
    // Refuse a perch that has neither a record nor a spool (a mistyped id).
    bool require_record = false;
    SubmitTiming timing;
    // How long one wait for mail lasts. A stop request ends a wait at once on
    // POSIX; on Windows it is seen when the wait ends. Each wait looks at the
    // spool when it begins, so a shorter one costs more while idle.
    std::chrono::milliseconds wait_slice{2000};
    // How often an idle listener makes sure that its pane still exists (and
    // recovers the leases of dead holders): a killed pane ends the listener
    // within about wait_slice + pane_check.
    std::chrono::milliseconds pane_check{2000};
    // The pause after a look that found the pane not ready for text (a shell,
    // a mode, a person's draft) before the next look.
    std::chrono::milliseconds gate_pause{1000};
    // The pause after a delivery that was not confirmed, doubled after each
    // further one up to a minute, back to this after a confirmed one.
    std::chrono::milliseconds retry_pause{2000};
    // How long a paste that never showed is waited for (the agent busy, the
    // terminal slow) before its messages are put back.
    std::chrono::milliseconds in_flight_limit{600000};

    bool operator==(const ListenerOptions&) const = default;
};

// The listener's perch lock and pane lock as a caller keeps them between two
// runs of the listener in one process, and across an exec (the live wrapper's
// handoff carries them to its successor): never let go in between.
struct ListenerLocks {
    std::optional<platform::ProcessLock> perch;
    std::optional<platform::ProcessLock> pane;
};

// What a caller that runs the listener inside a loop of its own (the live
// wrapper) decides. An empty function keeps the standalone behaviour.
struct ListenerControl {
    // The listener ends (exit 0) once this returns true; looked at between
    // deliveries, when a wait for mail ends and during pauses. Default:
    // platform::stop_requested.
    std::function<bool()> stop_requested;
    // Messages are handed out and typed only while this returns true (the
    // agent runs); otherwise they stay pending and the listener looks again
    // after a short pause. A pane found gone while this returns false is the
    // agent's terminal that ended with it: a batch in it is put back at once
    // and the listener waits for the next agent instead of ending. Default:
    // always.
    std::function<bool()> may_deliver;
    // The listener ends (exit 0) once this returns true and no batch is in
    // flight: a batch pasted and not yet submitted is watched to its end
    // (submitted, or put back for the reasons that put it back at any time),
    // so that nothing pasted is left for a later listener to paste again.
    // Looked at where stop_requested is, but not inside a batch. Default: never.
    std::function<bool()> finish_requested = {};
    // Where the caller keeps the locks: a lock held there that is the one the
    // listener needs is used as it is, else it is taken; when the listener
    // ends they are left there, held. Nothing: the listener takes its locks
    // and lets them go when it ends. Owned by the caller; the listener uses it
    // only while it runs.
    ListenerLocks* kept_locks = nullptr;
    // When set, a wake of it ends a wait for mail at once (the caller wakes
    // it when stop_requested turns true), so that the wait may be long.
    const platform::Wake* stop_wake = nullptr;
};

// How a listener ended: the process's exit status and, unless empty, the one
// line (without "vesk: ") to write on standard error.
struct ListenerExit {
    int status = 0;
    std::string message;

    bool operator==(const ListenerExit&) const = default;
};

// Serves the perch until a stop request arrives (control.stop_requested, else
// platform::stop_requested, looked at between deliveries and when a wait for
// mail ends), or a finish request once no batch is in flight: exit 0.
//
// At start, in this order, each failure exit 1 with its line: with mode Live
// and VESK_UNDER_WRAPPER set (see is_under_wrapper), POLL_EXIT_DEFER at once,
// touching nothing. The pane must exist (the message names the multiplexer's
// server). Without control.may_deliver, a pane that is this process's own
// terminal with this process in its foreground is refused (it would type into
// itself). A perch with neither record nor spool is refused with
// require_record, else noted on `notes` as a new perch. Then creates the perch
// directory when missing, takes LISTENER_LOCK_FILE in it (process id written
// there; "perch P is already served by process N" when held), takes the
// pane's lock in LISTENER_PANE_LOCK_DIR ("pane X is already served by perch
// Q"), writes the record when the perch has none (state listener, live or
// psyche after the mode, the mode text the same, this process's id, no
// session, stamped now) and with mode Psyche the companion's "ready" marker,
// removed when the listener ends. A start that fails removes the lock file
// and the perch directory it created.
//
// Then, while serving: recovers the leases of holders that died, at start and
// with every pane check; ends with exit 1 when the pane is gone (checked every
// pane_check while idle), the messages untouched. Pending ordinary messages
// are typed only while the pane passes pane_refusal and its draft is empty
// (draft_first_row); otherwise they stay pending, one note says why (again
// only when the reason changes) and the pane is looked at every gate_pause.
// Each batch is handed out (hand_out_and_write), its pane texts joined by line
// feeds into one paste and submitted (submit_text); a draft that already holds
// exactly the batch's text (left by a listener that ended before its Enter)
// is submitted without a second paste. Before it is typed, the batch (pane,
// message ids, text) is recorded in the perch's LISTENER_PASTE_FILE, removed
// once the batch was submitted and released. Before each hand-out a record
// found there is settled: when the draft holds its text (its first row starts
// the text, or is the collapsed summary "[Pasted text #N +M lines]" with M the
// text's line count, or the prompt row is off screen and the text's end shows
// at the bottom) that draft is submitted as it stands, the record's messages
// marked delivered and the record removed, and nothing is pasted until it was
// submitted; otherwise, or for another pane, the record is removed and its
// messages go out again. A record that cannot be written puts the batch back
// (no paste); one that cannot be read or removed ends with exit 1. A paste
// that did not show or an Enter not taken keeps the lease: the pane is
// watched after each retry pause and Enter is sent once the text shows; the
// messages are put back only when the pane's program is refused (the agent
// left), after in_flight_limit with the text never shown, or at a stop
// request. The lease is released once submitted. Exit 1 when the spool cannot
// be read or written.
[[nodiscard]] ListenerExit run_listener(const ListenerOptions& options, Multiplexer& multiplexer,
                                        SubmitClock& clock, std::ostream& notes,
                                        const ListenerControl& control = {});

}  // namespace vesk
