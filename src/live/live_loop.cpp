#include "live/live_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "delivery/listener.hpp"
#include "delivery/poll.hpp"
#include "delivery/submit.hpp"
#include "host/host_files.hpp"
#include "host/host_settings.hpp"
#include "live/handoff.hpp"
#include "live/lifecycle.hpp"
#include "live/live_files.hpp"
#include "live/live_log.hpp"
#include "live/wrapper.hpp"
#include "live/wrapper_state.hpp"
#include "perch/companion.hpp"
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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long one turn of the loop waits for the agent and for the sentinel.
constexpr milliseconds TURN{100};
// How long an agent asked to end gets before it is killed.
constexpr milliseconds END_GRACE{10000};
// How often the wrapper looks again for a companion directory to watch.
constexpr seconds WATCH_RETRY{5};
// How long one wait of the listener for mail lasts.
constexpr milliseconds LISTENER_WAIT{500};
// How long the listener gets to report that it cannot serve the perch.
constexpr milliseconds LISTENER_START{500};

std::string vesk_file_name() {
    return platform::is_windows() ? "vesk.exe" : "vesk";
}

// The listener's notes, line by line into the log.
class LogLines final : public std::streambuf {
  public:
    explicit LogLines(LiveLog& log) : log_(log) {}

  protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c == '\n') {
            log_.note("delivery: " + line_);
            line_.clear();
        } else {
            line_.push_back(static_cast<char>(c));
        }
        return c;
    }

  private:
    LiveLog& log_;
    std::string line_;
};

// The perch's listener, run in a thread of its own while the wrapper serves.
class MailThread {
  public:
    MailThread(ListenerOptions options, Multiplexer& multiplexer, LiveLog& log,
               const std::atomic<std::uint32_t>& agent_pid)
        : options_(std::move(options)),
          multiplexer_(multiplexer),
          log_(log),
          lines_(log),
          notes_(&lines_),
          agent_pid_(agent_pid) {}
    MailThread(const MailThread&) = delete;
    MailThread& operator=(const MailThread&) = delete;
    ~MailThread() { stop(); }

    void start() {
        stop_.store(false);
        ended_.store(false);
        thread_ = std::thread([this] {
            SystemSubmitClock clock;
            ListenerControl control;
            control.stop_requested = [this] { return stop_.load(); };
            // The flag, and the process itself: an agent that has just ended
            // counts as down before the wrapper has noticed it.
            control.may_deliver = [this] {
                const auto pid = agent_pid_.load();
                return pid != 0 && platform::process_status(pid).running;
            };
            exit_ = run_listener(options_, multiplexer_, clock, notes_, control);
            ended_.store(true);
        });
    }

    // Ends the listener between two deliveries and waits for it.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // How it ended, once it has.
    [[nodiscard]] std::optional<ListenerExit> ended() const {
        if (!ended_.load()) return std::nullopt;
        return exit_;
    }

  private:
    ListenerOptions options_;
    Multiplexer& multiplexer_;
    LiveLog& log_;
    LogLines lines_;
    std::ostream notes_;
    const std::atomic<std::uint32_t>& agent_pid_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    ListenerExit exit_;
    std::thread thread_;
};

// What identifies the content of an executable file for the wrapper.
std::optional<platform::FileMetadata> file_identity(const std::filesystem::path& path) {
    auto found = platform::metadata(path);
    if (!found) return std::nullopt;
    return *found;
}

// The vesk executable the host's installed-plugins manifest names:
// $HOME/.claude/plugins/installed_plugins.json (USERPROFILE on Windows), its
// install path's bin/vesk. Nothing when any step is missing.
std::optional<std::filesystem::path> manifest_vesk() {
    const auto home =
        platform::env_var(platform::is_windows() ? USER_PROFILE_VARIABLE : HOME_VARIABLE);
    if (!home || home->empty()) return std::nullopt;
    const auto manifest = platform::path_from_utf8(*home) / HOST_DIR_NAME / HOST_PLUGINS_DIR_NAME /
                          HOST_INSTALLED_PLUGINS_FILE;
    const auto text = platform::read_text_file(manifest);
    if (!text) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    const auto install = extract_install_path(parsed);
    if (!install || install->empty()) return std::nullopt;
    return platform::path_from_utf8(*install) / BIN_DIR_NAME / vesk_file_name();
}

