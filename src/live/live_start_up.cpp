#include "live/live_run.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "delivery/pane_gate.hpp"
#include "live/agent_run.hpp"
#include "live/handoff_protocol.hpp"
#include "live/lifecycle.hpp"
#include "live/live_files.hpp"
#include "live/live_start.hpp"
#include "perch/handoff_variables.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;

// How long one wait of the listener for mail lasts (a stop of the mail
// thread ends it at once); between two, the leases of dead holders are
// recovered.
constexpr milliseconds LISTENER_WAIT{60000};
// How often the listener recovers the leases of dead holders while idle.
constexpr milliseconds LISTENER_PANE_CHECK{60000};
// How long the listener gets to report that it cannot serve the perch.
constexpr milliseconds LISTENER_START{500};

}  // namespace

std::optional<int> LiveRun::claim_perch() {
    if (is_under_wrapper()) {
        err_ << "vesk: this terminal already runs under a live wrapper (" << VESK_UNDER_WRAPPER
             << " is set)\n";
        return LIVE_EXIT_FAILED;
    }
    if (auto made = platform::create_directories(dir_); !made) {
        err_ << "vesk: cannot create " << platform::path_display(dir_) << ": "
             << made.error().message() << '\n';
        return LIVE_EXIT_FAILED;
    }
    // Handoff: the lock carried across the exec is held already.
    adopt_carried();
    if (lock_) return std::nullopt;
    auto lock = platform::ProcessLock::try_acquire(path(LIVE_LOCK_FILE));
    if (!lock) {
        err_ << "vesk: cannot lock " << platform::path_display(path(LIVE_LOCK_FILE)) << ": "
             << lock.error().message() << '\n';
        return LIVE_EXIT_FAILED;
    }
    if (!*lock) {
        const auto holder = platform::read_text_file(path(LIVE_LOCK_FILE));
        err_ << "vesk: perch " << options_.perch << " already has a live wrapper: process "
             << (holder ? *holder : std::string("?")) << '\n';
        return LIVE_EXIT_FAILED;
    }
    lock_ = std::move(**lock);
    if (auto written = lock_->write(std::to_string(platform::current_process_id())); !written) {
        err_ << "vesk: cannot write " << platform::path_display(path(LIVE_LOCK_FILE)) << ": "
             << written.error().message() << '\n';
        return LIVE_EXIT_FAILED;
    }
    return std::nullopt;
}

// Handoff (carried descriptors): see live/handoff_protocol.hpp.
void LiveRun::adopt_carried() {
    if (!handoff_var_is_set(VESK_HANDOFF_CHILD)) return;
    const auto text = platform::env_var(VESK_HANDOFF_FDS);
    (void)platform::unset_env_var(VESK_HANDOFF_FDS);
    if (!text) return;
    const auto carried = parse_carried(*text);
    if (!carried) {
        carry_notes_.push_back("the carried descriptors \"" + *text +
                               "\" are not understood: taking the locks afresh");
        return;
    }
    const auto adopt = [this](const std::optional<std::int64_t>& fd,
                              std::string_view what) -> std::optional<platform::ProcessLock> {
        if (!fd) return std::nullopt;
        auto lock = platform::ProcessLock::adopt(*fd);
        if (!lock) {
            carry_notes_.push_back("cannot adopt the " + std::string(what) + " carried as " +
                                   std::to_string(*fd) + ": " + lock.error().message());
            return std::nullopt;
        }
        return std::move(*lock);
    };
    if (auto live = adopt(carried->live_lock, "live lock")) {
        if (live->is_lock_of(path(LIVE_LOCK_FILE))) {
            lock_ = std::move(*live);
        } else {
            carry_notes_.push_back("the live lock carried is not " +
                                   platform::path_display(path(LIVE_LOCK_FILE)));
        }
    }
    // The mail thread checks these against the files it needs.
    carried_locks_.perch = adopt(carried->perch_lock, "listener's perch lock");
    carried_locks_.pane = adopt(carried->pane_lock, "listener's pane lock");
    carried_terminal_ = carried->terminal;
    carried_person_mode_ = carried->person_mode;
    carry_notes_.push_back(std::string("held across the exec: ") +
                           (lock_ ? "the live lock" : "not the live lock") + ", " +
                           (carried_locks_.perch ? "the listener's perch lock" : "no perch lock") +
                           ", " + (carried_locks_.pane ? "its pane lock" : "no pane lock"));
}

