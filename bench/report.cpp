// Turns the raw outputs of one benchmark run into the markdown tables of
// docs/performance-results.md, printed on standard output:
//
//   vesk_bench_report --spool ops.json --spool growth.json --instructions calls.tsv
//       --current-spool now.1.json --reference-spool ref.1.json ...
//       --reference-instructions ref-calls.tsv
//       --contention run1.json --contention run2.json ...
//       --hyperfine round1.json --hyperfine round2.json ...
//       --reference "sqlite3 INSERT" --ratio "vesk --version / sqlite3 :memory: .quit"
//
// --spool: Google Benchmark JSON (with repetitions); --current-spool and
// --reference-spool: the op/ benchmarks of this build and of the reference
// build, run in alternating rounds; --instructions and
// --reference-instructions: lines of "<operation> <library|baseline>
// <instructions per call>"; --contention: outputs of vesk_bench_contention,
// one per run; --hyperfine: hyperfine --export-json files, whose runs are
// pooled by command name; --ratio: one more ratio of two commands' medians.
// Every input is optional; a table whose input is missing is left out.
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
    // One entry per repetition, in the same order as cpu_micros. load_spool appends to both
    // together, so the two have equal length.
    std::vector<double> micros;
    std::vector<double> cpu_micros;
    // Holds the last value read for each counter. Unlike the times, counters are not pooled over
    // repetitions.
    std::map<std::string, double> counters;
    // Empty unless a repetition reported an error. main prints no tables at all when it finds text
    // here.
    std::string error;
};

// Takes its argument by value because it sorts it, so the caller's order survives. An even count
// averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5. An empty sample
// gives NAN, which fixed and micros turn into a dash.
double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The empty check comes first because min_element would return end(), which must not be
// dereferenced.
double minimum(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::min_element(values.begin(), values.end());
}

double mean(const std::vector<double>& values) {
    if (values.empty()) return NAN;
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Sample deviation, dividing by n - 1, hence NAN for fewer than two values. For {1, 2, 3} the mean
// is 2, the squares sum to 2, and the result is sqrt(2 / 2) = 1.
double stddev(const std::vector<double>& values) {
    if (values.size() < 2) return NAN;
    const double m = mean(values);
    double sum = 0;
    for (const double v : values) sum += (v - m) * (v - m);
    return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

// NaN becomes a dash here. Missing inputs are NAN and any ratio built on them is NaN too, so the
// tables can divide without first checking that both sides exist.
std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "–";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Microseconds with a precision that suits their size.
std::string micros(double value) {
    // Handled before the comparisons, since NaN fails each of them and would reach the last line
    // with a unit after the dash. Otherwise 12345 gives "12.3 ms", 250 gives "250 µs" and 4.26
    // gives "4.3 µs".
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
        // Digits from here to the end, this one included. A space goes in wherever that is a
        // multiple of three: 1234567 gets one before the 2 (six left) and one before the 5 (three
        // left), giving "1 234 567".
        const std::size_t left = digits.size() - i;
        // No space at the very start, nor straight after a minus sign: -100 stays "-100" although
        // three digits are left after the sign.
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') text.push_back(' ');
        text.push_back(digits[i]);
    }
    return text;
}

// Converts by the time_unit text of the benchmark JSON: 2 with "ms" becomes 2000. A unit not
// listed here, such as "us", is taken as microseconds already.
double to_micros(double value, const std::string& unit) {
    if (unit == "ns") return value / 1000;
    if (unit == "ms") return value * 1000;
    if (unit == "s") return value * 1e6;
    return value;
}

// Ends the process with status 1 when the file cannot be opened or parsed, so callers receive a
// parsed document or do not continue.
json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "vesk_bench_report: cannot read " << path << '\n';
        std::exit(1);
    }
    try {
        return json::parse(in);
    } catch (const json::exception& error) {
        std::cerr << "vesk_bench_report: " << path << " is not JSON: " << error.what() << '\n';
        std::exit(1);
    }
}

