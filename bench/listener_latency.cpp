// The pane listener, measured as an agent meets it: a private tmux server
// whose pane runs the stand-in agent (an Enter within 150 ms of a paste is a
// line break there) and a `vesk poll PERCH listen` serving it. Prints one
// Markdown table.
//
//   vesk_bench_listener --vesk build-bench/src/cli/vesk
//     --agent build-bench/tests/stand_in_agent --rounds 100 --messages 1000
//     --senders 4 --idle-seconds 10 --kill-rounds 5   (one line)
//
// Options: --vesk and --agent, the vesk executable and the stand-in agent
// (required); --rounds, the latency rounds (100); --messages and --senders,
// the load's messages in all and its concurrent senders (1000, 4); --idle-seconds,
// the idle CPU's span (10); --kill-rounds, the rounds of the pane's end (5).
//
// Idle CPU: the listener's own CPU time (/proc/PID/schedstat) and that of the
// programs it ran and reaped (/proc/PID/stat) over the idle seconds, taken
// once it has served a first message and sat idle for a second. Latency: each
// round runs `vesk send` to its end and then watches the agent's log until the
// message is in it: from the send's exit to the submitted draft, the agent
// idle between rounds. Load: the senders each run `vesk send` for their share
// of the messages, all at once; then every message must be in the log exactly
// once, each sender's in its order, none left pending and the draft empty.
// The pane's end: each kill round has a server and perch of its own; a
// listener serves a first message, then a deferred one arrives (the idle
// hook's, so it stays pending) and the listener sits idle 1 s plus the round's
// share of 2 s (the kills fall across its idle cycle of wait and pane check)
// before `tmux kill-pane` ends its pane: from kill-pane's return to the
// listener's exit collected, which must be status 1 with the deferred message
// still pending and nothing more typed.
//
// Exit 0 when every check holds, 1 when one fails (the table says which), 2
// when the benchmark cannot run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "tool_runs.hpp"

namespace vesk::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::string_view PERCH = "listened";

struct Options {
    std::string vesk;
    std::string agent;
    int rounds = 100;
    int messages = 1000;
    int senders = 4;
    int idle_seconds = 10;
    int kill_rounds = 5;
};

[[noreturn]] void die(const std::string& what) {
    abort_bench("vesk_bench_listener", what);
}

// The program's standard output; dies when it fails.
std::string run(const std::vector<std::string>& args) {
    const auto result = platform::run_program(args, "", std::chrono::milliseconds(10000));
    if (!result || result->exit_status != 0) die("failed: " + args[0] + " " + args[1]);
    return result->output;
}

std::uintmax_t log_size(const std::filesystem::path& log) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    return ec ? 0 : size;
}

// Nanoseconds on the CPU of the process's threads, and the CPU time of its
// reaped children in clock ticks.
std::pair<double, double> cpu_ms(pid_t pid) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double on_cpu_ns = 0;
    sched >> on_cpu_ns;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // After the name: state is field 3; cutime and cstime are fields 16 and 17.
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double children = (std::stod(values.at(13)) + std::stod(values.at(14))) * tick_ms;
    return {on_cpu_ns / 1e6, children};
}

Options parse(int argc, char** argv) {
    constexpr std::string_view USAGE =
        "vesk_bench_listener --vesk PATH --agent PATH [--rounds N] [--messages N] [--senders N] "
        "[--idle-seconds S] [--kill-rounds N]";
    Options options;
    read_options(
        argc, argv,
        {text_option("--vesk", options.vesk), text_option("--agent", options.agent),
         number_option("--rounds", options.rounds), number_option("--messages", options.messages),
         number_option("--senders", options.senders),
         number_option("--idle-seconds", options.idle_seconds),
         number_option("--kill-rounds", options.kill_rounds)},
        USAGE);
    if (options.vesk.empty() || options.agent.empty() || options.rounds < 1 ||
        options.senders < 1 || options.messages < options.senders || options.idle_seconds < 0 ||
        options.kill_rounds < 1) {
        abort_bench("usage", USAGE);
    }
    return options;
}

// A private tmux server named after this process and `suffix`, its one pane
// running the stand-in agent; killed at the end.
class Server {
  public:
    Server(const std::string& agent, const std::filesystem::path& log, const std::string& suffix)
        : name_("vesk-bench-" + std::to_string(::getpid()) + suffix) {
        run(tmux({"new-session", "-d", "-x", "120", "-y", "40",
                  "'" + agent + "' --swallow-enter --log '" + log.string() + "'"}));
        pane_ = first_line(run(tmux({"list-panes", "-F", "#{pane_id}"})));
        socket_ = first_line(run(tmux({"display-message", "-p", "#{socket_path}"})));
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { (void)platform::run_program(tmux({"kill-server"}), "", std::chrono::seconds(10)); }

    std::vector<std::string> tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", name_, "-f", "/dev/null"});
        return args;
    }
    const std::string& pane() const { return pane_; }
    const std::string& socket() const { return socket_; }