std::optional<WrapperHandoffState> LiveRun::open_log() {
    // A handoff child takes its predecessor's state, once.
    std::optional<WrapperHandoffState> handed;
    if (handoff_var_is_set(VESK_HANDOFF_CHILD)) {
        handed = load_and_delete(path(WRAPPER_STATE_FILE));
        (void)platform::unset_env_var(VESK_HANDOFF_CHILD);
    }
    // The predecessor's log goes on; a fresh start moves the last one aside.
    log_.emplace(path(LIVE_LOG_FILE), !handed);
    for (const auto& note : carry_notes_) log_->note(note);
    platform::catch_stop_requests();
    platform::catch_hangup();
    return handed;
}

AgentLaunch LiveRun::make_record(const std::optional<WrapperHandoffState>& handed) {
    auto exe = platform::current_executable();
    wrapper_ = LiveWrapper::make(options_.perch, log_->path(), exe ? *exe : std::filesystem::path(),
                                 options_.agent, options_.period_secs);
    successors_.emplace(wrapper_.exe_path);

    std::string recorded;
    if (const auto text = platform::read_text_file(path(PERCH_RECORD_FILE))) {
        if (const auto record = from_json(*text)) recorded = record->session_id;
    }
    if (handed) {
        generation_ = handed->gen;
        wrapper_.session_uuid = handed->session_uuid;
        wrapper_.last_fresh_launch = epoch_to_instant(handed->last_fresh_launch_epoch);
        log_->note("took over session " + handed->session_uuid + " (generation " +
                   std::to_string(generation_) + ")");
    } else {
        log_->note("starting for perch " + wrapper_.perch_id);
    }
    return first_launch(options_.fresh, handed ? handed->session_uuid : "", recorded);
}

void LiveRun::keep_live_start() {
    const auto noted = [this](const std::string& text) {
        log_->note(text);
        if (lost_write_.empty()) lost_write_ = text;
    };
    auto kept = read_live_start(dir_);
    if (!kept) log_->note(kept.error() + "; writing it afresh");
    const auto cwd = platform::working_directory();
    if (!cwd) {
        noted("cannot read the working directory: " + cwd.error().message());
        return;
    }
    const auto next =
        next_live_start(kept ? *kept : std::nullopt, *cwd, options_.agent, options_.agent_args);
    if (kept && *kept == next) return;
    if (auto written = write_live_start(dir_, next); !written) noted(written.error());
}

void LiveRun::keep_earlier_agent(const std::optional<WrapperHandoffState>& handed,
                                 const AgentLaunch& first) {
    // The predecessor's agent is still this process's child after an exec;
    // where it runs on the wrapper's own pseudo-terminal, its master and the
    // person's terminal's mode came across too. A seat that cannot keep its
    // agent across the exec had it ended before.
    const SeatCarried carried{carried_terminal_, carried_person_mode_};
    const bool any_carried = carried.terminal || carried.person_mode;
    carried_terminal_.reset();
    carried_person_mode_.reset();
    const auto earlier = earlier_agent(path(LIVE_AGENT_FILE));
    if (!handed || !seat_->keeps_agent_across_exec() ||
        earlier.verdict.kind != AgentRecordVerdict::Kind::Running) {
        if (any_carried) seat_->let_go(carried);
        return;
    }
    if (auto adopted = seat_->adopt(earlier.identity->pid, carried); !adopted) {
        log_->note("cannot take over the agent's terminal (process " +
                   std::to_string(earlier.identity->pid) + "): " + adopted.error().message());
    }
    if (auto state = seat_->wait_for(milliseconds(0)); state && !*state) {
        agent_running_ = true;
        launch_ = first;
        agent_started_ = Clock::now();
        agent_pid_.store(seat_->pid());
        log_->note("kept agent process " + std::to_string(earlier.identity->pid));
    } else if (state && *state) {
        // It ended just now; the turns start it again.
        (void)platform::remove_file(path(LIVE_AGENT_FILE));
    } else if (state.error() == std::errc::no_child_process) {
        // Not a child: whatever it is, it is not the agent this process started.
        const auto verdict = earlier_agent(path(LIVE_AGENT_FILE), ChildRelation::NotChild).verdict;
        if (verdict.kind == AgentRecordVerdict::Kind::Ignored) note_ignored_agent(verdict);
        (void)platform::remove_file(path(LIVE_AGENT_FILE));
    }
}

