// POSIX implementation of platform/signals.hpp.
#include <csignal>

#include "platform/signals.hpp"

namespace vesk::platform {
namespace {

// Set by the signal handler; read by stop_requested().
volatile std::sig_atomic_t stop_signal_seen = 0;

extern "C" void remember_stop_request(int) {
    stop_signal_seen = 1;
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

}  // namespace vesk::platform
