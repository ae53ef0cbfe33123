// The pane listener: serves one perch by typing its ordinary messages into
// the agent's terminal pane and seeing each submitted. Messages are handed
// out under a lease and stay taken only once the submit is confirmed; what is
// not confirmed is put back, and a listener that dies leaves its lease to be
// recovered by the next hand-out, so nothing is lost when the pane, the
// multiplexer or the listener fails at any point. Deferred messages are left
// to the idle hook.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "delivery/multiplexer.hpp"
#include "delivery/submit.hpp"

namespace vesk {

// What the listener stands for: the state of the record it writes when the
// perch has none, and for Psyche the companion's readiness marker.
enum class ListenerMode { Listener, Live, Psyche };

struct ListenerOptions {
    std::string perch;           // an id that passed validate_id
    std::filesystem::path base;  // the spools' base directory (the home's "veskery")
    ListenerMode mode = ListenerMode::Listener;
    std::string pane;  // the multiplexer's name of the agent's pane
    SubmitTiming timing;
    // How long one wait for mail lasts. A stop request ends a wait at once on
    // POSIX; on Windows it is seen when the wait ends. Each wait looks at the
    // spool when it begins, so a shorter one costs more while idle.
    std::chrono::milliseconds wait_slice{5000};
    // How often an idle listener makes sure that its pane still exists.
    std::chrono::milliseconds pane_check{30000};
    // The pause after a delivery that was not confirmed, doubled after each
    // further one up to a minute.
    std::chrono::milliseconds retry_pause{2000};

    bool operator==(const ListenerOptions&) const = default;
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
    // after a short pause. Default: always.
    std::function<bool()> may_deliver;
};

// How a listener ended: the process's exit status and, unless empty, the one
// line (without "vesk: ") to write on standard error.
struct ListenerExit {
    int status = 0;
    std::string message;

    bool operator==(const ListenerExit&) const = default;
};

// The text typed into the pane for a message: frame_message's text, with the
// two bytes that could reach the agent as keys instead of text disarmed: the
// escape byte of a bracketed-paste start or end sequence (ESC "[200~",
// ESC "[201~") is left out, so that the text cannot end the paste early, and
// a carriage return becomes a line feed (a CR LF pair one line feed), so that
// it is not an Enter where the pane does not bracket pastes.
[[nodiscard]] std::string pane_text(std::string_view sender, std::string_view body);

// Serves the perch until a stop request arrives (control.stop_requested, else
// platform::stop_requested, looked at between deliveries and when a wait for
// mail ends): exit 0.
//
// Before anything else, in this order: with mode Live and VESK_UNDER_WRAPPER
// set (any non-empty value, see is_under_wrapper), returns POLL_EXIT_DEFER at
// once, touching nothing. Creates the perch directory when missing and takes
// the lock LISTENER_LOCK_FILE in it, writing its process id there; when
// another process holds it, exit 1 with "perch P is already served by process
// N". The pane must exist (exit 1 otherwise). When the perch has no record,
// writes one (state listener, live or psyche after the mode, the mode text
// the same, this process's id, no session, stamped now); an existing record
// is left as it is. With mode Psyche, writes the companion's "ready" marker in
// the perch directory and removes it when the listener ends.
//
// Then recovers the leases of holders that died (a listener killed while
// delivering), again with every idle pane check, and for every batch of
// pending ordinary messages: hands them out under a
// lease, joins their pane texts with line feeds into one paste, submits it
// (submit_text) and releases the lease once submitted. Otherwise puts the
// messages back: when the pane has gone, exit 1 with a message saying so;
// after any other failure, a note on `notes` and a pause before the next try.
// Exit 1 with the error when the spool cannot be read or written.
[[nodiscard]] ListenerExit run_listener(const ListenerOptions& options, Multiplexer& multiplexer,
                                        SubmitClock& clock, std::ostream& notes,
                                        const ListenerControl& control = {});

}  // namespace vesk
