/*
 * Keeps one agent process running and decides, turn by turn, what happens to it. turns() looks for
 * a stop request, the agent's end and the listener's end in that order, runs pulse() when it is
 * due and then sleeps in wait_turn(). Steps that may finish the wrapper return an optional exit
 * status, where an empty one means carry on. The session id in wrapper_ is refreshed from the
 * perch record and written back to it before each start of the agent. A handoff spans several
 * turns: a pulse picks the successor and asks the listener to finish, and hand_over() runs once it
 * has.
 */
#include "live/live_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "delivery/listener.hpp"
#include "delivery/poll.hpp"
#include "delivery/submit.hpp"
#include "host/host_files.hpp"
#include "host/host_settings.hpp"
#include "live/handoff.hpp"
#include "live/handoff_protocol.hpp"
#include "live/lifecycle.hpp"
#include "live/live_files.hpp"
#include "live/live_log.hpp"
#include "live/live_run.hpp"
#include "live/mail_thread.hpp"
#include "live/successor.hpp"
#include "live/worker_report.hpp"
#include "live/wrapper.hpp"
#include "live/wrapper_state.hpp"
#include "perch/file_names.hpp"
#include "perch/handoff_variables.hpp"
#include "perch/home.hpp"
#include "perch/perch_id.hpp"
#include "perch/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"
#include "platform/terminal_child.hpp"
#include "spool/senders.hpp"
#include "spool/spool.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The pause after a wait of the restart pause that failed.
constexpr milliseconds TURN{100};
// How long an agent asked to end gets before it is killed.
constexpr milliseconds END_GRACE{10000};
// How often the wrapper looks again for a companion directory to watch.
constexpr seconds WATCH_RETRY{5};

}  // namespace

// Only the first lost write is named, and one noted in lost_write_ goes before a failure of the
// log itself. A status other than LIVE_EXIT_DONE is kept, so an agent given up on still ends with
// 3.
int LiveRun::report_lost_writes(int status) {
    std::string lost = lost_write_;
    if (log_) {
        if (const auto failed = log_->first_failure(); failed && lost.empty()) {
            lost = "cannot write " + platform::path_display(log_->path()) + ": " + failed.message();
        }
    }
    if (lost.empty()) return status;
    err_ << "vesk: " << lost << '\n';
    return status == LIVE_EXIT_DONE ? LIVE_EXIT_FAILED : status;
}

// Builds the record anew with this process and the current session, so whatever must outlive a
// rewrite has to be copied from the record on disk first. A record that is missing or cannot be
// parsed is simply replaced.
std::expected<void, std::string> LiveRun::write_record() {
    auto record = InfoJson::make(wrapper_.perch_id, json_text(PerchState::Live),
                                 platform::current_process_id(), wrapper_.session_uuid,
                                 PerchState::Live, std::nullopt);
    // A worker's parent (and an agent id) stay in the record.
    if (const auto text = platform::read_text_file(path(PERCH_RECORD_FILE))) {
        if (const auto earlier = from_json(*text)) {
            record.parent_id = earlier->parent_id;
            record.agent_id = earlier->agent_id;
        }
    }
    if (auto written = replace_file(path(PERCH_RECORD_FILE), to_json(record)); !written) {
        return std::unexpected("cannot write " + platform::path_display(path(PERCH_RECORD_FILE)) +
                               ": " + written.error().message());
    }
    return {};
}

// The record on disk wins over memory when it names another session that is not empty. This must
// run before start_agent(), whose write_record() would otherwise put the old id back over the one
// the host reported.
void LiveRun::take_record_session() {
    const auto text = platform::read_text_file(path(PERCH_RECORD_FILE));
    if (!text) return;
    const auto record = from_json(*text);
    if (!record || record->session_id.empty() || record->session_id == wrapper_.session_uuid) {
        return;
    }
    log_->note("session id now " + record->session_id + " (was " + wrapper_.session_uuid +
               "), as the host reported it");
    wrapper_.session_uuid = record->session_id;
}

