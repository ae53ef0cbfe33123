// The live wrapper for one run of `vesk live`, shared by its two halves:
// the start-up steps (live_start_up.cpp) and the turns with what they do
// (live_loop.cpp). Not part of the library's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/listener.hpp"
#include "delivery/multiplexer.hpp"
#include "live/agent_run.hpp"
#include "live/agent_seat.hpp"
#include "live/handoff_protocol.hpp"
#include "live/live_log.hpp"
#include "live/live_loop.hpp"
#include "live/mail_thread.hpp"
#include "live/successor.hpp"
#include "live/wrapper.hpp"
#include "live/wrapper_state.hpp"
#include "perch/file_names.hpp"
#include "perch/perch_id.hpp"
#include "platform/platform.hpp"

namespace vesk {

// One run of the wrapper (run_live): start-up, then the turns until it ends.
// Owned and used by the wrapper's thread; the mail thread reads agent_pid_
// only.
class LiveRun {
  public:
    LiveRun(const LiveOptions& options, Multiplexer* multiplexer, std::ostream& err,
            std::filesystem::path dir)
        : options_(options), multiplexer_(multiplexer), err_(err), dir_(std::move(dir)) {}

    // Runs the wrapper as run_live describes; returns the exit status.
    int run();

    // After run: a write that failed on the way without ending the wrapper
    // (a log line, the agent's file) is reported now, and a status of 0
    // becomes 1, so that no lost write passes for success.
    int report_lost_writes(int status);

    // True once the run has taken the perch (its lock): a wrapper that was
    // refused at start never served it.
    [[nodiscard]] bool claimed() const { return lock_.has_value(); }

  private:
    using Clock = std::chrono::steady_clock;

    [[nodiscard]] bool stopping() const {
        return platform::stop_requested() || platform::hangup_requested();
    }
    int fail(const std::string& text) {
        log_->note("ending: " + text);
        err_ << "vesk: " << text << '\n';
        return LIVE_EXIT_FAILED;
    }
    [[nodiscard]] std::filesystem::path path(std::string_view name) const { return dir_ / name; }
    [[nodiscard]] std::filesystem::path sentinel_path() const {
        return dir_.parent_path() / wrapper_.companion_id / MORE_DONE_SENTINEL;
    }

    // Start-up, in this order (see run); a step that refuses returns the exit
    // status, having said why on err_.

    // Refuses under another wrapper; creates the perch directory, takes
    // LIVE_LOCK_FILE (refusing when held, naming the holder) and writes this
    // process's id into it. A handoff child first adopts what its predecessor
    // carried across the exec (VESK_HANDOFF_FDS): that lock, held all along,
    // and the listener's locks for the mail thread (carried_).
    std::optional<int> claim_perch();
    // In a handoff child: adopts the descriptors named in VESK_HANDOFF_FDS
    // (then removed from the environment); the live lock when it is
    // LIVE_LOCK_FILE's. What could not be adopted is noted for the log.
    void adopt_carried();
    // Takes a predecessor's handoff state (once), opens the log (the last one
    // moved aside unless handed over) and catches stop requests and hangups.
    std::optional<WrapperHandoffState> open_log();
    // Builds wrapper_ and notes the executables; returns the first launch.
    AgentLaunch make_record(const std::optional<WrapperHandoffState>& handed);
    // Keeps LIVE_START_FILE: the working directory of the perch's first
    // start, this start's agent and arguments. A failed write is noted.
    void keep_live_start();
    // Opens the agent's seat (after open_log, whose signal handlers it
    // chains onto); the exit status when it cannot be opened.
    std::optional<int> open_seat();
    // Adopts the predecessor's agent when it still runs as this process's
    // child, with the terminal carried for it; what was carried and is not
    // adopted is let go (AgentSeat::let_go).
    void keep_earlier_agent(const std::optional<WrapperHandoffState>& handed,
                            const AgentLaunch& first);
    // Waits while an agent of an earlier wrapper runs, or until a stop
    // request; a record that names no agent of ours is noted and not waited for.
    void wait_for_earlier_agent();
    // Notes in the log why LIVE_AGENT_FILE names no agent of ours.
    void note_ignored_agent(const AgentRecordVerdict& verdict);
    [[nodiscard]] ListenerOptions listener_options(const PerchId& perch) const;
    // Starts *mail_; fails when the listener ends at once.
    std::optional<int> start_listening();
    // The turn loop, until the wrapper ends; returns the exit status.
    int turns();
    // Sleeps until the next pulse, a change of the sentinel (looked at then)
    // or an event of the agent, the listener or a signal.
    void wait_turn();

