#include "delivery/listener.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "delivery/poll.hpp"
#include "delivery/psmux.hpp"
#include "perch/file_names.hpp"
#include "perch/handoff_variables.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/wait.hpp"

namespace vesk {
namespace {

constexpr std::chrono::milliseconds LONGEST_RETRY_PAUSE{60000};
// Steps in which a pause looks for stop requests.
constexpr std::chrono::milliseconds STOP_LOOK_STEP{100};

std::string display(const std::filesystem::path& path) {
    return platform::path_display(path);
}

PerchState state_of(ListenerMode mode) {
    switch (mode) {
        case ListenerMode::Live:
            return PerchState::Live;
        case ListenerMode::Psyche:
            return PerchState::Psyche;
        case ListenerMode::Listener:
            break;
    }
    return PerchState::Listener;
}

// The process id written in the lock file of the listener that holds it; it
// may not have written it yet when its lock is seen, so a few looks are given.
std::string holder_of(const std::filesystem::path& lock) {
    for (int look = 0; look < 20; ++look) {
        if (auto text = platform::read_text_file(lock); text && !text->empty()) return *text;
        platform::sleep_for(std::chrono::milliseconds(25));
    }
    return "(unknown)";
}

// The companion's readiness marker, present while the listener runs.
class ReadyMarker {
  public:
    explicit ReadyMarker(std::filesystem::path path) : path_(std::move(path)) {}
    ReadyMarker(const ReadyMarker&) = delete;
    ReadyMarker& operator=(const ReadyMarker&) = delete;
    ~ReadyMarker() { (void)platform::remove_file(path_); }

  private:
    std::filesystem::path path_;
};

// How long a listener whose control forbids delivery waits before it looks again.
constexpr std::chrono::milliseconds HELD_LOOK_STEP{200};

// Sleeps for `duration` unless a stop request comes first.
void pause_unless_stopped(std::chrono::milliseconds duration,
                          const std::function<bool()>& stopped) {
    while (duration.count() > 0 && !stopped()) {
        const auto step = std::min(duration, STOP_LOOK_STEP);
        platform::sleep_for(step);
        duration -= step;
    }
}

// Disarms a bracketed-paste marker by leaving out its escape byte.
void append_disarmed(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\x1b' &&
            (text.substr(i + 1).starts_with("[200~") || text.substr(i + 1).starts_with("[201~"))) {
            continue;
        }
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        out.push_back(c);
    }
}

class Listener {
  public:
    Listener(const ListenerOptions& options, Multiplexer& multiplexer, SubmitClock& clock,
             std::ostream& notes, const ListenerControl& control)
        : options_(options),
          multiplexer_(multiplexer),
          clock_(clock),
          notes_(notes),
          stopped_(control.stop_requested ? control.stop_requested
                                          : std::function<bool()>(platform::stop_requested)),
          may_deliver_(control.may_deliver ? control.may_deliver
                                           : std::function<bool()>([] { return true; })) {}

    ListenerExit run() {
        if (options_.mode == ListenerMode::Live && is_under_wrapper()) {
            return {POLL_EXIT_DEFER, {}};
        }
        const auto dir = options_.base / options_.perch;
        if (auto made = platform::create_directories(dir); !made) {
            return {1, "cannot create " + display(dir) + ": " + made.error().message()};
        }
        const auto lock_path = dir / LISTENER_LOCK_FILE;
        auto lock = platform::ProcessLock::try_acquire(lock_path);
        if (!lock) {
            return {1, "cannot lock " + display(lock_path) + ": " + lock.error().message()};
        }
        if (!lock->has_value()) {
            return {1, "perch " + options_.perch + " is already served by process " +
                           holder_of(lock_path)};
        }
        const auto pid = platform::current_process_id();
        if (auto written = (*lock)->write(std::to_string(pid)); !written) {
            return {1, "cannot write " + display(lock_path) + ": " + written.error().message()};
        }
        if (auto gone = check_pane()) return *gone;
        if (auto failed = write_record_if_missing(dir, pid)) return *failed;
        std::optional<ReadyMarker> ready;
        if (options_.mode == ListenerMode::Psyche) {
            const auto path = dir / COMPANION_READY;
            if (auto written = platform::write_file_no_follow(path, {}); !written) {
                return {1, "cannot write " + display(path) + ": " + written.error().message()};
            }
            ready.emplace(path);
        }
        return serve();
    }

  private:
    // Nothing while the pane exists; otherwise how the listener ends.
    std::optional<ListenerExit> check_pane() {
        if (options_.pane.empty()) return ListenerExit{1, "no pane to deliver into"};
        const auto exists = multiplexer_.pane_exists(options_.pane);
        if (!exists) return ListenerExit{1, exists.error().message};
        if (!*exists) return ListenerExit{1, "pane " + options_.pane + " does not exist"};
        last_pane_check_ = clock_.now();
        return std::nullopt;
    }