// The wrapper for one run of `vesk live`.
class Live {
  public:
    Live(const LiveOptions& options, Multiplexer& multiplexer, std::ostream& err,
         std::filesystem::path dir)
        : options_(options),
          multiplexer_(multiplexer),
          err_(err),
          dir_(std::move(dir)),
          companion_(companion_id(options.perch)) {}

    int run();

    // After run: a write that failed on the way without ending the wrapper
    // (a log line, the agent's file) is reported now, and a status of 0
    // becomes 1, so that no lost write passes for success.
    int report_lost_writes(int status);

  private:
    [[nodiscard]] bool stopping() const {
        return platform::stop_requested() || platform::hangup_requested();
    }
    int fail(const std::string& text) {
        log_->note("ending: " + text);
        err_ << "vesk: " << text << '\n';
        return LIVE_EXIT_FAILED;
    }
    [[nodiscard]] std::filesystem::path path(std::string_view name) const { return dir_ / name; }

    std::optional<int> start_agent(bool fresh);
    std::optional<int> after_agent_end(const platform::ChildEnd& end);
    int shut_down();
    void end_agent();
    void take_record_session();
    [[nodiscard]] std::expected<void, std::string> write_record();
    void pulse();
    void look_at_sentinel(bool at_pulse);
    void fire(std::chrono::nanoseconds age);
    std::optional<std::filesystem::path> successor();
    void hand_over(const std::filesystem::path& successor);
    void wait_for_earlier_agent();
    void keep_watching();

    const LiveOptions& options_;
    Multiplexer& multiplexer_;
    std::ostream& err_;
    std::filesystem::path dir_;
    std::string companion_;
    std::optional<LiveLog> log_;
    LiveWrapper wrapper_;
    std::uint32_t generation_ = 0;
    std::optional<platform::TerminalChild> agent_;
    AgentLaunch launch_;
    Clock::time_point agent_started_;
    // The running agent's process id; 0 while it is down (no mail is typed then).
    std::atomic<std::uint32_t> agent_pid_{0};
    RestartState restarts_;
    FireBound fires_;
    bool bound_noted_ = false;
    Clock::time_point next_pulse_;
    std::optional<platform::DirectoryWatch> watch_;
    Clock::time_point next_watch_try_;
    std::optional<platform::FileMetadata> exe_identity_;
    std::optional<std::filesystem::path> manifest_at_start_;
    std::unique_ptr<MailThread> mail_;
    std::string lost_write_;  // the first write that failed without ending the wrapper
};