// Adds one Google Benchmark file to `timings` without clearing it. Giving the same option several
// times therefore pools the repetitions of equally named benchmarks, which is how the alternating
// rounds become one sample.
void load_spool(const std::string& path, std::map<std::string, Timing>& timings) {
    const json document = read_json(path);
    for (const auto& entry : document.at("benchmarks")) {
        // With repetitions, Google Benchmark also writes aggregate entries such as mean and
        // median. Counted as repetitions they would distort the medians. An entry without a
        // run_type is taken as a measurement.
        if (entry.value("run_type", "iteration") != "iteration") continue;
        // Benchmarks timed in wall-clock time carry the suffix "/real_time".
        std::string name = entry.value("run_name", entry.at("name").get<std::string>());
        // The print functions look benchmarks up by names without the suffix, so
        // "op/peek_all/library/real_time" has to be stored as "op/peek_all/library".
        if (const auto suffix = name.rfind("/real_time"); suffix != std::string::npos) {
            name.erase(suffix);
        }
        // Creates the entry before the error check, so a benchmark whose repetitions all failed
        // still appears in the map and main can find its message.
        Timing& timing = timings[name];
        // A failed repetition contributes no times. Its message is kept, and the last one wins
        // when several fail.
        if (entry.value("error_occurred", false)) {
            timing.error = entry.value("error_message", "error");
            continue;
        }
        const std::string unit = entry.value("time_unit", "ns");
        timing.micros.push_back(to_micros(entry.at("real_time").get<double>(), unit));
        timing.cpu_micros.push_back(to_micros(entry.at("cpu_time").get<double>(), unit));
        for (const char* counter : {"rows", "file_kib"}) {
            // Plain assignment: a later repetition or file replaces the value.
            if (entry.contains(counter)) timing.counters[counter] = entry.at(counter).get<double>();
        }
    }
}

// Median CPU time of a benchmark, NAN when it did not run.
double cpu_median_of(const std::map<std::string, Timing>& timings, const std::string& name) {
    const auto found = timings.find(name);
    return found == timings.end() ? NAN : median(found->second.cpu_micros);
}

// Sets the row order of both tables that use it. Each name must equal the middle part of
// "op/<name>/library" and the first column of the instruction files, or its cells find no data.
const char* const OPERATIONS[] = {"spool_message", "pending_count", "peek_all",
                                  "drain_all",     "drain_one",     "mark_delivered"};

// Joins two sources per row: times from the benchmark JSON, found by "op/<name>/<side>", and
// instruction counts, found by "<name> <side>". Every ratio is library over baseline, so 12 µs
// against 10 µs prints 1.200, and values above 1 are the library's extra cost.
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
        // A row needs both sides, since its ratios compare them. Instruction counts are optional
        // and become dashes.
        if (lib == timings.end() || base == timings.end()) continue;
        // The note under the table gives the largest repetition count seen among the library sides
        // of the printed rows.
        repetitions = std::max(repetitions, lib->second.micros.size());
        const double lib_median = median(lib->second.micros);
        const double base_median = median(base->second.micros);
        // Uses the key read_instructions builds in main: operation, one space, side. A missing
        // count is NAN rather than 0, which would read as a measurement.
        const auto count = [&](const std::string& side) {
            const auto found = instructions.find(op + " " + side);
            return found == instructions.end() ? NAN : found->second;
        };
        const double lib_count = count("library");
        const double base_count = count("baseline");
        // Counts are tested for NaN before llround, whose result for NaN is unspecified. Times and
        // ratios need no such test because micros and fixed handle NaN themselves.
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
    // The disk probe puts the sync-bound times into proportion. It is reported only when it ran
    // and has at least one time, which also makes the iterators dereferenced below valid.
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