// Starts the agent on a new session or on the current one. Returns nothing once the agent runs, or
// the exit status when the record cannot be written or the process cannot be started.
std::optional<int> LiveRun::start_agent(bool fresh) {
    launch_ =
        fresh ? AgentLaunch{true, new_session_uuid()} : AgentLaunch{false, wrapper_.session_uuid};
    // A resume needs an id to name, so an empty one turns into a fresh session.
    if (!fresh && launch_.session_id.empty()) launch_ = AgentLaunch{true, new_session_uuid()};
    wrapper_.session_uuid = launch_.session_id;
    // Set for fresh sessions only; a resume keeps the earlier instant, which hand_over() passes on
    // to the successor.
    if (launch_.fresh) wrapper_.last_fresh_launch = Clock::now();
    if (auto written = write_record(); !written) return fail(written.error());
    const auto command = agent_command_line(wrapper_.agent_command, options_.agent_args, launch_);
    if (auto started = seat_->start(command, agent_environment(wrapper_.perch_id)); !started) {
        return fail("cannot start the agent " + wrapper_.agent_command + ": " +
                    started.error().message());
    }
    // Set only after the start succeeded, so a failed start leaves no agent for end_agent() to
    // wait for.
    agent_running_ = true;
    agent_started_ = Clock::now();
    const auto pid = seat_->pid();
    agent_pid_.store(pid);
    log_->note(std::string(launch_.fresh ? "started a fresh session " : "resumed session ") +
               launch_.session_id + ": agent process " + std::to_string(pid));
    // The agent already runs here, so a failure does not stop it. It is logged, and the first one
    // is kept for report_lost_writes(), because the terminal is in use until the agent ends.
    if (auto remembered = remember_agent(path(LIVE_AGENT_FILE), pid); !remembered) {
        if (lost_write_.empty()) {
            lost_write_ = "cannot write " + platform::path_display(path(LIVE_AGENT_FILE)) + ": " +
                          remembered.error().message();
        }
        log_->note("cannot write " + platform::path_display(path(LIVE_AGENT_FILE)) + ": " +
                   remembered.error().message());
    }
    return std::nullopt;
}

// Clears everything that says an agent is running before it decides what comes next, so that each
// way out, including a new start, begins from the same state. Returns the wrapper's exit status,
// or nothing when another agent was started.
std::optional<int> LiveRun::after_agent_end(const platform::ChildEnd& end) {
    agent_pid_.store(0);
    agent_running_ = false;
    seat_->ended();
    (void)platform::remove_file(path(LIVE_AGENT_FILE));
    const auto ran = Clock::now() - agent_started_;
    // Whole seconds serve the log line only; decide_restart() gets the exact duration.
    const auto ran_secs = std::chrono::duration_cast<seconds>(ran).count();
    log_->note("agent ended with " + end_text(end) + " after " + std::to_string(ran_secs) + " s");
    // Checked ahead of decide_restart(), so a closed terminal ends the wrapper with 0 and leads to
    // no restart.
    if (platform::is_hangup(end) || platform::hangup_requested()) {
        // The terminal closed: no agent can run in it any more.
        log_->note("the terminal closed: ending");
        return LIVE_EXIT_DONE;
    }
    const auto decision = decide_restart(restarts_, options_.restart, ran, end, launch_);
    switch (decision.kind) {
        case RestartDecision::Kind::End:
            log_->note("the agent quit: ending");
            return LIVE_EXIT_DONE;
        case RestartDecision::Kind::GiveUp:
            log_->note("ending: the agent failed " + std::to_string(restarts_.quick_failures) +
                       " times in a row");
            // Writing to the terminal is possible here because the agent has ended and the seat
            // has been told so.
            err_ << "vesk: the agent of " << wrapper_.perch_id << " failed "
                 << restarts_.quick_failures << " times in a row within "
                 << options_.restart.quick_run.count() << " s of its start; last: " << end_text(end)
                 << " (see " << platform::path_display(log_->path()) << ")\n";
            return LIVE_EXIT_GAVE_UP;
        case RestartDecision::Kind::Restart:
            break;
    }
    return restart_agent(decision);
}