int Live::report_lost_writes(int status) {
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

std::expected<void, std::string> Live::write_record() {
    const auto record =
        InfoJson::make(options_.perch, json_text(PerchState::Live), platform::current_process_id(),
                       wrapper_.session_uuid, PerchState::Live, std::nullopt);
    if (auto written = replace_file(path(PERCH_RECORD_FILE), to_json(record)); !written) {
        return std::unexpected("cannot write " + platform::path_display(path(PERCH_RECORD_FILE)) +
                               ": " + written.error().message());
    }
    return {};
}

void Live::take_record_session() {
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

std::optional<int> Live::start_agent(bool fresh) {
    launch_ =
        fresh ? AgentLaunch{true, new_session_uuid()} : AgentLaunch{false, wrapper_.session_uuid};
    if (!fresh && launch_.session_id.empty()) launch_ = AgentLaunch{true, new_session_uuid()};
    wrapper_.session_uuid = launch_.session_id;
    if (launch_.fresh) wrapper_.last_fresh_launch = Clock::now();
    if (auto written = write_record(); !written) return fail(written.error());
    const auto command = agent_command_line(options_.agent, options_.agent_args, launch_);
    auto child = platform::TerminalChild::start(command, agent_environment(options_.perch));
    if (!child) {
        return fail("cannot start the agent " + options_.agent + ": " + child.error().message());
    }
    agent_ = std::move(*child);
    agent_started_ = Clock::now();
    agent_pid_.store(agent_->pid());
    log_->note(std::string(launch_.fresh ? "started a fresh session " : "resumed session ") +
               launch_.session_id + ": agent process " + std::to_string(agent_->pid()));
    if (auto remembered = remember_agent(path(LIVE_AGENT_FILE), agent_->pid()); !remembered) {
        if (lost_write_.empty()) {
            lost_write_ = "cannot write " + platform::path_display(path(LIVE_AGENT_FILE)) + ": " +
                          remembered.error().message();
        }
        log_->note("cannot write " + platform::path_display(path(LIVE_AGENT_FILE)) + ": " +
                   remembered.error().message());
    }
    return std::nullopt;
}

std::optional<int> Live::after_agent_end(const platform::ChildEnd& end) {
    agent_pid_.store(0);
    agent_.reset();
    platform::take_terminal_back();
    (void)platform::remove_file(path(LIVE_AGENT_FILE));
    const auto ran = Clock::now() - agent_started_;
    const auto ran_secs = std::chrono::duration_cast<seconds>(ran).count();
    log_->note("agent ended with " + end_text(end) + " after " + std::to_string(ran_secs) + " s");
    if (platform::is_hangup(end) || platform::hangup_requested()) {
        // The terminal closed: no agent can run in it any more.
        log_->note("the terminal closed: ending");
        mail_->stop();
        return LIVE_EXIT_DONE;
    }
    const auto decision = decide_restart(restarts_, options_.restart, ran, end, launch_);
    switch (decision.kind) {
        case RestartDecision::Kind::End:
            log_->note("the agent quit: ending");
            return LIVE_EXIT_DONE;
        case RestartDecision::Kind::GiveUp:
            mail_->stop();
            log_->note("ending: the agent failed " + std::to_string(restarts_.quick_failures) +
                       " times in a row");
            err_ << "vesk: the agent of " << options_.perch << " failed "
                 << restarts_.quick_failures << " times in a row within "
                 << options_.restart.quick_run.count() << " s of its start; last: " << end_text(end)
                 << " (see " << platform::path_display(log_->path()) << ")\n";
            return LIVE_EXIT_GAVE_UP;
        case RestartDecision::Kind::Restart:
            break;
    }
    if (decision.fresh) {
        log_->note("the resume of " + launch_.session_id +
                   " was refused at once: the session is unknown; starting one fresh session");
    } else {
        log_->note("restarting in " + std::to_string(decision.pause.count()) + " ms");
    }
    const auto until = Clock::now() + decision.pause;
    while (Clock::now() < until) {
        if (stopping()) return shut_down();
        platform::sleep_for(std::min(TURN, std::chrono::duration_cast<milliseconds>(
                                               until - Clock::now() + milliseconds(1))));
    }
    take_record_session();
    return start_agent(decision.fresh);
}

void Live::end_agent() {
    if (!agent_) return;
    agent_->request_end();
    auto ended = agent_->wait_for(END_GRACE);
    if (ended && !*ended) {
        log_->note("the agent did not end within " + std::to_string(END_GRACE.count()) +
                   " ms: killing it");
        agent_->kill();
        ended = agent_->wait_for(END_GRACE);
    }
    if (ended && *ended) log_->note("agent ended with " + end_text(**ended));
    agent_pid_.store(0);
    agent_.reset();
    platform::take_terminal_back();
    (void)platform::remove_file(path(LIVE_AGENT_FILE));
}

int Live::shut_down() {
    log_->note("stop requested: ending the agent and the wrapper");
    agent_pid_.store(0);
    mail_->stop();
    end_agent();
    return LIVE_EXIT_DONE;
}

void Live::keep_watching() {
    if (watch_ || Clock::now() < next_watch_try_) return;
    next_watch_try_ = Clock::now() + WATCH_RETRY;
    const auto companion_dir = dir_.parent_path() / companion_;
    if (auto opened = platform::DirectoryWatch::open(companion_dir, MORE_DONE_SENTINEL)) {
        watch_ = std::move(*opened);
    }
}

std::uint64_t short_pulse_secs_for_window(std::chrono::nanoseconds remaining,
                                          std::uint64_t period) {
    return short_pulse_for(remaining, period);
}

void Live::look_at_sentinel(bool at_pulse) {
    const auto sentinel = dir_.parent_path() / companion_ / MORE_DONE_SENTINEL;
    const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
        seconds(static_cast<std::int64_t>(options_.echo_window_secs)));
    const auto decision = echo_fire_decision(sentinel, window);
    if (std::holds_alternative<EchoFireDecision::SkipNoSentinel>(decision.value)) {
        wrapper_.echo_fired = false;
        bound_noted_ = false;
        return;
    }
    if (const auto* fresh = std::get_if<EchoFireDecision::SkipSentinelFresh>(&decision.value)) {
        wrapper_.echo_fired = false;
        wrapper_.pulse_override_secs =
            short_pulse_secs_for_window(fresh->remaining, wrapper_.period_secs);
        if (!at_pulse) {
            // The sentinel appeared between pulses: the override serves now.
            const auto short_pulse =
                seconds(static_cast<std::int64_t>(select_pulse_period(wrapper_)));
            next_pulse_ = std::min(next_pulse_, Clock::now() + short_pulse);
        }
        return;
    }
    if (!at_pulse) {
        next_pulse_ = Clock::now();  // already due: fire at this turn's pulse
        return;
    }
    if (wrapper_.echo_fired) return;  // fired on it, and it could not be removed
    fire(sentinel_age(sentinel).value_or(window));
}

void Live::fire(std::chrono::nanoseconds age) {
    const auto sentinel = dir_.parent_path() / companion_ / MORE_DONE_SENTINEL;
    const auto base = dir_.parent_path();
    const auto newest = newest_message_not_from(options_.perch, companion_, base);
    const std::int64_t newest_other = newest ? *newest : 0;
    if (!fires_.allows(newest_other)) {
        if (!bound_noted_) {
            log_->note("not waking " + companion_ + ": " + std::to_string(FIRES_IN_A_ROW_LIMIT) +
                       " wake-ups in a row without mail from anyone else");
        }
        bound_noted_ = true;
        return;
    }
    const auto idle_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(age).count());
    const auto idle_since = std::chrono::system_clock::now() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    const auto text = fire_text(options_.perch, idle_since, idle_secs, wrapper_.session_uuid);
    if (auto sent = spool_message(companion_, options_.perch, text, base); !sent) {
        std::ostringstream error;
        error << sent.error();
        log_->note("cannot wake " + companion_ + ": " + error.str());
        return;
    }
    fires_.fired(newest_other);
    if (auto removed = platform::remove_file(sentinel);
        !removed && !platform::is_not_found(removed.error())) {
        wrapper_.echo_fired = true;
        log_->note("cannot remove " + platform::path_display(sentinel) + ": " +
                   removed.error().message());
    }
    log_->note("woke " + companion_ + ": the agent idle for " + std::to_string(idle_secs) + " s");
}