// Median wall-clock time of a benchmark, NAN when it did not run.
double wall_median_of(const std::map<std::string, Timing>& timings, const std::string& name) {
    const auto found = timings.find(name);
    return found == timings.end() ? NAN : median(found->second.micros);
}

// Row order of the growth table, and the middle part of the benchmark names its lambda builds.
const char* const GROWTH_OPERATIONS[] = {"pending_count",      "pending_count_non_deferred",
                                         "peek_all",           "drain_all",
                                         "drain_non_deferred", "drain_one",
                                         "mark_delivered",     "spool_message"};

// Prints three parts from the same timings: the growth table, the cost of draining n pending
// messages, and the cost of checking the indexes on open. The first test decides for all three.
void print_growth(const std::map<std::string, Timing>& timings) {
    // Rebuilds the registered benchmark name from its parts: ("peek_all", "10000", true) gives
    // "growth/peek_all/delivered:10000/indexed".
    const auto name = [](const std::string& op, const char* rows, bool indexed) {
        return "growth/" + op + "/delivered:" + rows + (indexed ? "/indexed" : "/unindexed");
    };
    // One benchmark stands for the whole growth run. Without its indexed, zero-delivered case the
    // function returns before printing anything, including the draining and index sections.
    if (timings.find(name("pending_count", "0", true)) == timings.end()) return;
    std::size_t repetitions = 0;
    std::cout << "### Growth with delivered rows, before and after the indexes (10 pending; "
                 "CPU time)\n\n"
              << "| operation | before: 0 delivered | 10 000 | 100 000 | after: 0 delivered | "
                 "10 000 | 100 000 | after, 100 000 / 0 (CPU) | after, 100 000 / 0 (wall) |\n"
              << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const std::string op : GROWTH_OPERATIONS) {
        std::cout << "| `" << op << "`";
        // The unindexed spools come first because the heading puts the three "before" columns
        // ahead of the three "after" ones. Swapping the loops' values without the heading would
        // mislabel the figures.
        for (const bool indexed : {false, true}) {
            for (const char* rows : {"0", "10000", "100000"}) {
                std::cout << " | " << micros(cpu_median_of(timings, name(op, rows, indexed)));
                const auto found = timings.find(name(op, rows, indexed));
                if (found != timings.end()) {
                    repetitions = std::max(repetitions, found->second.cpu_micros.size());
                }
            }
        }
        // Growth factor with the indexes in place: 30 µs at 100 000 delivered rows against 10 µs
        // at none prints 3.000, while a value near 1 means delivered rows hardly matter. CPU and
        // wall clock are given separately because syncs count only towards the latter.
        std::cout << " | "
                  << fixed(cpu_median_of(timings, name(op, "100000", true)) /
                               cpu_median_of(timings, name(op, "0", true)),
                           3)
                  << " | "
                  << fixed(wall_median_of(timings, name(op, "100000", true)) /
                               wall_median_of(timings, name(op, "0", true)),
                           3)
                  << " |\n";
    }
    std::cout << "\nMedians of " << repetitions
              << " randomly interleaved repetitions. Before: the same library on spools whose "
                 "two indexes are replaced by decoys of the same names that no statement can "
                 "use (so every statement reads the table as it did before the indexes). "
                 "After: the spool's own indexes. CPU time (user and system) is what the "
                 "statements cost; the wall-clock ratio of the writing operations carries "
                 "their syncs and the disk's noise.";
    const auto big = timings.find(name("pending_count", "100000", true));
    // The counter is optional, so at() below is reached only once it is known to exist. It is in
    // KiB, and dividing by 1024 gives MiB.
    if (big != timings.end() && big->second.counters.count("file_kib") > 0) {
        std::cout << " The spool file with 100 010 rows is "
                  << fixed(big->second.counters.at("file_kib") / 1024, 1) << " MiB.";
    }
    std::cout << "\n\n";

    std::cout << "### Draining n pending messages (`drain_all`, no delivered rows; CPU time)\n\n"
              << "| pending | time | per message |\n|---:|---:|---:|\n";
    // These sizes must match the registered drain_pending/<n> benchmarks. The last column divides
    // the median by n, so 5000 µs for 10 000 messages shows as 0.5 µs each. A size that did not
    // run shows dashes.
    for (const int n : {1, 100, 10'000}) {
        const double t = cpu_median_of(timings, "drain_pending/" + std::to_string(n));
        std::cout << "| " << grouped(n) << " | " << micros(t) << " | " << micros(t / n) << " |\n";
    }
    std::cout << '\n';
    const double probe = cpu_median_of(timings, "index_check/probe");
    const double query = cpu_median_of(timings, "index_check/schema_query");
    const double create = cpu_median_of(timings, "index_check/create_if_not_exists");
    // The probe decides whether the paragraph appears. The other two figures may still be missing
    // and then print as dashes.
    if (!std::isnan(probe)) {
        std::cout << "What an open pays to learn that both indexes exist, on an open "
                     "connection (CPU time): compiling without running a `CREATE INDEX` for "
                     "each name, which SQLite refuses while the name is taken (what "
                     "`open_spool` does) "
                  << micros(probe) << "; a query of `sqlite_master` " << micros(query)
                  << "; the two `CREATE INDEX IF NOT EXISTS` statements " << micros(create)
                  << ".\n\n";
    }
}

