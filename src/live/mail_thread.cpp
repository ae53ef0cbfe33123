#include "live/mail_thread.hpp"

#include <utility>

#include "delivery/submit.hpp"
#include "platform/platform.hpp"

namespace vesk {

// The buffer has no put area, so each character written arrives here; text without a closing
// newline stays in line_ and is not logged.
LogLines::int_type LogLines::overflow(int_type c) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
        log_.note("delivery: " + line_);
        line_.clear();
    } else {
        line_.push_back(static_cast<char>(c));
    }
    return c;
}

MailThread::MailThread(ListenerOptions options, Multiplexer& multiplexer, LiveLog& log,
                       const std::atomic<std::uint32_t>& agent_pid, std::function<void()> on_end)
    : options_(std::move(options)),
      multiplexer_(multiplexer),
      lines_(log),
      notes_(&lines_),
      agent_pid_(agent_pid),
      on_end_(std::move(on_end)) {
    // Without one (no pipe to be had) a stop is seen when a wait ends.
    if (auto wake = platform::Wake::create()) stop_wake_.emplace(std::move(*wake));
}

MailThread::~MailThread() {
    stop();
}

void MailThread::start() {
    if (thread_.joinable()) thread_.join();  // one that finished
    stop_.store(false);
    finish_.store(false);
    ended_.store(false);
    if (stop_wake_) (void)stop_wake_->take();
    thread_ = std::thread([this] {
        SystemSubmitClock clock;
        ListenerControl control;
        control.stop_requested = [this] { return stop_.load(); };
        control.finish_requested = [this] { return finish_.load(); };
        control.kept_locks = &locks_;
        control.stop_wake = stop_wake_ ? &*stop_wake_ : nullptr;
        // The flag, and the process itself: an agent that has just ended
        // counts as down before the wrapper has noticed it.
        control.may_deliver = [this] {
            const auto pid = agent_pid_.load();
            return pid != 0 && platform::process_status(pid).running;
        };
        exit_ = run_listener(options_, multiplexer_, clock, notes_, control);
        ended_.store(true);
        if (on_end_) on_end_();
    });
}

void MailThread::stop() {
    stop_.store(true);
    if (stop_wake_) stop_wake_->wake();
    if (thread_.joinable()) thread_.join();
}

void MailThread::finish() {
    finish_.store(true);
    // A wait for mail ends at once; the listener ends there.
    if (stop_wake_) stop_wake_->wake();
}

std::optional<ListenerExit> MailThread::ended_within(std::chrono::milliseconds grace) const {
    const auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until && !ended_.load()) {
        platform::sleep_for(std::chrono::milliseconds(20));
    }
    return ended();
}

std::optional<ListenerExit> MailThread::ended() const {
    if (!ended_.load()) return std::nullopt;
    return exit_;
}

}  // namespace vesk
