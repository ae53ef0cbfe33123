// The wait for mail, measured as an agent meets it: how long after a `vesk
// send` returns a `vesk wait` that was already waiting exits, and how much CPU
// a `vesk wait` uses while it sits idle. Prints one Markdown table.
//
//   vesk_bench_wait --vesk build-bench/src/cli/vesk --rounds 200 --idle-seconds 10
//
// Each round starts `vesk wait`, waits until it holds its change watch (an
// inotify descriptor in /proc/<pid>/fd) plus 5 ms for its first look, runs
// `vesk send` to completion, and then takes the wait's exit: the latency runs
// from the send's exit having been collected to the wait's exit having been
// collected. The spool is emptied between rounds. The idle figure is the
// user and system time getrusage reports for a `vesk wait` that times out
// after the idle seconds on an existing, empty spool; beside it the same for a
// wait that times out at once, which is start-up and one look, and for
// `vesk --version`, which is start-up alone.
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "platform/atomic_file.hpp"
#include "spool/spool.hpp"
#include "tool_runs.hpp"

namespace vesk::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using Millis = duration<double, std::milli>;

constexpr std::string_view PERCH = "waiter";

[[noreturn]] void die(const std::string& what) {
    abort_bench("vesk_bench_wait", what);
}

pid_t spawn(const std::vector<std::string>& args) {
    // The children's output (the --version line) would mix with the table.
    return start_child(args, ChildOutput::Discarded);
}

double ms(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double cpu_ms(const rusage& usage) {
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// True once `pid` holds an inotify descriptor, that is, once its watch is set.
bool watching(pid_t pid) {
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(it->path(), link_error);
        if (!link_error && target.native() == "anon_inode:inotify") return true;
    }
    return false;
}

void empty_spool(const BenchHome& home) {
    if (!drain_all(PERCH, home.base())) die("cannot drain the spool");
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
    using namespace vesk::bench;
    const RoundsOptions options = read_rounds_options(
        argc, argv, {"", 200, 10}, "vesk_bench_wait --vesk PATH [--rounds N] [--idle-seconds S]");
    const BenchHome home;
    const std::string perch(PERCH);
    if (!vesk::spool_message(PERCH, SENDER, message_body(), home.base())) die("cannot send");
    // A record, as a running perch has one: the sends then print no note.
    const auto record =
        vesk::InfoJson::make(PERCH, "listener", 0, "", vesk::PerchState::Listener, std::nullopt);
    if (!vesk::replace_file(home.base() / PERCH / vesk::PERCH_RECORD_FILE, vesk::to_json(record))) {
        die("cannot write the perch record");
    }
    empty_spool(home);

    std::vector<double> latencies;
    for (int round = 0; round < options.rounds; ++round) {
        const pid_t waiter = spawn({options.vesk, "wait", perch, "--timeout", "30"});
        const auto started = Clock::now();
        while (!watching(waiter)) {
            if (Clock::now() - started > std::chrono::seconds(5)) die("the wait set no watch");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const pid_t sender = spawn({options.vesk, "send", perch, std::string(message_body())});
        if (collect_child(sender).status != 0) die("vesk send failed");
        const auto sent = Clock::now();
        if (collect_child(waiter).status != 0) die("vesk wait did not report the message");
        latencies.push_back(std::max(0.0, Millis(Clock::now() - sent).count()));
        empty_spool(home);
    }

    const ChildExit version = collect_child(spawn({options.vesk, "--version"}));
    const ChildExit at_once = collect_child(spawn({options.vesk, "wait", perch, "--timeout", "0"}));
    const auto idle_started = Clock::now();
    const ChildExit idle = collect_child(
        spawn({options.vesk, "wait", perch, "--timeout", std::to_string(options.idle_seconds)}));
    const double idle_wall = duration<double>(Clock::now() - idle_started).count();
    if (version.status != 0 || at_once.status != 2 || idle.status != 2)
        die("an idle vesk wait did not time out");

    std::printf("| Measure | Result | Goal |\n|---|---|---|\n");
    std::printf("| wake latency, median of %d | %.2f ms | <= 5 ms |\n", options.rounds,
                percentile(latencies, 0.5));
    std::printf("| wake latency, 90th percentile | %.2f ms | |\n", percentile(latencies, 0.9));
    std::printf("| wake latency, slowest of %d | %.2f ms | <= 50 ms |\n", options.rounds,
                percentile(latencies, 1.0));
    std::printf(
        "| CPU of `vesk wait` idle for %d s (%.1f s wall) | %.2f ms (user %.2f + system %.2f) | <= "
        "10 ms |\n",
        options.idle_seconds, idle_wall, cpu_ms(idle.usage), ms(idle.usage.ru_utime),
        ms(idle.usage.ru_stime));
    std::printf("| CPU of `vesk wait --timeout 0` (start-up and one look) | %.2f ms | |\n",
                cpu_ms(at_once.usage));
    std::printf("| CPU of the idle wait beyond start-up (the difference) | %.2f ms | |\n",
                cpu_ms(idle.usage) - cpu_ms(at_once.usage));
    std::printf("| CPU of `vesk --version` (start-up alone) | %.2f ms | |\n",
                cpu_ms(version.usage));
    return 0;
}
