/*
 * Stands in for the forking helpers where there is no fork: nothing is started, killed or traced,
 * and the two availability checks return the reason as text, for a test to skip with.
 */
#include <cstdlib>

#include "support/killed_children.hpp"

namespace vesk::testing {

std::string killing_unavailable() {
    return "the kill tests fork and SIGKILL processes; there is no fork on Windows";
}

ReportPipe::ReportPipe() = default;
ReportPipe::~ReportPipe() = default;
void ReportPipe::close_read() {}
void ReportPipe::close_write() {}

long spawn_reporter(ReportPipe&, const std::function<void(int)>&) {
    return -1;
}

void write_report(int, const void*, std::size_t) {}

void exit_child(int status) {
    std::_Exit(status);
}

// False reads as end of input, so a loop waiting for reports ends at once.
bool read_reports(int, std::string&, std::chrono::milliseconds) {
    return false;
}

void kill_child(long) {}

int reap_child(long) {
    return -1;
}

bool killed_by_sigkill(int) {
    return false;
}

Traced run_traced(const std::function<void()>&, int) {
    return {0, false, killing_unavailable()};
}

std::string tracing_unavailable() {
    return killing_unavailable();
}

}  // namespace vesk::testing