// Waits out the pause and starts the agent again. The return value is that of start_agent(), or of
// shut_down() when a stop request arrives during the pause.
std::optional<int> LiveRun::restart_agent(const RestartDecision& decision) {
    if (decision.fresh) {
        log_->note("the resume of " + launch_.session_id +
                   " was refused at once: the session is unknown; starting one fresh session");
    } else {
        log_->note("restarting in " + std::to_string(decision.pause.count()) + " ms");
    }
    // A fixed deadline keeps early wake-ups from stretching the pause: woken 1000 ms into a pause
    // of 4000 ms, the loop waits only the remaining 3000 ms.
    const auto until = Clock::now() + decision.pause;
    // No directory is watched during the pause. A wait that fails returns at once, so the sleep of
    // TURN keeps the loop from spinning until the deadline.
    while (Clock::now() < until) {
        if (stopping()) return shut_down();
        // Woken early by a stop request; a job stop is answered there.
        if (!seat_->wait_turn(nullptr, until)) platform::sleep_for(TURN);
    }
    // The host may have reported another session while the last agent ran or during the pause; the
    // resume must name that one.
    take_record_session();
    return start_agent(decision.fresh);
}

// Asks the agent to end and kills it if it is still there after END_GRACE, then waits up to
// END_GRACE once more. With two waits of 10 s this can hold up the caller for about 20 s. Without
// a running agent it does nothing, so callers need not check first.
void LiveRun::end_agent() {
    if (!agent_running_) return;
    seat_->request_end();
    // The result has three cases: an error of the wait, an empty value while the agent still runs,
    // and the way it ended.
    auto ended = seat_->wait_for(END_GRACE);
    if (ended && !*ended) {
        log_->note("the agent did not end within " + std::to_string(END_GRACE.count()) +
                   " ms: killing it");
        seat_->kill();
        ended = seat_->wait_for(END_GRACE);
    }
    if (ended && *ended) log_->note("agent ended with " + end_text(**ended));
    agent_pid_.store(0);
    agent_running_ = false;
    seat_->ended();
    (void)platform::remove_file(path(LIVE_AGENT_FILE));
}

// Also reached from the restart pause, when no agent runs: end_agent() then returns at once, and
// stopping the mail is what remains to be done.
int LiveRun::shut_down() {
    log_->note("stop requested: ending the agent and the wrapper");
    agent_pid_.store(0);
    // Before the agent is asked to end: no delivery is cut in the middle.
    mail_->stop();
    end_agent();
    return LIVE_EXIT_DONE;
}

// Sees to it that a watch is open on the companion's directory or, until that exists, on its
// parent for an entry with the companion's name. Called every turn that reaches the pulse check,
// it tries to open something at most once per WATCH_RETRY.
void LiveRun::keep_watching() {
    // A watch on the parent does not count as finished, so the companion's directory is tried
    // again when the time comes.
    if ((watch_ && !watching_parent_) || Clock::now() < next_watch_try_) return;
    next_watch_try_ = Clock::now() + WATCH_RETRY;
    const auto companion_dir = dir_.parent_path() / wrapper_.companion_id;
    if (auto opened = platform::DirectoryWatch::open(companion_dir, MORE_DONE_SENTINEL)) {
        // Replaces a watch on the parent, if there was one; only one watch is held at a time.
        watch_ = std::move(*opened);
        watching_parent_ = false;
        return;
    }
    // No companion directory yet: its creation is waited for, not looked for.
    if (watching_parent_) return;
    if (auto parent = platform::DirectoryWatch::open(dir_.parent_path(), wrapper_.companion_id)) {
        watch_ = std::move(*parent);
        watching_parent_ = true;
    }
}

