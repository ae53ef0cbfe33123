// The live wrapper's loop: keeps the agent of one perch running in its seat
// (a terminal of its own relayed to the wrapper's, see agent_seat.hpp),
// serves the perch's mail into the agent's terminal while the agent runs,
// wakes the perch's companion when the agent has been idle for a window, and
// hands the session to a new vesk executable when the running one is
// replaced.
//
// Each turn of the loop, after a sleep until the next pulse or an event (the
// agent's end, a stop request, a change in the companion's directory, the
// listener's end): a stop request ends the agent and the wrapper; an agent
// that ended is restarted (decide_restart) or ends the wrapper; a sentinel
// that appeared in the companion's directory brings the next pulse forward;
// at a pulse the record's session id is taken over, a new executable is
// handed the session, and the echo-fire decision runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "delivery/multiplexer.hpp"
#include "live/agent_run.hpp"
#include "live/echo_fire.hpp"
#include "live/live_files.hpp"

namespace vesk {

// The wrapper's exit statuses.
inline constexpr int LIVE_EXIT_DONE = 0;     // the person quit the agent, or a stop request
inline constexpr int LIVE_EXIT_FAILED = 1;   // could not start or serve (see the message)
inline constexpr int LIVE_EXIT_GAVE_UP = 3;  // the agent kept failing at once

// The default regular pulse period in seconds.
inline constexpr std::uint64_t LIVE_PERIOD_SECS = 1200;

// The default agent program.
inline constexpr std::string_view DEFAULT_AGENT = "claude";

struct LiveOptions {
    std::string perch;  // an id that passed validate_id
    std::string pane;   // the multiplexer's name of the wrapper's own pane (console seat)
    std::string agent{DEFAULT_AGENT};
    std::vector<std::string> agent_args;
    std::uint64_t period_secs = LIVE_PERIOD_SECS;
    std::uint64_t echo_window_secs = static_cast<std::uint64_t>(ECHO_COMMUNE_WINDOW.count());
    bool fresh = false;
    RestartPolicy restart;

    bool operator==(const LiveOptions&) const = default;
};

// The successor's arguments after the executable: "live", the perch and
// every option but --fresh (a successor resumes; --pane only when given),
// then "--" and the agent's arguments.
[[nodiscard]] std::vector<std::string> successor_arguments(const LiveOptions& options);

// The text sent to the companion when the agent of `perch` has been idle
// since `idle_since` (UTC) for `idle_secs` seconds in session `session`.
[[nodiscard]] std::string fire_text(std::string_view perch,
                                    std::chrono::system_clock::time_point idle_since,
                                    std::uint64_t idle_secs, std::string_view session);

// Runs the wrapper until the agent quits, a stop request (SIGINT, SIGTERM,
// SIGHUP) arrives, the terminal closes, or it fails; returns the exit status,
// with one line on `err` for a failure. Writes nothing to `err` while the
// agent runs. A log line or agent file that could not be written is reported
// on `err` at the end and turns a status of 0 into 1. On a handoff it does
// not return on POSIX (the process becomes the successor).
//
// Starting: refuses (1) under another wrapper, or when the perch's lock
// LIVE_LOCK_FILE is held (naming the holder); a handoff child takes
// WRAPPER_STATE_FILE once; the previous live.log goes into logs/ (not on a
// handoff); an agent left by a predecessor is adopted, one left by a killed
// wrapper is waited for; the listener starts in a thread (1 when it cannot
// serve); the record is written (state and mode live, this pid, the session)
// before each start of the agent, keeping a parent it names; LIVE_START_FILE
// keeps the first start's working directory and this start's agent and
// arguments.
// `multiplexer` is what a seat that types through a pane uses
// (AgentSeat::needs_pane); it may be null otherwise.
//
// Ending, once it had taken the perch: when the record names a parent (a
// worker), the parent gets one message from the perch saying how the
// wrapper ended (report_worker_end); a message that cannot be put is said
// on `err` and turns a status of 0 into 1.
[[nodiscard]] int run_live(const LiveOptions& options, Multiplexer* multiplexer, std::ostream& err);

}  // namespace vesk
