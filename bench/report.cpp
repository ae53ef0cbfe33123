// Turns the raw outputs of one benchmark run into the markdown tables of
// docs/performance-results.md, printed on standard output:
//
//   vesk_bench_report --spool ops.json --spool scaling.json --instructions calls.tsv
//       --contention contention.json --hyperfine round1.json --hyperfine round2.json
//       --reference "sqlite3 INSERT"
//
// --spool: Google Benchmark JSON (with repetitions); --instructions: lines of
// "<operation> <library|baseline> <instructions per call>"; --contention: the
// output of vesk_bench_contention; --hyperfine: hyperfine --export-json files,
// whose runs are pooled by command name. Every input is optional; a table
// whose input is missing is left out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Repetition times of one benchmark, in microseconds: wall clock and CPU
// time of the process.
struct Timing {
    std::vector<double> micros;
    std::vector<double> cpu_micros;
    std::map<std::string, double> counters;
    std::string error;
};

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::min_element(values.begin(), values.end());
}

double mean(const std::vector<double>& values) {
    if (values.empty()) return NAN;
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double stddev(const std::vector<double>& values) {
    if (values.size() < 2) return NAN;
    const double m = mean(values);
    double sum = 0;
    for (const double v : values) sum += (v - m) * (v - m);
    return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "–";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Microseconds with a precision that suits their size.
std::string micros(double value) {
    if (std::isnan(value)) return "–";
    if (value >= 10'000) return fixed(value / 1000, 1) + " ms";
    if (value >= 100) return fixed(value, 0) + " µs";
    return fixed(value, 1) + " µs";
}

// Digits in groups of three separated by spaces: 100000 -> "100 000".
std::string grouped(long long value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::size_t left = digits.size() - i;
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') text.push_back(' ');
        text.push_back(digits[i]);
    }
    return text;
}

double to_micros(double value, const std::string& unit) {
    if (unit == "ns") return value / 1000;
    if (unit == "ms") return value * 1000;
    if (unit == "s") return value * 1e6;
    return value;
}

json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "vesk_bench_report: cannot read " << path << '\n';
        std::exit(1);
    }
    return json::parse(in);
}

void load_spool(const std::string& path, std::map<std::string, Timing>& timings) {
    const json document = read_json(path);
    for (const auto& entry : document.at("benchmarks")) {
        if (entry.value("run_type", "iteration") != "iteration") continue;
        // Benchmarks timed in wall-clock time carry the suffix "/real_time".
        std::string name = entry.value("run_name", entry.at("name").get<std::string>());
        if (const auto suffix = name.rfind("/real_time"); suffix != std::string::npos) {
            name.erase(suffix);
        }
        Timing& timing = timings[name];
        if (entry.value("error_occurred", false)) {
            timing.error = entry.value("error_message", "error");
            continue;
        }
        const std::string unit = entry.value("time_unit", "ns");
        timing.micros.push_back(to_micros(entry.at("real_time").get<double>(), unit));
        timing.cpu_micros.push_back(to_micros(entry.at("cpu_time").get<double>(), unit));
        for (const char* counter : {"rows", "file_kib"}) {
            if (entry.contains(counter)) timing.counters[counter] = entry.at(counter).get<double>();
        }
    }
}

// Median CPU time of a benchmark, NAN when it did not run.
double cpu_median_of(const std::map<std::string, Timing>& timings, const std::string& name) {
    const auto found = timings.find(name);
    return found == timings.end() ? NAN : median(found->second.cpu_micros);
}

const char* const OPERATIONS[] = {"spool_message", "pending_count", "peek_all",
                                  "drain_all",     "drain_one",     "mark_delivered"};