    std::optional<ListenerExit> write_record_if_missing(const std::filesystem::path& dir,
                                                        std::uint32_t pid) {
        const auto path = dir / PERCH_RECORD_FILE;
        if (platform::metadata(path)) return std::nullopt;
        const auto state = state_of(options_.mode);
        const auto record =
            InfoJson::make(options_.perch, json_text(state), pid, "", state, std::nullopt);
        if (auto written = replace_file(path, to_json(record)); !written) {
            return ListenerExit{1,
                                "cannot write " + display(path) + ": " + written.error().message()};
        }
        return std::nullopt;
    }

    ListenerExit serve() {
        // The messages of a listener that died are taken, not pending: the
        // wait would not see them. Recovered now and with every pane check.
        if (auto recovered = recover_leases(options_.perch, options_.base); !recovered) {
            return {1, recovered.error().describe()};
        }
        while (!stopped_()) {
            if (!may_deliver_()) {
                pause_unless_stopped(HELD_LOOK_STEP, stopped_);
                continue;
            }
            const auto waited =
                wait_for_pending(options_.perch, options_.base, options_.wait_slice, true);
            if (!waited) return {1, waited.error().describe()};
            // The caller may have withdrawn its leave while the wait ran.
            if (!may_deliver_()) continue;
            if (*waited == WaitOutcome::TimedOut) {
                if (clock_.now() - last_pane_check_ >= options_.pane_check) {
                    if (auto gone = check_pane()) return *gone;
                    if (auto recovered = recover_leases(options_.perch, options_.base);
                        !recovered) {
                        return {1, recovered.error().describe()};
                    }
                }
                continue;
            }
            auto lease = hand_out(options_.perch, HandOutOptions{.scope = DrainScope::NonDeferred},
                                  options_.base);
            if (!lease) return {1, lease.error().describe()};
            if (lease->empty()) continue;
            if (auto ended = deliver(*lease)) return *ended;
        }
        return {0, {}};
    }

    // Delivers one lease; how the listener ends, or nothing to go on.
    std::optional<ListenerExit> deliver(Lease& lease) {
        std::string text;
        for (const auto& message : lease.messages()) {
            if (!text.empty()) text.push_back('\n');
            text += pane_text(message.from_id, message.body);
        }
        const auto count = lease.messages().size();
        ++deliveries_;
        const auto buffer = "vesk-" + options_.perch + "-" +
                            std::to_string(platform::current_process_id()) + "-" +
                            std::to_string(deliveries_);
        const auto report =
            submit_text(multiplexer_, options_.pane, text, buffer, options_.timing, clock_);
        if (report && report->outcome == SubmitOutcome::Submitted) {
            retry_pause_ = options_.retry_pause;
            if (auto released = lease.release(); !released) {
                // Delivered, but still under lease: handed out again (a
                // second time) once this listener ends.
                notes_ << "vesk: " << count
                       << " message(s) submitted but not released: " << released.error().describe()
                       << std::endl;
            }
            return std::nullopt;
        }
        const auto back = lease.put_back();
        const std::string kept = back ? std::to_string(back->returned) + " message(s) put back"
                                      : "the messages could not be put back (" +
                                            back.error().describe() +
                                            "); they return when this listener ends";
        if (report && report->outcome == SubmitOutcome::PaneGone) {
            return ListenerExit{1, "pane " + options_.pane + " is gone; " + kept};
        }
        const std::string why = report ? (report->outcome == SubmitOutcome::NotShown
                                              ? "the paste never showed in pane " + options_.pane
                                              : "pane " + options_.pane + " did not take Enter (" +
                                                    std::to_string(report->enters) + " sent)")
                                       : report.error().message;
        notes_ << "vesk: not delivered: " << why << "; " << kept << std::endl;
        pause_unless_stopped(retry_pause_, stopped_);
        retry_pause_ = std::min(retry_pause_ * 2, LONGEST_RETRY_PAUSE);
        return std::nullopt;
    }

    const ListenerOptions& options_;
    Multiplexer& multiplexer_;
    SubmitClock& clock_;
    std::ostream& notes_;
    std::function<bool()> stopped_;
    std::function<bool()> may_deliver_;
    std::chrono::steady_clock::time_point last_pane_check_{};
    std::chrono::milliseconds retry_pause_ = options_.retry_pause;
    std::uint64_t deliveries_ = 0;
};

}  // namespace

std::string pane_text(std::string_view sender, std::string_view body) {
    std::string text;
    const auto framed = frame_message(sender, body);
    text.reserve(framed.size());
    append_disarmed(text, framed);
    return text;
}

ListenerExit run_listener(const ListenerOptions& options, Multiplexer& multiplexer,
                          SubmitClock& clock, std::ostream& notes, const ListenerControl& control) {
    return Listener(options, multiplexer, clock, notes, control).run();
}

}  // namespace vesk
