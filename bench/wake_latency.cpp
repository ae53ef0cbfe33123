// The wake hook measured as the host meets it: how long after mail is sent
// an idle `vesk hook wake` has written it to its standard error and ended
// with 2 (the moment the host can wake the agent), and how much CPU a waiter
// uses while it waits. Prints one Markdown table.
//
//   vesk_bench_wake --vesk build-bench/src/cli/vesk --rounds 200 --idle-seconds 600
//
// Each round starts `vesk hook wake` (VESK_PERCH set, the hook input on its
// standard input, its standard error in a file), waits until it holds its
// change watch (an inotify descriptor in /proc/<pid>/fd) plus 5 ms for its
// first look, runs `vesk send`, and takes the waiter's exit: the latency runs
// from the send's start, and beside it from the send's exit having been
// collected, to the waiter's exit having been collected; each round checks
// that the waiter ended with 2 having written the message, and the run ends
// by checking that the watchers marked every message delivered. The idle
// figure is the user and system time getrusage reports for a waiter that
// waits the idle seconds on an empty spool and is then stopped with SIGTERM;
// beside it the same for a waiter whose host limit leaves it no time (it ends
// at once: start-up, the claim, the lock and one look).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "spool/summary.hpp"
#include "tool_runs.hpp"

extern char** environ;

namespace vesk::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using Millis = duration<double, std::milli>;

constexpr std::string_view PERCH = "woken";

[[noreturn]] void die(const std::string& what) {
    abort_bench("vesk_bench_wake", what);
}

double ms(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double cpu_ms(const rusage& usage) {
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Starts `args` with standard input from `input` and standard error to
// `errors`, standard output discarded.
pid_t start_hook(const std::vector<std::string>& args, const std::filesystem::path& input,
                 const std::filesystem::path& errors) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) die("cannot prepare the hook");
    const bool prepared =
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0) ==
            0 &&
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
            0 &&
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0;
    pid_t pid = -1;
    const int spawned =
        prepared ? ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) : -1;
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die("cannot start " + args[0]);
    return pid;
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

void until_watching(pid_t pid) {
    const auto started = Clock::now();
    while (!watching(pid)) {
        if (Clock::now() - started > std::chrono::seconds(5)) die("the waiter set no watch");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
    using namespace vesk::bench;
    const RoundsOptions options = read_rounds_options(
        argc, argv, {"", 200, 600}, "vesk_bench_wake --vesk PATH [--rounds N] [--idle-seconds S]");
    const BenchHome home;
    const std::string perch(PERCH);
    ::setenv("VESK_PERCH", perch.c_str(), 1);
    // Records for both, as running perches have: the sends then print no note.
    for (const std::string_view id : {PERCH, SENDER}) {
        const auto record =
            vesk::InfoJson::make(id, "live", 0, "", vesk::PerchState::Live, std::nullopt);
        if (!vesk::platform::create_directories(home.base() / id) ||
            !vesk::replace_file(home.base() / id / vesk::PERCH_RECORD_FILE,
                                vesk::to_json(record))) {
            die("cannot write the perch records");
        }
    }
    const auto input = home.base() / "hook-input.json";
    const auto errors = home.base() / "hook.err";
    if (!vesk::replace_file(input, R"({"session_id":"bench","hook_event_name":"Stop"})")) {
        die("cannot write the hook input");
    }
    const std::vector<std::string> hook = {options.vesk, "hook", "wake", "--host-timeout", "86400"};

    std::vector<double> from_start;
    std::vector<double> from_return;
    for (int round = 0; round < options.rounds; ++round) {
        const pid_t waiter = start_hook(hook, input, errors);
        until_watching(waiter);
        const std::string body =
            "round " + std::to_string(round) + " " + std::string(message_body());
        const auto started = Clock::now();
        const pid_t sender =
            start_child({options.vesk, "send", perch, "--from", std::string(SENDER), body},
                        ChildOutput::Discarded);
        if (collect_child(sender).status != 0) die("vesk send failed");
        const auto sent = Clock::now();
        if (collect_child(waiter).status != 2) die("the waiter did not end with 2");
        const auto woke = Clock::now();
        from_start.push_back(Millis(woke - started).count());
        from_return.push_back(std::max(0.0, Millis(woke - sent).count()));
        if (read_file(errors).find(body) == std::string::npos) die("the waiter wrote no message");
    }
    // The watchers mark what their waiters wrote once those have ended: after
    // a second none holds a lease, and a recovery finds nothing to take back.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto recovered = vesk::recover_leases(PERCH, home.base());
    const auto summary = vesk::spool_summary(PERCH, home.base());
    if (!recovered || *recovered != 0 || !summary || summary->pending != 0) {
        die("the watchers did not mark every message delivered");
    }

    const std::vector<std::string> at_once = {options.vesk, "hook", "wake", "--host-timeout", "1"};
    const ChildExit quick = collect_child(start_hook(at_once, input, errors));
    const pid_t idle = start_hook(hook, input, errors);
    until_watching(idle);
    const auto idle_started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    if (::kill(idle, SIGTERM) != 0) die("cannot stop the idle waiter");
    const ChildExit idle_end = collect_child(idle);
    const double idle_wall = duration<double>(Clock::now() - idle_started).count();
    if (quick.status != 0 || idle_end.status != 0)
        die("a waiter with nothing to do did not end with 0");

    std::printf("| Measure | Result | Goal |\n|---|---|---|\n");
    std::printf(
        "| send start to the waiter's exit (text written), median of %d | %.2f ms | tens of ms at "
        "most |\n",
        options.rounds, percentile(from_start, 0.5));
    std::printf("| the same, slowest of %d | %.2f ms | |\n", options.rounds,
                percentile(from_start, 1.0));
    std::printf("| send's return to the waiter's exit, median | %.2f ms | |\n",
                percentile(from_return, 0.5));
    std::printf("| send's return to the waiter's exit, slowest | %.2f ms | |\n",
                percentile(from_return, 1.0));
    std::printf(
        "| CPU of a waiter idle for %d s (%.1f s wall, start-up included) | %.2f ms (user %.2f + "
        "system %.2f) | |\n",
        options.idle_seconds, idle_wall, cpu_ms(idle_end.usage), ms(idle_end.usage.ru_utime),
        ms(idle_end.usage.ru_stime));
    std::printf(
        "| CPU of a waiter that ends at once (start-up, claim, lock, one look) | %.2f ms | |\n",
        cpu_ms(quick.usage));
    const double beyond = cpu_ms(idle_end.usage) - cpu_ms(quick.usage);
    std::printf(
        "| CPU of the wait beyond that, per 10 minutes | %.2f ms (%.4f %% of one core) | |\n",
        beyond * 600.0 / idle_wall, beyond / (idle_wall * 10.0));
    return 0;
}