void print_ratios(const std::map<std::string, Timing>& timings,
                  const std::map<std::string, double>& instructions) {
    std::cout << "### Library against bare SQLite, per operation\n\n"
              << "| operation | library | baseline | wall-clock ratio | ratio of fastest "
                 "| CPU-time ratio | library instr./call | baseline instr./call "
                 "| instruction ratio |\n"
              << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::size_t repetitions = 0;
    for (const std::string op : OPERATIONS) {
        const auto lib = timings.find("op/" + op + "/library");
        const auto base = timings.find("op/" + op + "/baseline");
        if (lib == timings.end() || base == timings.end()) continue;
        repetitions = std::max(repetitions, lib->second.micros.size());
        const double lib_median = median(lib->second.micros);
        const double base_median = median(base->second.micros);
        const auto count = [&](const std::string& side) {
            const auto found = instructions.find(op + " " + side);
            return found == instructions.end() ? NAN : found->second;
        };
        const double lib_count = count("library");
        const double base_count = count("baseline");
        std::cout << "| `" << op << "` | " << micros(lib_median) << " | " << micros(base_median)
                  << " | " << fixed(lib_median / base_median, 3) << " | "
                  << fixed(minimum(lib->second.micros) / minimum(base->second.micros), 3) << " | "
                  << fixed(median(lib->second.cpu_micros) / median(base->second.cpu_micros), 3)
                  << " | " << (std::isnan(lib_count) ? "–" : grouped(std::llround(lib_count)))
                  << " | " << (std::isnan(base_count) ? "–" : grouped(std::llround(base_count)))
                  << " | " << fixed(lib_count / base_count, 3) << " |\n";
    }
    std::cout << "\nTimes are wall-clock medians over " << repetitions
              << " interleaved repetitions; the ratio of fastest compares the fastest "
                 "repetitions; the CPU-time ratio compares medians of the process's CPU time "
                 "(user and system), which leaves out waiting for the disk; instructions are "
                 "user-space instructions per call counted by Callgrind.\n\n";
    const auto sync = timings.find("op/disk/write_4k_fdatasync");
    if (sync != timings.end() && !sync->second.micros.empty()) {
        const auto [low, high] =
            std::minmax_element(sync->second.micros.begin(), sync->second.micros.end());
        std::cout << "A 4 KiB write and fdatasync on the same file system, interleaved with the "
                     "above: median "
                  << micros(median(sync->second.micros)) << ", repetitions from " << micros(*low)
                  << " to " << micros(*high) << ".\n\n";
    }
}

// Least-squares line through (x, y): slope and intercept.
std::pair<double, double> fit(const std::vector<double>& xs, const std::vector<double>& ys) {
    const double mx = mean(xs);
    const double my = mean(ys);
    double num = 0;
    double den = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        num += (xs[i] - mx) * (ys[i] - my);
        den += (xs[i] - mx) * (xs[i] - mx);
    }
    const double slope = den > 0 ? num / den : NAN;
    return {slope, my - slope * mx};
}