// The library now against the reference build (the library before this
// change), each operation on an empty spool with 10 pending rows.
void print_against_reference(const std::map<std::string, Timing>& now,
                             const std::map<std::string, Timing>& reference,
                             const std::map<std::string, double>& instructions,
                             const std::map<std::string, double>& reference_instructions) {
    // Either kind of reference data is enough for the table. The columns fed by the other kind
    // then hold dashes.
    if (reference.empty() && reference_instructions.empty()) return;
    std::cout << "### On an empty spool: the library now against the reference build\n\n"
              << "| operation | reference | now | wall-clock ratio | CPU-time ratio | reference "
                 "instr./call | now instr./call | instruction ratio |\n"
              << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    std::size_t repetitions = 0;
    for (const std::string op : OPERATIONS) {
        const std::string bench = "op/" + op + "/library";
        // Takes the map as a parameter so that one lookup serves both builds. Only the library
        // side is read, since the baseline plays no part in this comparison.
        const auto count = [&](const std::map<std::string, double>& counts) {
            const auto found = counts.find(op + " library");
            return found == counts.end() ? NAN : found->second;
        };
        const auto found = now.find(bench);
        // Counts the rounds of the current build only; the reference side is not consulted.
        if (found != now.end()) repetitions = std::max(repetitions, found->second.micros.size());
        const double ref_count = count(reference_instructions);
        const double now_count = count(instructions);
        // Ratios are now over reference, so below 1 means the current build is cheaper: 8 µs
        // against 10 µs prints 0.800. Operations without data keep their row, filled with dashes,
        // unlike in print_ratios.
        std::cout << "| `" << op << "` | " << micros(wall_median_of(reference, bench)) << " | "
                  << micros(wall_median_of(now, bench)) << " | "
                  << fixed(wall_median_of(now, bench) / wall_median_of(reference, bench), 3)
                  << " | " << fixed(cpu_median_of(now, bench) / cpu_median_of(reference, bench), 3)
                  << " | " << (std::isnan(ref_count) ? "–" : grouped(std::llround(ref_count)))
                  << " | " << (std::isnan(now_count) ? "–" : grouped(std::llround(now_count)))
                  << " | " << fixed(now_count / ref_count, 3) << " |\n";
    }
    std::cout << "\nTimes are wall-clock medians of " << repetitions
              << " rounds that alternate the two builds' benchmark programs; instructions are "
                 "user-space instructions per call counted by Callgrind in each build.\n\n";
}

