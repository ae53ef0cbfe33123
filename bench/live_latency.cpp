// The live wrapper, measured as a person leaves it running: `vesk live` on a
// pseudo-terminal the benchmark holds (no multiplexer), the stand-in agent
// as its agent (an Enter within 150 ms of a paste is a line break there).
// Prints one Markdown table.
//
//   vesk_bench_live --vesk build-bench/src/cli/vesk
//     --agent build-bench/tests/stand_in_agent --rounds 50 --idle-seconds 600
//
// Options: --vesk and --agent, the vesk executable and the stand-in agent
// (required); --rounds, the latency rounds (50); --idle-seconds, the idle
// span (600: the figure is per 10 minutes; a shorter one for a smoke pass).
//
// Latency: each round runs `vesk send` to its end and then watches the
// agent's log until the message is in it: from the send's exit to the
// submitted draft, the agent idle between rounds. Idle CPU: the wrapper's
// CPU time, all its threads and the programs it ran and reaped
// (/proc/PID/stat utime, stime, cutime, cstime), over the idle span, taken
// once it has served the rounds and sat idle for two seconds; scaled to 10
// minutes. Memory: the wrapper's resident set at the end.
//
// Exit 0 when every message arrived, 1 when one did not, 2 when the
// benchmark cannot run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "live/live_files.hpp"
#include "platform/platform.hpp"
#include "platform/pseudo_terminal.hpp"
#include "tool_runs.hpp"

namespace vesk::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::string_view PERCH = "lived";
constexpr auto ARRIVAL_LIMIT = std::chrono::seconds(30);

struct Options {
    std::string vesk;
    std::string agent;
    int rounds = 50;
    int idle_seconds = 600;
};

[[noreturn]] void die(const std::string& what) {
    abort_bench("vesk_bench_live", what);
}

// The CPU time of the process (all its threads) and of its reaped children,
// in milliseconds.
double cpu_ms(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.empty()) die("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // After the name: state is field 3; utime, stime, cutime, cstime 14 to 17.
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    double ticks = 0;
    for (std::size_t field = 11; field <= 14; ++field) ticks += std::stod(values.at(field));
    return ticks * tick_ms;
}

// The resident set in KiB, from /proc/PID/status.
long resident_kib(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

Options parse(int argc, char** argv) {
    constexpr std::string_view USAGE =
        "vesk_bench_live --vesk PATH --agent PATH [--rounds N] [--idle-seconds S]";
    Options options;
    read_options(argc, argv,
                 {text_option("--vesk", options.vesk), text_option("--agent", options.agent),
                  number_option("--rounds", options.rounds),
                  number_option("--idle-seconds", options.idle_seconds)},
                 USAGE);
    if (options.vesk.empty() || options.agent.empty() || options.rounds < 1 ||
        options.idle_seconds < 1) {
        die(std::string("usage: ") + std::string(USAGE));
    }
    return options;
}

// The wrapper on the benchmark's terminal, whose output is read and dropped.
class Wrapper {
  public:
    Wrapper(const Options& options, const std::filesystem::path& home,
            const std::filesystem::path& log) {
        auto started = platform::PseudoTerminal::start(
            {options.vesk, "live", std::string(PERCH), "--agent", options.agent, "--fresh", "--",
             "--log", log.string(), "--swallow-enter"},
            {{"RUQ_HOME", home.string()},
             {"TMUX", std::nullopt},
             {"TMUX_PANE", std::nullopt},
             {"VESK_UNDER_WRAPPER", std::nullopt}},
            {24, 80});
        if (!started) die("cannot start the wrapper: " + started.error().message());
        terminal_.emplace(std::move(*started));
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const auto got = platform::read_some(terminal_->output(), buffer);
                if (!got || *got == 0) return;
            }
        });
    }
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    ~Wrapper() {
        terminal_->request_end();
        if (auto end = terminal_->wait_for(std::chrono::seconds(15)); !end || !*end) {
            terminal_->kill();
            (void)terminal_->wait_for(std::chrono::seconds(5));
        }
        reader_.join();
    }
    [[nodiscard]] std::uint32_t pid() const { return terminal_->pid(); }

  private:
    std::optional<platform::PseudoTerminal> terminal_;
    std::thread reader_;
};

bool wait_for_records(const std::filesystem::path& log, std::size_t count) {
    const auto until = Clock::now() + ARRIVAL_LIMIT;
    while (log_records(log).size() < count) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int run(const Options& options) {
    BenchHome home;
    const auto root = home.base().parent_path();
    const auto log = root / "agent.log";
    Wrapper wrapper(options, root, log);
    const auto agent_file = home.base() / PERCH / LIVE_AGENT_FILE;
    const auto until = Clock::now() + ARRIVAL_LIMIT;
    while (!std::filesystem::exists(agent_file)) {
        if (Clock::now() >= until) die("the wrapper started no agent");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the agent draws its prompt

    std::vector<double> latencies;
    for (int round = 0; round < options.rounds; ++round) {
        const auto sent =
            platform::run_program({options.vesk, "send", std::string(PERCH),
                                   "round " + std::to_string(round), "--from", "bench"},
                                  "", std::chrono::milliseconds(10000));
        if (!sent || sent->exit_status != 0) die("vesk send failed");
        const auto after_send = Clock::now();
        if (!wait_for_records(log, static_cast<std::size_t>(round) + 1)) {
            std::printf("round %d: the message never arrived\n", round);
            return 1;
        }
        latencies.push_back(Millis(Clock::now() - after_send).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = cpu_ms(wrapper.pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    const double idle = cpu_ms(wrapper.pid()) - before;
    const double per_ten_minutes = idle * 600.0 / options.idle_seconds;

    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| send -> submitted, p50 | %.1f ms |\n", percentile(latencies, 0.5));
    std::printf("| send -> submitted, p95 | %.1f ms |\n", percentile(latencies, 0.95));
    std::printf("| send -> submitted, max | %.1f ms |\n", percentile(latencies, 1.0));
    std::printf("| rounds | %d |\n", options.rounds);
    std::printf("| idle CPU over %d s (wrapper and reaped children) | %.0f ms |\n",
                options.idle_seconds, idle);
    std::printf("| idle CPU per 10 minutes | %.0f ms |\n", per_ten_minutes);
    std::printf("| wrapper resident set | %ld KiB |\n", resident_kib(wrapper.pid()));
    return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
    return vesk::bench::run(vesk::bench::parse(argc, argv));
}
