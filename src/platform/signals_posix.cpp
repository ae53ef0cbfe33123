// POSIX implementation of platform/signals.hpp.
#include <atomic>
#include <csignal>
#include <iterator>

#include "platform/signals.hpp"

namespace vesk::platform {
namespace {

// Set by the signal handler; read by stop_requested().
volatile std::sig_atomic_t stop_signal_seen = 0;

// Runs for SIGINT and SIGTERM, and for SIGHUP after catch_hangup_as_stop(). Nothing clears the
// flag again, so a stop request holds until the process ends.
extern "C" void remember_stop_request(int) {
    stop_signal_seen = 1;
}

// Set by the SIGWINCH handler, and the wake it triggers: what a handler may
// reach has to live outside any object.
std::atomic<bool> window_change_seen{false};  // lock-free: safe in a handler
std::atomic<const Wake*> window_change_wake{nullptr};

// The flag is stored before the wake, so that a thread the wake rouses already finds it set when
// it calls take().
extern "C" void remember_window_change(int) {
    window_change_seen.store(true);
    if (const Wake* wake = window_change_wake.load()) wake->wake();
}

// The wake of ProcessEvents, and the handlers it found for the signals it
// chains onto.
std::atomic<const Wake*> process_events_wake{nullptr};
// chained_before[i] belongs to CHAINED_SIGNALS[i]; the handler, the constructor and the destructor
// all pair the two by index.
constexpr int CHAINED_SIGNALS[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP};
struct sigaction chained_before[std::size(CHAINED_SIGNALS)];

extern "C" void wake_on_process_event(int signal) {
    for (std::size_t i = 0; i < std::size(CHAINED_SIGNALS); ++i) {
        const auto before = chained_before[i].sa_handler;
        if (CHAINED_SIGNALS[i] == signal && before != SIG_DFL && before != SIG_IGN &&
            before != nullptr) {
            before(signal);
        }
    }
    if (const Wake* wake = process_events_wake.load()) wake->wake();
}

std::atomic<bool> job_stop_seen{false};
std::atomic<const Wake*> job_stop_wake{nullptr};

extern "C" void remember_job_stop(int) {
    job_stop_seen.store(true);
    if (const Wake* wake = job_stop_wake.load()) wake->wake();
}

}  // namespace

// With SIGPIPE ignored, a write to a pipe nobody reads fails with EPIPE, which write_all can
// return, instead of ending the process.
void ignore_write_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void catch_stop_requests() {
    struct sigaction action {};
    action.sa_handler = remember_stop_request;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocking call is interrupted with EINTR. wait_readable then returns,
    // but read_some and write_all simply try again.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void catch_hangup_as_stop() {
    struct sigaction action {};
    action.sa_handler = remember_stop_request;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGHUP, &action, nullptr);
}

bool stop_requested() {
    return stop_signal_seen != 0;
}

// The handler keeps the address of `wake`, so that object must neither move nor die before this
// one. Flag and pointer are set before sigaction, so the first signal already finds both.
WindowChanges::WindowChanges(const Wake& wake) {
    window_change_seen.store(false);
    window_change_wake.store(&wake);
    struct sigaction action {};
    action.sa_handler = remember_window_change;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, nullptr);
}

WindowChanges::~WindowChanges() {
    ::signal(SIGWINCH, SIG_DFL);
    window_change_wake.store(nullptr);
}

// Reads and clears in one step, so a signal arriving meanwhile is not lost. Several changes since
// the last call count as one.
bool WindowChanges::take() {
    return window_change_seen.exchange(false);
}

// Call this after catch_stop_requests(): with SIGINT and SIGTERM caught and SIGHUP at its default,
// it takes over SIGCHLD, SIGINT and SIGTERM and leaves SIGHUP alone. Ctrl-C then first sets the
// stop flag through the saved handler and then wakes the loop. The saved handlers are global, so
// only one such object may live at a time.
ProcessEvents::ProcessEvents(const Wake& wake) {
    process_events_wake.store(&wake);
    for (std::size_t i = 0; i < std::size(CHAINED_SIGNALS); ++i) {
        struct sigaction action {};
        ::sigaction(CHAINED_SIGNALS[i], nullptr, &chained_before[i]);
        const auto before = chained_before[i].sa_handler;
        // A signal left at its default or ignored keeps that: only SIGCHLD,
        // whose default is to be ignored, is caught regardless.
        if (CHAINED_SIGNALS[i] != SIGCHLD && (before == SIG_DFL || before == SIG_IGN)) continue;
        action.sa_handler = wake_on_process_event;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(CHAINED_SIGNALS[i], &action, nullptr);
    }
}

ProcessEvents::~ProcessEvents() {
    for (std::size_t i = 0; i < std::size(CHAINED_SIGNALS); ++i) {
        struct sigaction now {};
        ::sigaction(CHAINED_SIGNALS[i], nullptr, &now);
        // Another handler here means the signal was skipped by the constructor or taken over
        // since; either way it is left as it is.
        if (now.sa_handler == wake_on_process_event) {
            ::sigaction(CHAINED_SIGNALS[i], &chained_before[i], nullptr);
        }
    }
    process_events_wake.store(nullptr);
}

JobStops::JobStops(const Wake& wake) {
    job_stop_seen.store(false);
    job_stop_wake.store(&wake);
    struct sigaction action {};
    action.sa_handler = remember_job_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &action, nullptr);
}

JobStops::~JobStops() {
    ::signal(SIGTSTP, SIG_DFL);
    job_stop_wake.store(nullptr);
}

bool JobStops::take() {
    return job_stop_seen.exchange(false);
}

// SIGSTOP cannot be caught, so this stops the process even while JobStops holds SIGTSTP. The call
// returns once SIGCONT arrives.
void stop_until_continued() {
    ::raise(SIGSTOP);
}

}  // namespace vesk::platform