std::optional<std::filesystem::path> Live::successor() {
    const auto now = file_identity(wrapper_.exe_path);
    if (now && exe_identity_ && *now != *exe_identity_) return wrapper_.exe_path;
    const auto named = manifest_vesk();
    if (named && named != manifest_at_start_ && platform::metadata(*named) &&
        !is_same_file(*named, wrapper_.exe_path)) {
        return named;
    }
    return std::nullopt;
}

void Live::hand_over(const std::filesystem::path& next) {
    const auto state_path = path(WRAPPER_STATE_FILE);
    const WrapperHandoffState state{wrapper_.session_uuid, generation_ + 1,
                                    instant_to_epoch(wrapper_.last_fresh_launch)};
    log_->note("handing the session over to " + platform::path_display(next) + " (generation " +
               std::to_string(state.gen) + ")");
    // No delivery may be cut in the middle: the listener ends between two.
    mail_->stop();
    if (!platform::replacement_keeps_children()) end_agent();
    if (auto written = write_atomic(state_path, state); !written) {
        log_->note("cannot write " + platform::path_display(state_path) + ": " +
                   written.error().message() + "; carrying on");
    } else {
        auto command = successor_arguments(options_);
        command.insert(command.begin(), platform::path_to_utf8(next).value_or(""));
        const auto error = platform::replace_process(
            command, {{std::string(VESK_HANDOFF_CHILD), std::string(HANDOFF_VAR_VALUE)}});
        log_->note("cannot start the successor: " + error.message() + "; carrying on");
        (void)load_and_delete(state_path);
    }
    // Not again for the same files: only a later change hands over.
    exe_identity_ = file_identity(wrapper_.exe_path);
    manifest_at_start_ = manifest_vesk();
    mail_->start();
    if (!agent_) (void)start_agent(false);
}