// Pools the runs of all files by command text before computing anything, so each statistic covers
// the joint sample and is not an average of per-file medians. `reference` and the names in `pairs`
// must match hyperfine's command names exactly.
void print_hyperfine(const std::vector<std::string>& paths, const std::string& reference,
                     const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (paths.empty()) return;
    std::map<std::string, std::vector<double>> runs;  // milliseconds
    // Keeps commands in the order they first appear in the files, because iterating the map would
    // sort them by name.
    std::vector<std::string> order;
    for (const auto& path : paths) {
        const json document = read_json(path);
        for (const auto& result : document.at("results")) {
            const std::string name = result.at("command");
            // Must run before the next line, whose operator[] creates the entry and would make
            // every name look already known.
            if (runs.find(name) == runs.end()) order.push_back(name);
            // hyperfine exports seconds, so 0.0042 becomes 4.2 ms.
            for (const auto& t : result.at("times")) runs[name].push_back(t.get<double>() * 1000);
        }
    }
    // An unknown reference command gives NAN, and the last column then shows dashes while the rest
    // of the table stands.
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
    for (const auto& [command, against] : pairs) {
        // A pair is left out when either command has no runs. The check also keeps the operator[]
        // calls below from adding empty samples.
        if (!runs.count(command) || !runs.count(against)) continue;
        std::cout << "- median of `" << command << "` / median of `" << against
                  << "`: " << fixed(median(runs[command]) / median(runs[against]), 3) << "\n";
    }
    if (!pairs.empty()) std::cout << '\n';
}

// Each "<low>–<high>" range spans the runs; the value before it is their median.
std::string spread(const std::vector<double>& values, int decimals, const std::string& unit) {
    // With {10, 20, 12}, no decimals and no unit the result is "12 (10–20)". The unit follows the
    // median only, and a single value prints as its own range.
    if (values.empty()) return "–";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return fixed(median(values), decimals) + unit + " (" + fixed(*low, decimals) + "–" +
           fixed(*high, decimals) + ")";
}

// Merges the runs by number of senders: each measured figure is shown as median and range, while
// failures are added up.
void print_contention(const std::vector<std::string>& paths) {
    // Everything known about one sender count. The vectors receive one element per matching round,
    // so they grow in step.
    struct Round {
        int messages = 0;
        std::vector<double> stored, rate, p50, p99, slowest, sync;
        long long busy = 0;
        long long other = 0;
    };
    // Keyed by sender count, so the rows come out in ascending order whatever order the files list
    // them in.
    std::map<int, Round> rounds;
    int cores = 0;
    for (const auto& path : paths) {
        const json document = read_json(path);
        // Overwritten by each file, as is the message count below, so the table shows the last
        // file's value. The runs are expected to share one machine and one setup.
        cores = document.at("cores").get<int>();
        for (const auto& r : document.at("rounds")) {
            Round& round = rounds[r.at("senders").get<int>()];
            round.messages = r.at("messages_per_sender").get<int>();
            round.stored.push_back(static_cast<double>(r.at("stored").get<long long>()));
            round.rate.push_back(r.at("messages_per_second").get<double>());
            round.p50.push_back(r.at("p50_ms").get<double>());
            round.p99.push_back(r.at("p99_ms").get<double>());
            round.slowest.push_back(r.at("max_ms").get<double>());
            round.sync.push_back(r.at("sync_probe_ms").get<double>());
            // Summed because a median would hide a failure that occurred in only one run of
            // several.
            round.busy += r.at("busy").get<long long>();
            round.other += r.at("other_failures").get<long long>();
        }
    }
    std::cout << "### Concurrent senders into one spool (" << cores << " cores, " << paths.size()
              << (paths.size() == 1 ? " run" : " runs: median (lowest–highest)") << ")\n\n"
              << "| senders | messages each | stored | messages/s | p50 enqueue | p99 enqueue | "
                 "slowest | busy timeouts | other failures | 4 KiB fdatasync before |\n"
              << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& [senders, r] : rounds) {
        std::cout << "| " << senders << " | " << r.messages << " | " << spread(r.stored, 0, "")
                  << " | " << spread(r.rate, 0, "") << " | " << spread(r.p50, 2, " ms") << " | "
                  << spread(r.p99, 2, " ms") << " | " << spread(r.slowest, 1, " ms") << " | "
                  << r.busy << " | " << r.other << " | " << spread(r.sync, 2, " ms") << " |\n";
    }
    std::cout << "\nBusy timeouts and other failures are totals over the runs.\n\n";
}

}  // namespace

