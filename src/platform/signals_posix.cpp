// POSIX implementation of platform/signals.hpp.
#include <atomic>
#include <csignal>

#include "platform/signals.hpp"

namespace vesk::platform {
namespace {

// Set by the signal handler; read by stop_requested().
volatile std::sig_atomic_t stop_signal_seen = 0;

extern "C" void remember_stop_request(int) {
    stop_signal_seen = 1;
}

// Set by the SIGWINCH handler, and the wake it triggers: what a handler may
// reach has to live outside any object.
std::atomic<bool> window_change_seen{false};  // lock-free: safe in a handler
std::atomic<const Wake*> window_change_wake{nullptr};

extern "C" void remember_window_change(int) {
    window_change_seen.store(true);
    if (const Wake* wake = window_change_wake.load()) wake->wake();
}

}  // namespace

void ignore_write_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void catch_stop_requests() {
    struct sigaction action {};
    action.sa_handler = remember_stop_request;
    sigemptyset(&action.sa_mask);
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

bool WindowChanges::take() {
    return window_change_seen.exchange(false);
}

}  // namespace vesk::platform