// Acts on the companion directory's sentinel: missing, still younger than the echo window, or due.
// With at_pulse false it only moves the next pulse forward, so that firing happens from pulse()
// alone.
void LiveRun::look_at_sentinel(bool at_pulse) {
    const auto sentinel = sentinel_path();
    const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
        seconds(static_cast<std::int64_t>(options_.echo_window_secs)));
    const auto decision = echo_fire_decision(sentinel, window);
    if (std::holds_alternative<EchoFireDecision::SkipNoSentinel>(decision.value)) {
        // With the sentinel gone, the idle spell is over: a later sentinel may fire again, and the
        // wake-up limit may be logged again.
        wrapper_.echo_fired = false;
        bound_noted_ = false;
        return;
    }
    if (const auto* fresh = std::get_if<EchoFireDecision::SkipSentinelFresh>(&decision.value)) {
        wrapper_.echo_fired = false;
        // The override depends on the time left in the window, so that a pulse comes round near
        // the moment the sentinel falls due. At a pulse, pulse() itself picks it up when it sets
        // the next one.
        wrapper_.pulse_override_secs = short_pulse_for(fresh->remaining, wrapper_.period_secs);
        if (!at_pulse) {
            // The sentinel appeared between pulses: the override serves now.
            const auto short_pulse =
                seconds(static_cast<std::int64_t>(select_pulse_period(wrapper_)));
            // The minimum keeps a pulse that is already closer: with one due in 10 s, a short
            // pulse of 60 s changes nothing.
            next_pulse_ = std::min(next_pulse_, Clock::now() + short_pulse);
        }
        return;
    }
    if (!at_pulse) {
        next_pulse_ = Clock::now();  // already due: fire at this turn's pulse
        return;
    }
    if (wrapper_.echo_fired) return;  // fired on it, and it could not be removed
    // The age is read again for the message; if that fails, the window itself stands in for it.
    fire(sentinel_age(sentinel).value_or(window));
}

// Sends the companion one message about the idle agent, unless too many went out in a row without
// mail from anyone else. The sentinel is removed after a message is sent and also when the limit
// holds it back.
void LiveRun::fire(std::chrono::nanoseconds age) {
    const auto sentinel = sentinel_path();
    const auto& companion = wrapper_.companion_id;
    const auto base = dir_.parent_path();
    const auto newest = newest_message_not_from(wrapper_.perch_id, companion, base);
    // 0 stands in when no newest message is available.
    const std::int64_t newest_other = newest ? *newest : 0;
    if (!fires_.allows(newest_other)) {
        if (!bound_noted_) {
            log_->note(
                "not waking " + companion + ": " + std::to_string(FIRES_IN_A_ROW_LIMIT) +
                " wake-ups in a row without mail from anyone else; this idle spell is let go");
        }
        bound_noted_ = true;
        // This idle spell is not woken for, now or later: kept, the sentinel
        // would fire once the bound lifts with an age that counts the turns
        // since as idle. The next idle spell writes a sentinel of its own.
        remove_sentinel(sentinel);
        return;
    }
    const auto idle_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(age).count());
    // The start of the idle spell is counted back from the wall clock: an age of 90 s at 12:00:00
    // gives 11:58:30.
    const auto idle_since = std::chrono::system_clock::now() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    const auto text = fire_text(wrapper_.perch_id, idle_since, idle_secs, wrapper_.session_uuid);
    if (auto sent = spool_message(companion, wrapper_.perch_id, text, base); !sent) {
        std::ostringstream error;
        error << sent.error();
        log_->note("cannot wake " + companion + ": " + error.str());
        // The sentinel stays and the wake-up is not counted, so the next pulse can try again.
        return;
    }
    fires_.fired(newest_other);
    remove_sentinel(sentinel);
    log_->note("woke " + companion + ": the agent idle for " + std::to_string(idle_secs) + " s");
}

// A sentinel that is already gone counts as removed. If it cannot be removed, echo_fired marks it
// as dealt with, and look_at_sentinel() does not fire on it again while it stays due.
void LiveRun::remove_sentinel(const std::filesystem::path& sentinel) {
    if (auto removed = platform::remove_file(sentinel);
        !removed && !platform::is_not_found(removed.error())) {
        wrapper_.echo_fired = true;
        log_->note("cannot remove " + platform::path_display(sentinel) + ": " +
                   removed.error().message());
    }
}