  private:
    static std::string first_line(const std::string& text) {
        return text.substr(0, text.find('\n'));
    }
    std::string name_;
    std::string pane_;
    std::string socket_;
};

void wait_for(const std::function<bool()>& done, std::chrono::seconds limit,
              const std::string& what) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) die("timed out waiting for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Points the vesk children at the server: they find it through TMUX.
void point_tmux_at(const Server& server) {
    const std::string tmux_variable = server.socket() + ",0,0";
    if (::setenv("TMUX", tmux_variable.c_str(), 1) != 0) die("cannot set TMUX");
}

// Runs `vesk send` to its end; dies when it fails.
void send(const Options& options, const std::string& perch, const std::string& from,
          const std::string& body, bool deferred = false) {
    std::vector<std::string> args{options.vesk, "send", perch, "--from", from};
    if (deferred) args.emplace_back("--deferred");
    args.insert(args.end(), {"--", body});
    if (collect_child(start_child(args)).status != 0) die("vesk send failed");
}

// One round of the pane's end under an idle listener.
struct KillRound {
    double exit_ms = 0;      // from kill-pane's return to the listener collected
    int status = -1;         // the listener's exit status
    bool untouched = false;  // the deferred message still pending, nothing more typed
};

// On a server of its own: a listener serves a first message; a deferred one
// follows, which the listener leaves pending (it is the idle hook's); the
// listener sits idle for `idle`, then `tmux kill-pane` ends its pane. A second
// window keeps the server up, so that the listener meets a missing pane, not a
// missing server. The listener is collected within a millisecond of its end.
KillRound kill_round(const Options& options, const BenchHome& home, int round,
                     std::chrono::milliseconds idle) {
    const std::string perch = "pane-killed-" + std::to_string(round);
    const auto log = home.base().parent_path() / ("killed-agent-" + std::to_string(round) + ".log");
    const Server server(options.agent, log, "-kill-" + std::to_string(round));
    run(server.tmux({"new-window", "-d", "cat"}));
    point_tmux_at(server);
    const pid_t listener =
        start_child({options.vesk, "poll", perch, "listen", "--pane", server.pane()});
    send(options, perch, "bench", "warm-up");
    wait_for([&] { return log_records(log).size() == 1; }, std::chrono::seconds(30),
             "the warm-up of kill round " + std::to_string(round));
    send(options, perch, "bench", "left for the idle hook", true);
    std::this_thread::sleep_for(idle);
    const auto pending_before = pending_count(perch, home.base());

    run(server.tmux({"kill-pane", "-t", server.pane()}));
    const auto killed = Clock::now();
    KillRound result;
    for (;;) {
        int raw = 0;
        const pid_t ended = ::waitpid(listener, &raw, WNOHANG);
        if (ended == listener) {
            result.exit_ms = Millis(Clock::now() - killed).count();
            result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (ended != 0) die("cannot wait for the listener");
        if (Clock::now() - killed > std::chrono::seconds(60)) {
            ::kill(listener, SIGKILL);
            (void)collect_child(listener);
            die("the listener outlived its pane by a minute (kill round " + std::to_string(round) +
                ")");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto pending_after = pending_count(perch, home.base());
    result.untouched = pending_before && pending_after && *pending_before == 1 &&
                       *pending_after == 1 && log_records(log).size() == 1;
    return result;
}

int run_bench(const Options& options) {
    const BenchHome home;
    const auto log = home.base().parent_path() / "agent.log";
    const Server server(options.agent, log, "");
    point_tmux_at(server);
    const pid_t listener =
        start_child({options.vesk, "poll", std::string(PERCH), "listen", "--pane", server.pane()});
    const std::string perch(PERCH);

    // A first message shows that the listener serves the pane.
    send(options, perch, "bench", "warm-up");
    wait_for([&] { return log_records(log).size() == 1; }, std::chrono::seconds(30), "the warm-up");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto idle_before = cpu_ms(listener);
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    const auto idle_after = cpu_ms(listener);

    std::vector<double> latencies;
    for (int round = 0; round < options.rounds; ++round) {
        const auto records = log_records(log).size();
        const auto size = log_size(log);
        send(options, perch, "bench", "latency round " + std::to_string(round));
        const auto sent = Clock::now();
        // The size moves first; the record is whole once it parses.
        wait_for([&] { return log_size(log) != size && log_records(log).size() > records; },
                 std::chrono::seconds(30), "round " + std::to_string(round));
        latencies.push_back(Millis(Clock::now() - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The load: every sender's share at once.
    const auto before_load = log_records(log).size();
    const int per_sender = options.messages / options.senders;
    const auto load_started = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < options.senders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < per_sender; ++n)
                send(options, perch, "s" + std::to_string(s), "m" + std::to_string(n));
        });
    }
    for (auto& sender : senders) sender.join();
    const int total = per_sender * options.senders;
    std::map<std::string, int> seen;
    std::map<std::string, int> last_of_sender;
    int out_of_order = 0;
    const auto count_delivered = [&] {
        seen.clear();
        last_of_sender.clear();
        out_of_order = 0;
        const auto records = log_records(log);
        for (std::size_t r = before_load; r < records.size(); ++r) {
            std::istringstream lines(records[r]);
            std::string header;
            std::string body;
            while (std::getline(lines, header) && std::getline(lines, body)) {
                const auto from = header.substr(header.find("from ") + 5);
                const auto sender = from.substr(0, from.find(' '));
                ++seen[sender + "/" + body];
                const int n = std::stoi(body.substr(1));
                const auto last = last_of_sender.find(sender);
                if (last != last_of_sender.end() && n <= last->second) ++out_of_order;
                last_of_sender[sender] = n;
            }
        }
        int distinct = 0;
        for (const auto& [key, times] : seen) distinct += times > 0 ? 1 : 0;
        return distinct;
    };
    wait_for([&] { return count_delivered() >= total; }, std::chrono::seconds(600), "the load");
    const double load_seconds = std::chrono::duration<double>(Clock::now() - load_started).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // anything doubled arrives now
    count_delivered();
    int lost = 0;
    int doubled = 0;
    for (int s = 0; s < options.senders; ++s) {
        for (int n = 0; n < per_sender; ++n) {
            const auto found = seen.find("s" + std::to_string(s) + "/m" + std::to_string(n));
            if (found == seen.end()) {
                ++lost;
            } else if (found->second > 1) {
                doubled += found->second - 1;
            }
        }
    }
    const auto pending = pending_count(PERCH, home.base()).value_or(-1);
    const auto screen = run(server.tmux({"capture-pane", "-p", "-t", server.pane()}));
    // The draft is the row "> " right above the status row when it is empty.
    const bool draft_empty = screen.find("\n>\n-- stand-in agent") != std::string::npos ||
                             screen.find("\n> \n-- stand-in agent") != std::string::npos;

    ::kill(listener, SIGTERM);
    const int listener_status = collect_child(listener).status;

    // The pane's end, each round idle a little longer (by a share of the
    // listener's 2 s idle cycle), so that the kills fall across the cycle.
    std::vector<double> kill_ms;
    int kills_clean = 0;
    for (int round = 0; round < options.kill_rounds; ++round) {
        const auto idle = std::chrono::milliseconds(1000 + round * 2000 / options.kill_rounds);
        const KillRound killed = kill_round(options, home, round, idle);
        kill_ms.push_back(killed.exit_ms);
        if (killed.status == 1 && killed.untouched) ++kills_clean;
    }

    std::printf("| measure | value |\n|---|---|\n");
    std::printf("| latency, send returned to draft submitted: median | %.1f ms |\n",
                percentile(latencies, 0.5));
    std::printf("| latency: 90th percentile | %.1f ms |\n", percentile(latencies, 0.9));
    std::printf("| latency: slowest of %d | %.1f ms |\n", options.rounds,
                *std::max_element(latencies.begin(), latencies.end()));
    std::printf("| listener CPU over %d s idle (own; programs it ran) | %.2f ms; %.0f ms |\n",
                options.idle_seconds, idle_after.first - idle_before.first,
                idle_after.second - idle_before.second);
    std::printf("| load: %d messages from %d senders, all submitted after | %.1f s |\n", total,
                options.senders, load_seconds);
    std::printf("| load: lost / doubled / out of a sender's order | %d / %d / %d |\n", lost,
                doubled, out_of_order);
    std::printf("| load: left unsubmitted (pending; draft not empty) | %lld; %s |\n",
                static_cast<long long>(pending), draft_empty ? "no" : "yes");
    std::printf("| listener exit status after SIGTERM | %d |\n", listener_status);
    std::printf("| kill-pane returned to idle listener exited: median of %d | %.0f ms |\n",
                options.kill_rounds, percentile(kill_ms, 0.5));
    std::printf("| kill-pane to listener exit: slowest of %d | %.0f ms |\n", options.kill_rounds,
                percentile(kill_ms, 1.0));
    std::printf(
        "| kill-pane: exit status 1, deferred message still pending, nothing typed | %d "
        "of %d rounds |\n",
        kills_clean, options.kill_rounds);
    const bool ok = lost == 0 && doubled == 0 && out_of_order == 0 && pending == 0 && draft_empty &&
                    listener_status == 0 && kills_clean == options.kill_rounds;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
    return vesk::bench::run_bench(vesk::bench::parse(argc, argv));
}