void Live::pulse() {
    ++wrapper_.pulse_count;
    take_record_session();
    if (const auto next = successor()) hand_over(*next);
    look_at_sentinel(true);
    // A short pulse shortens the wait; it never makes it longer than the
    // period (the floor of a short pulse may exceed a short period).
    const auto length = std::min(select_pulse_period(wrapper_), wrapper_.period_secs);
    next_pulse_ = Clock::now() + seconds(static_cast<std::int64_t>(length));
}

void Live::wait_for_earlier_agent() {
    bool said = false;
    while (const auto earlier = remembered_agent_running(path(LIVE_AGENT_FILE))) {
        if (!said) {
            const auto text = "waiting for the agent of an earlier wrapper of " + options_.perch +
                              " (process " + std::to_string(earlier->pid) + ") to end";
            log_->note(text);
            err_ << "vesk: " << text << '\n' << std::flush;
            said = true;
        }
        if (stopping()) return;
        platform::sleep_for(milliseconds(500));
    }
}

int Live::run() {
    const auto perch = PerchId::parse(options_.perch);
    if (!perch) {
        err_ << "vesk: invalid perch id \"" << options_.perch << "\"\n";
        return LIVE_EXIT_FAILED;
    }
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
    if (auto written = (*lock)->write(std::to_string(platform::current_process_id())); !written) {
        err_ << "vesk: cannot write " << platform::path_display(path(LIVE_LOCK_FILE)) << ": "
             << written.error().message() << '\n';
        return LIVE_EXIT_FAILED;
    }

    // A handoff child takes its predecessor's state, once.
    std::optional<WrapperHandoffState> handed;
    if (handoff_var_is_set(VESK_HANDOFF_CHILD)) {
        handed = load_and_delete(path(WRAPPER_STATE_FILE));
        (void)platform::unset_env_var(VESK_HANDOFF_CHILD);
    }
    log_.emplace(path(LIVE_LOG_FILE), !handed);
    platform::catch_stop_requests();
    platform::catch_hangup();

    auto exe = platform::current_executable();
    wrapper_ =
        LiveWrapper::make(options_.perch, path(LIVE_LOG_FILE), exe ? *exe : std::filesystem::path(),
                          options_.agent, options_.period_secs);
    exe_identity_ = file_identity(wrapper_.exe_path);
    manifest_at_start_ = manifest_vesk();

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
        log_->note("starting for perch " + options_.perch);
    }
    const AgentLaunch first =
        first_launch(options_.fresh, handed ? handed->session_uuid : "", recorded);

    // An agent left running: the predecessor's (still this process's child
    // after an exec) is adopted; any other is waited for, never doubled.
    if (handed && platform::replacement_keeps_children()) {
        if (const auto earlier = remembered_agent_running(path(LIVE_AGENT_FILE))) {
            auto adopted = platform::TerminalChild::adopt(earlier->pid);
            if (auto state = adopted.wait_for(milliseconds(0)); state && !*state) {
                agent_ = std::move(adopted);
                launch_ = first;
                agent_started_ = Clock::now();
                agent_pid_.store(agent_->pid());
                log_->note("kept agent process " + std::to_string(earlier->pid));
            } else if (state && *state) {
                // It ended just now; the loop below starts it again.
                (void)platform::remove_file(path(LIVE_AGENT_FILE));
            }
        }
    }
    if (!agent_) {
        wait_for_earlier_agent();
        if (stopping()) return LIVE_EXIT_DONE;
    }
    if (!agent_) wrapper_.session_uuid = first.session_id;

    ListenerOptions listener(*perch);
    listener.base = dir_.parent_path();
    listener.mode = ListenerMode::Live;
    listener.pane = options_.pane;
    // The wrapper's own stop is seen when a wait ends: keep them short so
    // that a handoff or a stop does not wait long for the listener.
    listener.wait_slice = LISTENER_WAIT;
    mail_ = std::make_unique<MailThread>(listener, multiplexer_, *log_, agent_pid_);
    mail_->start();
    const auto listening_until = Clock::now() + LISTENER_START;
    while (Clock::now() < listening_until && !mail_->ended()) platform::sleep_for(milliseconds(20));
    if (const auto ended = mail_->ended()) {
        mail_->stop();
        return fail(ended->message.empty() ? "the listener ended at once" : ended->message);
    }

    if (!agent_) {
        if (auto failed = start_agent(first.fresh)) {
            mail_->stop();
            return *failed;
        }
    }
    next_pulse_ = Clock::now() + seconds(static_cast<std::int64_t>(select_pulse_period(wrapper_)));
    for (;;) {
        if (stopping()) return shut_down();
        auto ended = agent_->wait_for(TURN);
        if (!ended) {
            mail_->stop();
            return fail("cannot wait for the agent: " + ended.error().message());
        }
        if (*ended) {
            if (auto finished = after_agent_end(**ended)) {
                mail_->stop();
                return *finished;
            }
            continue;
        }
        if (const auto listener_end = mail_->ended()) {
            agent_pid_.store(0);
            end_agent();
            return fail(listener_end->message.empty() ? "the listener ended"
                                                      : listener_end->message);
        }
        keep_watching();
        if (watch_) {
            auto changed = watch_->wait(TURN);
            if (!changed) {
                watch_.reset();
            } else if (*changed) {
                look_at_sentinel(false);
            }
        }
        if (Clock::now() >= next_pulse_) pulse();
    }
}

}  // namespace

