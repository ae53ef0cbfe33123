// Concurrent senders into one spool: for each sender count N, forks N
// processes that each call spool_message M times into the same perch, timing
// every call. Nothing retries: a call that waits out the 5000 ms busy timeout
// is counted as busy. Writes one JSON object with a record per N.
//
//   vesk_bench_contention --senders 1,2,4,8 --messages 200 --out contention.json
//
// The children start together: each blocks on a pipe that the parent closes
// once all are forked. Throughput is the stored messages over the time from
// that release to the exit of the last child.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "spool/spool.hpp"
#include "spool/sqlite.hpp"

namespace vesk::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PERCH = "contended";

// What one child leaves in its result file, one line per call:
// "<nanoseconds> <outcome>", outcome 0 stored, 1 busy, 2 other failure.
enum Outcome : int { Stored = 0, Busy = 1, Other = 2 };

[[noreturn]] void run_sender(int sender, int messages, int start_fd, const BenchHome& home,
                             const std::filesystem::path& report) {
    char go = 0;
    (void)::read(start_fd, &go, 1);  // returns 0 once the parent closes its end
    ::close(start_fd);
    const std::string from = "sender-" + std::to_string(sender);
    std::vector<std::pair<std::int64_t, int>> calls;
    calls.reserve(static_cast<std::size_t>(messages));
    for (int i = 0; i < messages; ++i) {
        const auto begin = Clock::now();
        const auto stored = spool_message(PERCH, from, message_body(), home.base());
        const auto took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
        int outcome = Stored;
        if (!stored) {
            const auto* failure = std::get_if<SpoolSqliteFailure>(&stored.error().kind);
            outcome = failure != nullptr && failure->code == SQLITE_BUSY ? Busy : Other;
        }
        calls.emplace_back(took, outcome);
    }
    std::ofstream out(report);
    for (const auto& [took, outcome] : calls) out << took << ' ' << outcome << '\n';
    out.close();
    _exit(out ? 0 : 3);
}

double percentile(std::vector<std::int64_t> sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[std::min(rank, sorted.size() - 1)]);
}

// Median time of a 4 KiB write and fdatasync in the spool's directory, in
// milliseconds: an enqueue waits for several, and their cost moves with the disk.
double sync_probe_ms(const BenchHome& home) {
    const auto path = home.base() / "sync-probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort_bench("sync probe", "cannot create the probe file");
    const std::string page(4096, 'x');
    std::vector<std::int64_t> took;
    for (int i = 0; i < 21; ++i) {
        const auto begin = Clock::now();
        if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
            ::fdatasync(fd) != 0) {
            abort_bench("sync probe", "write or fdatasync failed");
        }
        took.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count());
    }
    ::close(fd);
    std::sort(took.begin(), took.end());
    return percentile(took, 0.5) / 1e6;
}

nlohmann::ordered_json run_round(const BenchHome& home, int senders, int messages) {
    reset_spool(home, PERCH, 0, 0);
    const double sync_ms = sync_probe_ms(home);
    int start[2];
    if (::pipe(start) != 0) abort_bench("pipe", "cannot create the start pipe");
    std::vector<pid_t> children;
    std::vector<std::filesystem::path> reports;
    for (int sender = 0; sender < senders; ++sender) {
        reports.push_back(home.base() / ("report-" + std::to_string(sender)));
        const pid_t pid = ::fork();
        if (pid < 0) abort_bench("fork", "cannot start a sender");
        if (pid == 0) {
            ::close(start[1]);
            run_sender(sender, messages, start[0], home, reports.back());
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    const auto released = Clock::now();
    ::close(start[1]);
    bool children_ok = true;
    for (const pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            children_ok = false;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - released).count();
    if (!children_ok) abort_bench("contention", "a sender process failed");

    std::vector<std::int64_t> stored_ns;
    std::int64_t busy = 0;
    std::int64_t other = 0;
    std::int64_t slowest = 0;
    for (const auto& report : reports) {
        std::ifstream in(report);
        std::int64_t took = 0;
        int outcome = 0;
        while (in >> took >> outcome) {
            slowest = std::max(slowest, took);
            if (outcome == Stored) stored_ns.push_back(took);
            if (outcome == Busy) ++busy;
            if (outcome == Other) ++other;
        }
    }
    std::sort(stored_ns.begin(), stored_ns.end());
    const auto stored = static_cast<std::int64_t>(stored_ns.size());
    const std::int64_t rows = row_count(home, PERCH);
    if (rows != stored) abort_bench("contention", "rows in the spool differ from stored calls");

    nlohmann::ordered_json record;
    record["senders"] = senders;
    record["messages_per_sender"] = messages;
    record["stored"] = stored;
    record["busy"] = busy;
    record["other_failures"] = other;
    record["wall_seconds"] = wall;
    record["messages_per_second"] = wall > 0 ? static_cast<double>(stored) / wall : 0.0;
    record["p50_ms"] = percentile(stored_ns, 0.50) / 1e6;
    record["p99_ms"] = percentile(stored_ns, 0.99) / 1e6;
    record["max_ms"] = static_cast<double>(slowest) / 1e6;
    record["sync_probe_ms"] = sync_ms;
    return record;
}

std::vector<int> parse_counts(std::string_view list) {
    std::vector<int> counts;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const int count = std::atoi(std::string(list.substr(start, comma - start)).c_str());
        if (count <= 0) abort_bench("not a positive sender count", list);
        counts.push_back(count);
        start = comma + 1;
    }
    return counts;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
    using namespace vesk::bench;
    std::vector<int> senders{1, 2, 4, 8};
    int messages = 200;
    std::string out_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--senders") {
            senders = parse_counts(argv[i + 1]);
        } else if (flag == "--messages") {
            messages = std::atoi(argv[i + 1]);
        } else if (flag == "--out") {
            out_path = argv[i + 1];
        } else {
            abort_bench("unknown option", flag);
        }
    }
    if (argc % 2 == 0 || messages <= 0) {
        abort_bench("usage", "vesk_bench_contention [--senders 1,2,4,8] [--messages M] [--out F]");
    }

    const BenchHome home;
    nlohmann::ordered_json result;
    result["cores"] = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    result["rounds"] = nlohmann::ordered_json::array();
    for (const int n : senders) {
        auto record = run_round(home, n, messages);
        std::cerr << "senders " << n << ": " << record.dump() << '\n';
        result["rounds"].push_back(std::move(record));
    }
    if (out_path.empty()) {
        std::cout << result.dump(2) << '\n';
    } else {
        std::ofstream(out_path) << result.dump(2) << '\n';
    }
    return 0;
}