// Reads all inputs first, then rejects failed benchmarks, then prints. The tables therefore have a
// fixed order that does not depend on the order of the options, and an error found while loading
// leaves standard output empty.
int main(int argc, char** argv) {
    std::map<std::string, Timing> timings;
    std::map<std::string, Timing> reference_timings;
    // Kept apart from `timings` so that the comparison with the reference uses only rounds
    // measured under the same alternation.
    std::map<std::string, Timing> current_timings;  // the rounds alternated with the reference
    std::map<std::string, double> instructions;
    std::map<std::string, double> reference_instructions;
    std::vector<std::string> hyperfine;
    std::vector<std::string> contention;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string reference = "sqlite3 INSERT";
    // Reads whitespace-separated triples until one does not parse. "drain_one library 51234" is
    // stored under "drain_one library", the key the tables look up, and a repeated pair replaces
    // the earlier count.
    const auto read_instructions = [](const std::string& path,
                                      std::map<std::string, double>& counts) {
        std::ifstream in(path);
        std::string op;
        std::string side;
        double count = 0;
        while (in >> op >> side >> count) counts[op + " " + side] = count;
    };
    // Flags sit at odd positions with their value right after. The bound keeps argv[i + 1] below
    // argc, where it is a real string and not the terminating null pointer.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--spool") {
            load_spool(value, timings);
        } else if (flag == "--reference-spool") {
            load_spool(value, reference_timings);
        } else if (flag == "--current-spool") {
            load_spool(value, current_timings);
        } else if (flag == "--instructions") {
            read_instructions(value, instructions);
        } else if (flag == "--reference-instructions") {
            read_instructions(value, reference_instructions);
        } else if (flag == "--contention") {
            contention.push_back(value);
        } else if (flag == "--hyperfine") {
            hyperfine.push_back(value);
        } else if (flag == "--reference") {
            reference = value;
        } else if (flag == "--ratio") {  // "<command>/<command>": one more ratio of medians
            // The separator includes its spaces, so slashes inside a command's path do not split
            // it. The first match divides the text, and the 3 below skips all of " / ".
            const auto slash = value.find(" / ");
            if (slash == std::string::npos) {
                std::cerr << "vesk_bench_report: --ratio wants \"<command> / <command>\"\n";
                return 1;
            }
            pairs.emplace_back(value.substr(0, slash), value.substr(slash + 3));
        } else {
            std::cerr << "vesk_bench_report: unknown option " << flag << '\n';
            return 1;
        }
    }
    // Runs before the first table is printed, so one failed benchmark in any of the three sets
    // yields an error and status 1 instead of figures with a gap.
    for (const auto* all : {&timings, &reference_timings, &current_timings}) {
        for (const auto& [name, timing] : *all) {
            if (!timing.error.empty()) {
                std::cerr << "vesk_bench_report: " << name << " failed: " << timing.error << '\n';
                return 1;
            }
        }
    }
    print_ratios(timings, instructions);
    // `instructions` serves twice: as the library and baseline counts above, and here as the
    // current build's side against the reference.
    print_against_reference(current_timings, reference_timings, instructions,
                            reference_instructions);
    print_growth(timings);
    print_hyperfine(hyperfine, reference, pairs);
    // print_contention has no empty check of its own, unlike print_hyperfine, so without this test
    // it would print a heading over no rows.
    if (!contention.empty()) print_contention(contention);
    return 0;
}
