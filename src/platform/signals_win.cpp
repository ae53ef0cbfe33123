// Windows implementation of platform/signals.hpp: a console control handler
// takes the stop requests; there are no write signals to ignore.
#include <atomic>

#include "platform/signals.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {
namespace {

// Set by the console control handler; read by stop_requested().
std::atomic<bool> stop_request_seen{false};

BOOL WINAPI remember_stop_request(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            stop_request_seen = true;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void ignore_write_signals() {}

void catch_stop_requests() {
    ::SetConsoleCtrlHandler(remember_stop_request, TRUE);
}

void catch_hangup_as_stop() {
    // The console closing is a stop request through catch_stop_requests.
}

bool stop_requested() {
    return stop_request_seen;
}

WindowChanges::WindowChanges(const Wake&) {}

WindowChanges::~WindowChanges() = default;

bool WindowChanges::take() {
    return false;
}

ProcessEvents::ProcessEvents(const Wake&) {}

ProcessEvents::~ProcessEvents() = default;

JobStops::JobStops(const Wake&) {}

JobStops::~JobStops() = default;

bool JobStops::take() {
    return false;
}

void stop_until_continued() {}

}  // namespace vesk::platform