    // Writes the record and starts the agent (a fresh session, or a resume
    // of wrapper_'s); the exit status when either fails.
    std::optional<int> start_agent(bool fresh);
    // After the agent ended: the exit status when the wrapper ends too (the
    // terminal closed, the agent quit, or it kept failing), else nothing
    // once the agent runs again.
    std::optional<int> after_agent_end(const platform::ChildEnd& end);
    // Waits the decision's pause (a stop request ends the wrapper), then
    // starts the agent again.
    std::optional<int> restart_agent(const RestartDecision& decision);
    // On a stop request: stops the listener, ends the agent; returns 0.
    int shut_down();
    // Asks the agent to end, kills it after END_GRACE; nothing when it is down.
    void end_agent();
    // Takes over a session id the host wrote into the record.
    void take_record_session();
    // Writes the record: state and mode live, this process, wrapper_'s session.
    [[nodiscard]] std::expected<void, std::string> write_record();
    // One pulse: the record's session, a successor, the sentinel; sets the
    // next pulse.
    void pulse();
    // Acts on the sentinel: at a pulse it may fire; between pulses it may
    // bring the next pulse forward.
    void look_at_sentinel(bool at_pulse);
    // Wakes the companion (bounded by fires_) for an agent idle for `age`;
    // the sentinel is removed whether it woke it or the bound held it back.
    void fire(std::chrono::nanoseconds age);
    // Removes the sentinel; one that stays is marked fired (wrapper_.echo_fired).
    void remove_sentinel(const std::filesystem::path& sentinel);
    // A successor was found: probes it (a refusal is logged and waits for
    // the file to change again); one that answers is handed the session once
    // the listener has settled any paste in flight (see turns).
    void consider_successor(const std::filesystem::path& successor);
    // Hands the session to handing_over_'s successor once the listener has
    // finished, its locks kept: carries them (and LIVE_LOCK_FILE's) across
    // the exec. A successor whose file changed since its probe is not run (it
    // is probed again at the next pulse). Comes back only when it could not
    // be handed over, with the listener and the agent running again.
    void hand_over();
    // What the exec carries: the locks kept open across it and, while the
    // agent runs, its terminal with the person's terminal's mode. Where the
    // locks cannot be carried (Windows) they are let go instead, with a log
    // line; an agent whose terminal cannot be carried is ended (logged).
    [[nodiscard]] CarriedDescriptors carry_across_exec();
    // After an exec that failed: nothing carried is inherited by a later
    // program, a live lock let go is taken again and the relay runs again.
    void end_carry();
    // Opens the watch on the companion's directory, retrying every WATCH_RETRY.
    void keep_watching();

    // The command line: it builds wrapper_ and the successor's arguments;
    // once wrapper_ is made, the perch, the agent and the period are read
    // there only.
    const LiveOptions& options_;
    Multiplexer* multiplexer_;  // what a console seat types mail through; may be null
    std::ostream& err_;
    std::filesystem::path dir_;
    std::optional<platform::ProcessLock> lock_;  // LIVE_LOCK_FILE, held while the wrapper runs
    std::optional<LiveLog> log_;
    LiveWrapper wrapper_;
    std::uint32_t generation_ = 0;
    // Where the agent runs; agent_running_ while one does.
    std::unique_ptr<AgentSeat> seat_;
    bool agent_running_ = false;
    AgentLaunch launch_;
    Clock::time_point agent_started_;
    // The running agent's process id; 0 while it is down (no mail is typed then).
    std::atomic<std::uint32_t> agent_pid_{0};
    RestartState restarts_;
    FireBound fires_;
    bool bound_noted_ = false;
    Clock::time_point next_pulse_;
    // The sentinel's watch; or, while the companion's directory is missing,
    // a watch for its creation in the home (watching_parent_).
    std::optional<platform::DirectoryWatch> watch_;
    bool watching_parent_ = false;
    Clock::time_point next_watch_try_;
    std::optional<SuccessorWatch> successors_;
    // A successor that answered the probe, and its file as probed: handed
    // the session once the listener has finished.
    struct Handing {
        std::filesystem::path successor;
        std::optional<platform::FileMetadata> probed;
    };
    std::optional<Handing> handing_over_;
    // Handoff: the listener's locks carried from the predecessor, until the
    // mail thread takes them; and what could not be adopted, for the log.
    ListenerLocks carried_locks_;
    // For the agent on the wrapper's own terminal: its master and process,
    // and the mode to put back on the person's terminal (RawMode::adopt).
    std::optional<platform::CarriedTerminal> carried_terminal_;
    std::optional<std::string> carried_person_mode_;
    std::vector<std::string> carry_notes_;
    // run()'s mail thread while run() serves; run() owns it, and its end
    // stops the listener on every way out of run().
    MailThread* mail_ = nullptr;
    std::string lost_write_;  // the first write that failed without ending the wrapper
};

}  // namespace vesk