void LiveRun::consider_successor(const std::filesystem::path& next) {
    // Taken before the probe, so that a file replaced while the probe runs no longer matches when
    // hand_over() compares it.
    const auto before = platform::metadata(next);
    if (const auto refused = probe_successor(next)) {
        log_->note("not handing over to " + platform::path_display(next) + ": " + refused->why +
                   (refused->again_at_next_pulse ? "; looking again at the next pulse"
                                                 : "; looking again once it changes"));
        // Not again for the same files, unless only their writer was in the way.
        if (!refused->again_at_next_pulse) successors_->note_present();
        return;
    }
    std::optional<platform::FileMetadata> probed;
    if (before) probed = *before;
    // From here on pulse() looks for no other successor, and turns() reads a listener end with
    // status 0 as the signal to hand over.
    handing_over_ = Handing{next, probed};
    log_->note(platform::path_display(next) +
               " answered the handoff probe: handing over once no paste is in flight");
    // A paste in flight is settled first: the listener ends once no batch
    // is left pasted and not submitted, keeping its locks (see turns).
    mail_->finish();
}

// Marks the locks and the agent's terminal to stay open in the process that replaces this one, and
// returns their descriptors. Empty slots tell the successor what it was not given. Whatever is
// marked here must be undone by end_carry() if the exec does not happen.
CarriedDescriptors LiveRun::carry_across_exec() {
    CarriedDescriptors carried;
    std::error_code failed;
    // A lock that is not held leaves its slot empty. After the first failure the remaining locks
    // are skipped, since all of them are then let go together.
    const auto keep = [&failed](std::optional<platform::ProcessLock>& lock,
                                std::optional<std::int64_t>& slot) {
        if (!lock || failed) return;
        auto fd = lock->keep_across_exec();
        if (fd) {
            slot = *fd;
        } else {
            failed = fd.error();
        }
    };
    keep(lock_, carried.live_lock);
    keep(mail_->locks().perch, carried.perch_lock);
    keep(mail_->locks().pane, carried.pane_lock);
    if (failed) {
        // The successor is a new process here: it takes the locks afresh.
        log_->note("the locks cannot be carried across to the successor (" + failed.message() +
                   "): letting them go for it");
        // Must come before the reset below: end_carry() takes the live lock again when lock_ is
        // empty, which would hold it against the successor.
        end_carry();
        lock_.reset();
        mail_->locks() = {};
        return {};
    }
    // The agent's terminal, and the person's terminal left in raw mode.
    if (agent_running_) {
        if (auto seat = seat_->keep_across_exec()) {
            carried.terminal = seat->terminal;
            carried.person_mode = seat->person_mode;
        } else {
            log_->note("the agent's terminal cannot be carried across to the successor (" +
                       seat.error().message() + "): ending the agent; the successor resumes it");
            end_agent();
        }
    }
    return carried;
}

// Undoes carry_across_exec() in a process that goes on running: the locks and the seat no longer
// pass to programs it starts, and the live lock is taken again if it had been let go.
void LiveRun::end_carry() {
    for (auto* lock : {&lock_, &mail_->locks().perch, &mail_->locks().pane}) {
        if (*lock) (*lock)->close_on_exec();
    }
    seat_->end_carry();
    if (lock_) return;
    auto again = platform::ProcessLock::try_acquire(path(LIVE_LOCK_FILE));
    if (again && *again) {
        lock_ = std::move(**again);
        (void)lock_->write(std::to_string(platform::current_process_id()));
    } else {
        log_->note("cannot take " + platform::path_display(path(LIVE_LOCK_FILE)) + " again");
    }
}