void LiveRun::note_ignored_agent(const AgentRecordVerdict& verdict) {
    log_->note("ignoring " + platform::path_display(path(LIVE_AGENT_FILE)) + ": " + verdict.why);
}

void LiveRun::wait_for_earlier_agent() {
    bool said = false;
    for (;;) {
        const auto earlier = earlier_agent(path(LIVE_AGENT_FILE));
        if (earlier.verdict.kind == AgentRecordVerdict::Kind::Ignored) {
            note_ignored_agent(earlier.verdict);
        }
        if (earlier.verdict.kind != AgentRecordVerdict::Kind::Running) return;
        if (!said) {
            const auto text = "waiting for the agent of an earlier wrapper of " +
                              wrapper_.perch_id + " (process " +
                              std::to_string(earlier.identity->pid) + ") to end";
            log_->note(text);
            err_ << "vesk: " << text << '\n' << std::flush;
            said = true;
        }
        if (stopping()) return;
        platform::sleep_for(milliseconds(500));
    }
}

ListenerOptions LiveRun::listener_options(const PerchId& perch) const {
    ListenerOptions listener(perch);
    listener.base = dir_.parent_path();
    listener.mode = ListenerMode::Live;
    listener.pane = seat_->pane();
    // The seat's pane runs the agent or nothing: a shell is never there.
    listener.program = program_name(wrapper_.agent_command);
    // The wrapper's own stop is seen when a wait ends: keep them short so
    // that a handoff or a stop does not wait long for the listener.
    listener.wait_slice = LISTENER_WAIT;
    // The pane is the wrapper's own: it needs no idle look, only the leases
    // of dead holders do, now and then.
    listener.pane_check = LISTENER_PANE_CHECK;
    return listener;
}

std::optional<int> LiveRun::open_seat() {
    auto seat = AgentSeat::open(SeatOptions{wrapper_.perch_id, multiplexer_, options_.pane,
                                            program_name(wrapper_.agent_command)});
    if (!seat) return fail(seat.error());
    seat_ = std::move(*seat);
    return std::nullopt;
}

std::optional<int> LiveRun::start_listening() {
    mail_->start();
    if (const auto ended = mail_->ended_within(LISTENER_START)) {
        return fail(ended->message.empty() ? "the listener ended at once" : ended->message);
    }
    return std::nullopt;
}

int LiveRun::run() {
    const auto perch = PerchId::parse(options_.perch);
    if (!perch) {
        err_ << "vesk: invalid perch id \"" << options_.perch << "\"\n";
        return LIVE_EXIT_FAILED;
    }
    if (const auto refused = claim_perch()) return *refused;
    const auto handed = open_log();
    const AgentLaunch first = make_record(handed);
    keep_live_start();
    if (const auto failed = open_seat()) return *failed;
    // An agent left running: the predecessor's is adopted; any other is
    // waited for, never doubled.
    keep_earlier_agent(handed, first);
    if (!agent_running_) {
        wait_for_earlier_agent();
        if (stopping()) return LIVE_EXIT_DONE;
        wrapper_.session_uuid = first.session_id;
    }
    MailThread mail(listener_options(*perch), seat_->multiplexer(), *log_, agent_pid_,
                    [this] { seat_->wake_turn(); });
    mail_ = &mail;
    // Handoff: the listener's locks, held since before the exec.
    mail.locks() = std::move(carried_locks_);
    if (const auto failed = start_listening()) return *failed;
    if (!agent_running_) {
        if (const auto failed = start_agent(first.fresh)) return *failed;
    }
    return turns();
}

}  // namespace vesk