std::vector<std::string> successor_arguments(const LiveOptions& options) {
    std::vector<std::string> args{"live",
                                  options.perch,
                                  "--pane",
                                  options.pane,
                                  "--agent",
                                  options.agent,
                                  "--period",
                                  std::to_string(options.period_secs),
                                  "--echo-window",
                                  std::to_string(options.echo_window_secs),
                                  "--restart-pause",
                                  std::to_string(options.restart.first_pause.count() / 1000),
                                  "--"};
    args.insert(args.end(), options.agent_args.begin(), options.agent_args.end());
    return args;
}

std::string fire_text(std::string_view perch, std::chrono::system_clock::time_point idle_since,
                      std::uint64_t idle_secs, std::string_view session) {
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

std::uint64_t short_pulse_for(std::chrono::nanoseconds remaining, std::uint64_t period_secs) {
    const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(ECHO_COMMUNE_WINDOW);
    if (remaining <= window) return short_pulse_secs(window - remaining, period_secs);
    // A window longer than the default: the same rule on the remaining time.
    const auto rounded = std::chrono::ceil<seconds>(remaining).count();
    const auto floor = static_cast<std::uint64_t>(SHORT_PULSE_FLOOR.count());
    return std::max(floor, std::min(static_cast<std::uint64_t>(rounded), period_secs));
}

int run_live(const LiveOptions& options, Multiplexer& multiplexer, std::ostream& err) {
    const auto dir = perch_dir(options.perch);
    if (!dir) {
        err << "vesk: invalid perch id \"" << options.perch << "\"\n";
        return LIVE_EXIT_FAILED;
    }
    Live live(options, multiplexer, err, *dir);
    return live.report_lost_writes(live.run());
}

}  // namespace vesk