// Replaces this process with the probed executable. Called only after the listener has finished,
// so each path that returns must start the mail again. On success the exec does not return;
// otherwise the wrapper carries on with its agent.
void LiveRun::hand_over() {
    const auto state_path = path(WRAPPER_STATE_FILE);
    // The last fresh launch is sent as an epoch: a launch 90 s ago, with the clock at epoch 1000,
    // is written as 910.
    const WrapperHandoffState state{wrapper_.session_uuid, generation_ + 1,
                                    instant_to_epoch(wrapper_.last_fresh_launch)};
    // Emptying handing_over_ first means that each return below leaves the pulses free to consider
    // a successor again.
    const auto [next, probed] = *std::exchange(handing_over_, std::nullopt);
    const auto now = platform::metadata(next);
    // Without metadata from both before the probe and now, nothing shows that the file is the one
    // that answered, so it counts as changed.
    if (!now || !probed || *now != *probed) {
        // Changed again since its probe: probed again at the next pulse.
        log_->note(platform::path_display(next) + " changed after its handoff probe: not yet");
        mail_->start();
        return;
    }
    log_->note("handing the session over to " + platform::path_display(next) + " at pulse " +
               std::to_string(wrapper_.pulse_count) + " (generation " + std::to_string(state.gen) +
               ")");
    // The agent runs on across the exec where the seat can keep it (its
    // terminal is carried: carry_across_exec); elsewhere it is ended here (the
    // listener has finished, so no paste is in flight) and the successor
    // resumes the session.
    if (!seat_->keeps_agent_across_exec()) end_agent();
    // Written before the exec, because the successor takes its session and generation from this
    // file. If the write fails, no exec is tried.
    if (auto written = write_atomic(state_path, state); !written) {
        log_->note("cannot write " + platform::path_display(state_path) + ": " +
                   written.error().message() + "; carrying on");
    } else {
        auto command = successor_arguments(options_);
        command.insert(command.begin(), platform::path_to_utf8(next).value_or(""));
        // Held across the exec, never let go: no listener or wrapper can take
        // the perch between this process's last instant and the successor's first.
        const auto carried = carry_across_exec();
        const auto error = platform::replace_process(
            command, {{std::string(VESK_HANDOFF_CHILD), std::string(HANDOFF_VAR_VALUE)},
                      {std::string(VESK_HANDOFF_FDS), carried_text(carried)}});
        // Reached only when the successor did not start. The state file is then taken back as
        // well, so that a later start does not find it.
        end_carry();
        log_->note("cannot start the successor: " + error.message() + "; carrying on");
        (void)load_and_delete(state_path);
    }
    // Not again for the same files: only a later change hands over.
    successors_->note_present();
    // The listener had finished for the handoff, and the agent may have been ended for it; both
    // are brought back here.
    mail_->start();
    if (!agent_running_) (void)start_agent(false);
}

// The order matters: the session id is refreshed first because both a wake-up and a handoff quote
// it, and the sentinel is looked at before the next pulse is set because that look may shorten it.
void LiveRun::pulse() {
    ++wrapper_.pulse_count;
    take_record_session();
    if (!handing_over_) {
        if (const auto next = successors_->successor()) consider_successor(*next);
    }
    look_at_sentinel(true);
    // A short pulse shortens the wait; it never makes it longer than the
    // period (the floor of a short pulse may exceed a short period).
    const auto length = std::min(select_pulse_period(wrapper_), wrapper_.period_secs);
    next_pulse_ = Clock::now() + seconds(static_cast<std::int64_t>(length));
}