void print_scaling(const std::map<std::string, Timing>& timings) {
    const double delivered[] = {0, 10'000, 100'000};
    std::cout << "### Growth with delivered rows kept in the table (10 pending; CPU time)\n\n"
              << "| operation | 0 delivered | 10 000 | 100 000 | per 10 000 delivered rows "
                 "| at 60 000 (a month at 2 000/day) |\n"
              << "|---|---:|---:|---:|---:|---:|\n";
    bool any = false;
    for (const std::string op :
         {"pending_count", "peek_all", "drain_non_deferred", "drain_one", "spool_message"}) {
        std::vector<double> xs;
        std::vector<double> ys;
        std::cout << "| `" << op << "`";
        for (const double d : delivered) {
            const double t = cpu_median_of(timings, "scaling/" + op + "/delivered:" +
                                                        std::to_string(static_cast<long long>(d)));
            std::cout << " | " << micros(t);
            if (!std::isnan(t)) {
                xs.push_back(d);
                ys.push_back(t);
            }
        }
        any = any || !xs.empty();
        const auto [slope, intercept] =
            xs.size() >= 2 ? fit(xs, ys) : std::pair<double, double>{NAN, NAN};
        std::cout << " | " << micros(slope * 10'000) << " | " << micros(intercept + slope * 60'000)
                  << " |\n";
    }
    if (!any) return;
    std::cout << "\nThe last two columns come from a least-squares line through the three "
                 "points (two for `spool_message`). Rows carry a 200-byte body. CPU time "
                 "(user and system) is what the scans cost; the writing operations wait for "
                 "their syncs on top of it.";
    const auto big = timings.find("scaling/pending_count/delivered:100000");
    if (big != timings.end() && big->second.counters.count("file_kib") > 0) {
        std::cout << " The spool file with 100 010 rows is "
                  << fixed(big->second.counters.at("file_kib") / 1024, 1) << " MiB.";
    }
    std::cout << "\n\n";

    std::cout << "### Draining n pending messages (`drain_all`, no delivered rows; CPU time)\n\n"
              << "| pending | time | per message |\n|---:|---:|---:|\n";
    for (const int n : {1, 100, 10'000}) {
        const double t = cpu_median_of(timings, "drain_pending/" + std::to_string(n));
        std::cout << "| " << grouped(n) << " | " << micros(t) << " | " << micros(t / n) << " |\n";
    }
    std::cout << '\n';
}

void print_partial_index(const std::map<std::string, Timing>& timings) {
    if (timings.find("partial_index/create_if_not_exists") == timings.end()) return;
    std::cout << "### Experiment: the same spools with two partial indexes (CPU time)\n\n"
              << "| operation | no index, 0 delivered | indexed, 0 delivered | "
                 "no index, 100 000 delivered | indexed, 100 000 delivered |\n"
              << "|---|---:|---:|---:|---:|\n";
    for (const std::string op :
         {"pending_count", "peek_all", "drain_non_deferred", "drain_one", "spool_message"}) {
        std::cout << "| `" << op << "`";
        for (const char* rows : {"0", "100000"}) {
            std::cout << " | "
                      << micros(cpu_median_of(timings, "scaling/" + op + "/delivered:" + rows))
                      << " | "
                      << micros(
                             cpu_median_of(timings, "partial_index/" + op + "/delivered:" + rows));
        }
        std::cout << " |\n";
    }
    std::cout << "\nTwo `CREATE INDEX IF NOT EXISTS` statements on an open connection whose "
                 "indexes exist: "
              << micros(cpu_median_of(timings, "partial_index/create_if_not_exists")) << ".\n\n";
}

void print_hyperfine(const std::vector<std::string>& paths, const std::string& reference) {
    if (paths.empty()) return;
    std::map<std::string, std::vector<double>> runs;  // milliseconds
    std::vector<std::string> order;
    for (const auto& path : paths) {
        const json document = read_json(path);
        for (const auto& result : document.at("results")) {
            const std::string name = result.at("command");
            if (runs.find(name) == runs.end()) order.push_back(name);
            for (const auto& t : result.at("times")) runs[name].push_back(t.get<double>() * 1000);
        }
    }
    const double reference_median = runs.count(reference) ? median(runs[reference]) : NAN;
    std::cout << "### Whole processes (hyperfine, " << paths.size()
              << " alternating rounds pooled)\n\n"
              << "| command | runs | mean ± sd | median | min | median / `" << reference
              << "` |\n|---|---:|---:|---:|---:|---:|\n";
    for (const auto& name : order) {
        const auto& times = runs[name];
        std::cout << "| `" << name << "` | " << times.size() << " | " << fixed(mean(times), 2)
                  << " ± " << fixed(stddev(times), 2) << " ms | " << fixed(median(times), 2)
                  << " ms | " << fixed(minimum(times), 2) << " ms | "
                  << fixed(median(times) / reference_median, 2) << " |\n";
    }
    std::cout << '\n';
}

void print_contention(const std::string& path) {
    const json document = read_json(path);
    std::cout << "### Concurrent senders into one spool (" << document.at("cores").get<int>()
              << " cores)\n\n"
              << "| senders | messages each | stored | messages/s | p50 enqueue | p99 enqueue | "
                 "slowest | busy timeouts | other failures | 4 KiB fdatasync before |\n"
              << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& r : document.at("rounds")) {
        std::cout << "| " << r.at("senders").get<int>() << " | "
                  << r.at("messages_per_sender").get<int>() << " | "
                  << r.at("stored").get<long long>() << " | "
                  << fixed(r.at("messages_per_second").get<double>(), 0) << " | "
                  << fixed(r.at("p50_ms").get<double>(), 2) << " ms | "
                  << fixed(r.at("p99_ms").get<double>(), 2) << " ms | "
                  << fixed(r.at("max_ms").get<double>(), 1) << " ms | "
                  << r.at("busy").get<long long>() << " | "
                  << r.at("other_failures").get<long long>() << " | "
                  << fixed(r.at("sync_probe_ms").get<double>(), 2) << " ms |\n";
    }
    std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, Timing> timings;
    std::map<std::string, double> instructions;
    std::vector<std::string> hyperfine;
    std::optional<std::string> contention;
    std::string reference = "sqlite3 INSERT";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--spool") {
            load_spool(value, timings);
        } else if (flag == "--instructions") {
            std::ifstream in(value);
            std::string op;
            std::string side;
            double count = 0;
            while (in >> op >> side >> count) instructions[op + " " + side] = count;
        } else if (flag == "--contention") {
            contention = value;
        } else if (flag == "--hyperfine") {
            hyperfine.push_back(value);
        } else if (flag == "--reference") {
            reference = value;
        } else {
            std::cerr << "vesk_bench_report: unknown option " << flag << '\n';
            return 1;
        }
    }
    for (const auto& [name, timing] : timings) {
        if (!timing.error.empty()) {
            std::cerr << "vesk_bench_report: " << name << " failed: " << timing.error << '\n';
            return 1;
        }
    }
    print_ratios(timings, instructions);
    print_scaling(timings);
    print_partial_index(timings);
    print_hyperfine(hyperfine, reference);
    if (contention) print_contention(*contention);
    return 0;
}