// Runs until something yields an exit status. The stop request is checked first in each turn, so a
// stopped wrapper does not restart an agent that ended at the same moment.
int LiveRun::turns() {
    next_pulse_ = Clock::now() + seconds(static_cast<std::int64_t>(select_pulse_period(wrapper_)));
    for (;;) {
        if (stopping()) return shut_down();
        // A wait of zero only asks whether the agent has ended; the sleeping is done in
        // wait_turn().
        auto ended = seat_->wait_for(milliseconds(0));
        if (!ended) return fail("cannot wait for the agent: " + ended.error().message());
        if (*ended) {
            if (auto finished = after_agent_end(**ended)) return *finished;
            // A new agent runs now; the turn begins again so that a stop request is seen before
            // anything else.
            continue;
        }
        if (const auto listener_end = mail_->ended()) {
            // Any other end of the listener is a failure: without it the perch's mail is not
            // served, so the agent is ended too and the wrapper fails.
            if (handing_over_ && listener_end->status == 0) {
                // Finished for the handoff: nothing is left in flight.
                hand_over();
                continue;
            }
            agent_pid_.store(0);
            end_agent();
            return fail(listener_end->message.empty() ? "the listener ended"
                                                      : listener_end->message);
        }
        keep_watching();
        if (Clock::now() >= next_pulse_) pulse();
        wait_turn();
    }
}

void LiveRun::wait_turn() {
    // Asleep until the pulse, the next look for a watch to open, or an event.
    const bool settled = watch_ && (!watching_parent_ || next_watch_try_ > Clock::now());
    const auto until = settled ? next_pulse_ : std::min(next_pulse_, next_watch_try_);
    auto changed = seat_->wait_turn(watch_ ? &*watch_ : nullptr, until);
    // A failed wait drops the watch, and keep_watching() opens a new one once its retry time has
    // come.
    if (!changed) {
        watch_.reset();
        watching_parent_ = false;
    } else if (*changed && watching_parent_) {
        // The companion's directory appeared: watch it from the next turn.
        next_watch_try_ = Clock::now();
    } else if (*changed) {
        look_at_sentinel(false);
    }
}

// Rebuilds the command line from the parsed options. Pauses are held in milliseconds and passed in
// seconds, so 30000 becomes "30". The "--" keeps the agent's own options from being read as the
// wrapper's.
std::vector<std::string> successor_arguments(const LiveOptions& options) {
    std::vector<std::string> args{"live", options.perch};
    if (!options.pane.empty()) args.insert(args.end(), {"--pane", options.pane});
    args.insert(args.end(),
                {"--agent", options.agent, "--period", std::to_string(options.period_secs),
                 "--echo-window", std::to_string(options.echo_window_secs), "--restart-pause",
                 std::to_string(options.restart.first_pause.count() / 1000), "--longest-pause",
                 std::to_string(options.restart.longest_pause.count() / 1000), "--give-up-after",
                 std::to_string(options.restart.quick_failures_limit), "--"});
    args.insert(args.end(), options.agent_args.begin(), options.agent_args.end());
    return args;
}

std::string fire_text(std::string_view perch, std::chrono::system_clock::time_point idle_since,
                      std::uint64_t idle_secs, std::string_view session) {
    // Flooring drops the fraction, and splitting off whole days leaves the time of day: 90061.7 s
    // after the epoch becomes 90061 s, one day and 3661 s, printed as "1970-01-02 01:01:01 UTC".
    const auto secs = std::chrono::floor<seconds>(idle_since);
    const auto days = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{secs - days};
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return "The agent of " + std::string(perch) + " has been idle since " + stamp + " (for " +
           std::to_string(idle_secs) + " s); session " + std::string(session) + ".";
}

int run_live(const LiveOptions& options, Multiplexer* multiplexer, std::ostream& err) {
    const auto dir = perch_dir(options.perch);
    if (!dir) {
        err << "vesk: invalid perch id \"" << options.perch << "\"\n";
        return LIVE_EXIT_FAILED;
    }
    LiveRun live(options, multiplexer, err, *dir);
    // Lost writes are counted in before the parent is told, so its message rests on the status
    // that includes them.
    const int status = live.report_lost_writes(live.run());
    // A worker's parent hears once that the worker's wrapper ended.
    if (live.claimed()) {
        const auto end =
            wrapper_end(status, platform::stop_requested(), platform::hangup_requested());
        if (auto told = report_worker_end(*dir, end); !told) {
            err << "vesk: " << told.error() << '\n';
            return status == LIVE_EXIT_DONE ? LIVE_EXIT_FAILED : status;
        }
    }
    return status;
}

}  // namespace vesk
