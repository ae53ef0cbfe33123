// Spool operations timed with Google Benchmark, in wall-clock time (a write
// operation mostly waits for fdatasync, which CPU time would not show); the
// CPU time is reported beside it.
//
//   op/<operation>/library|baseline     each operation through the library and
//                                       through the bare SQLite C API, on a
//                                       spool holding 10 pending rows
//   op/disk/write_4k_fdatasync          what one sync costs on the file system
//                                       of the spools, run among the op/ ones
//   growth/<operation>/delivered:<n>/indexed|unindexed
//                                       n delivered rows kept in the table
//                                       ahead of 10 pending ones, with the
//                                       spool's indexes, and with decoys in
//                                       their place that no statement can use
//                                       (the spool as it read before them)
//   drain_pending/<n>                   drain_all of n pending rows
//   index_check/<way>                   what an open pays to learn that the
//                                       indexes exist: the probe it runs, a
//                                       query of sqlite_master, or the two
//                                       CREATE INDEX IF NOT EXISTS statements
//
// All spools live in one throwaway home (RUQ_HOME is set to it). Each
// benchmark has a spool of its own, built on its first call and kept for its
// repetitions; rows are set pending again between calls, outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "operations.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/sqlite.hpp"
#include "spool/store.hpp"

namespace vesk::bench {
namespace {

// The ways an open can make sure the indexes exist once they do: compiling
// (never running) a CREATE INDEX without IF NOT EXISTS for each, which SQLite
// refuses while the name is taken (what open_spool does, same texts); a query
// of sqlite_master; or running the two CREATE INDEX IF NOT EXISTS statements.
constexpr std::string_view PROBE_SQL[] = {"CREATE INDEX messages_pending ON messages (id)",
                                          "CREATE INDEX messages_expiry ON messages (id)"};
constexpr std::string_view COUNT_INDEXES_SQL =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
    "name IN ('messages_pending', 'messages_expiry')";
constexpr std::string_view PENDING_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages "
    "(id, deferred, ttl_seconds, created_at, delivered) WHERE delivered = 0";
constexpr std::string_view EXPIRY_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS messages_expiry ON messages (created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0";
constexpr std::string_view PEEK_SQL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";

const BenchHome& home() {
    static const BenchHome shared;
    return shared;
}

// A perch id of its own for each registered benchmark.
std::string next_perch() {
    static int count = 0;
    std::string perch = "b";
    perch.append(std::to_string(count++));
    return perch;
}

// The spool of `perch`, made by `make` on first use and kept for the run.
template <typename Make>
const Target& spool_of(const std::string& perch, Make make) {
    static std::map<std::string, Target> spools;
    auto found = spools.find(perch);
    if (found == spools.end()) found = spools.emplace(perch, make()).first;
    return found->second;
}

// Runs `call` in the timing loop, setting rows pending again before each call
// when `consumes`; a call that fails or returns the wrong result ends the
// benchmark with an error, which the report refuses.
template <typename Call, typename Restore>
void timing_loop(benchmark::State& state, bool consumes, Call call, Restore restore_rows) {
    restore_rows();
    if (!call()) {  // a warm-up call that also checks the result
        state.SkipWithError("the operation failed or returned the wrong result");
        return;
    }
    for (auto _ : state) {
        if (consumes) {
            state.PauseTiming();
            restore_rows();
            state.ResumeTiming();
        }
        if (!call()) {
            state.SkipWithError("the operation failed or returned the wrong result");
            break;
        }
    }
}

void measure_operation(benchmark::State& state, const Operation& op, bool library,
                       const std::string& perch) {
    const Target& target = spool_of(perch, [&] { return make_target(home(), perch); });
    const Run run = library ? op.library : op.baseline;
    timing_loop(
        state, op.consumes, [&] { return run(target); }, [&] { restore(home(), op, target); });
}

// A library call on a spool of `delivered` delivered rows and `pending`
// pending ones; `consumes` sets the pending rows pending again before each call.
struct Scenario {
    std::int64_t delivered = 0;
    std::int64_t pending = PENDING_ROWS;
    bool indexed = true;
    bool consumes = false;
    std::function<bool(const Target&)> call;
};

void measure_scenario(benchmark::State& state, const Scenario& scenario, const std::string& perch) {
    const Target& target = spool_of(perch, [&] {
        Target made;
        made.perch = perch;
        made.base = home().base();
        const std::int64_t first = reset_spool(home(), perch, scenario.delivered, scenario.pending);
        for (std::int64_t id = first; id < first + scenario.pending; ++id) {
            made.pending_ids.push_back(id);
        }
        if (!scenario.indexed) unindex_spool(home(), perch);
        if (scenario.indexed != plan_mentions(home(), perch, PEEK_SQL, "messages_pending")) {
            abort_bench("the spool's indexes are not as the benchmark needs them", perch);
        }
        return made;
    });
    timing_loop(
        state, scenario.consumes, [&] { return scenario.call(target); },
        [&] {
            if (scenario.consumes && !target.pending_ids.empty()) {
                make_pending(home(), perch, target.pending_ids.front(), target.pending_ids.back());
            }
        });
    state.counters["rows"] = static_cast<double>(row_count(home(), perch));
    if (const auto file = platform::metadata(home().database(perch))) {
        state.counters["file_kib"] = static_cast<double>(file->size) / 1024;
    }
}

bool counts_pending(const Target& t) {
    const auto counted = pending_count(t.perch, t.base);
    return counted && *counted == static_cast<std::int64_t>(t.pending_ids.size());
}
bool counts_non_deferred(const Target& t) {
    const auto counted = pending_count_non_deferred(t.perch, t.base);
    return counted && *counted == static_cast<std::int64_t>(t.pending_ids.size());
}
bool peeks_pending(const Target& t) {
    const auto listed = peek_all(t.perch, t.base);
    return listed && listed->size() == t.pending_ids.size();
}
bool drains_non_deferred(const Target& t) {
    const auto texts = drain_non_deferred(t.perch, t.base);
    return texts && texts->size() == t.pending_ids.size();
}
bool drains_all(const Target& t) {
    const auto texts = drain_all(t.perch, t.base);
    return texts && texts->size() == t.pending_ids.size();
}
bool drains_one(const Target& t) {
    const auto text = drain_one(t.perch, t.base);
    return text && text->has_value();
}
bool marks(const Target& t) {
    return mark_delivered(t.perch, t.pending_ids, t.base).has_value();
}
bool enqueues(const Target& t) {
    return spool_message(t.perch, SENDER, message_body(), t.base).has_value();
}

struct NamedCall {
    std::string_view name;
    bool consumes;
    bool (*call)(const Target&);
};

// Every operation of the spool: the reads, whose cost the delivered history
// drove, and the writes, which must not grow either.
constexpr NamedCall GROWTH_CALLS[] = {
    {"pending_count", false, counts_pending},
    {"pending_count_non_deferred", false, counts_non_deferred},
    {"peek_all", false, peeks_pending},
    {"drain_all", true, drains_all},
    {"drain_non_deferred", true, drains_non_deferred},
    {"drain_one", true, drains_one},
    {"mark_delivered", true, marks},
    {"spool_message", false, enqueues},
};

void add(const std::string& name, const Scenario& scenario) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [scenario, perch = next_perch()](benchmark::State& state) {
                                     measure_scenario(state, scenario, perch);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

enum class IndexCheck { Probe, SchemaQuery, CreateIfNotExists };

// What making sure of the indexes costs an open once they exist, on an open,
// configured connection, done one of the three ways.
void measure_index_check(benchmark::State& state, IndexCheck way, const std::string& perch) {
    reset_spool(home(), perch, 0, PENDING_ROWS);
    auto db = open_spool(perch, home().base());
    if (!db) {
        state.SkipWithError("cannot open the spool");
        return;
    }
    const auto once = [&]() -> bool {
        switch (way) {
            case IndexCheck::Probe:
                // Both must be refused: the names are taken.
                return !sqlite::prepare(db->get(), PROBE_SQL[0]) &&
                       !sqlite::prepare(db->get(), PROBE_SQL[1]);
            case IndexCheck::SchemaQuery: {
                auto query = sqlite::prepare(db->get(), COUNT_INDEXES_SQL);
                return query && sqlite::step(*query).value_or(false) &&
                       sqlite3_column_int64(query->get(), 0) == 2;
            }
            case IndexCheck::CreateIfNotExists:
                return sqlite::execute(db->get(), PENDING_INDEX_SQL) &&
                       sqlite::execute(db->get(), EXPIRY_INDEX_SQL);
        }
        return false;
    };
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError("the check did not find both indexes");
            break;
        }
    }
}

// A 4 KiB write at the start of a file and fdatasync: a write operation of
// the spool waits for several of these, so their cost moves with the disk.
void measure_sync(benchmark::State& state) {
    const auto path = home().base() / "sync-probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot create the probe file");
        return;
    }
    const std::string page(4096, 'x');
    for (auto _ : state) {
        if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
            ::fdatasync(fd) != 0) {
            state.SkipWithError("write or fdatasync failed");
            break;
        }
    }
    ::close(fd);
}

void register_all() {
    benchmark::RegisterBenchmark("op/disk/write_4k_fdatasync", measure_sync)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    for (const Operation& op : operations()) {
        for (const bool library : {true, false}) {
            const std::string name =
                "op/" + std::string(op.name) + (library ? "/library" : "/baseline");
            benchmark::RegisterBenchmark(name.c_str(), measure_operation, op, library, next_perch())
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (const NamedCall& named : GROWTH_CALLS) {
        for (const std::int64_t delivered : {0, 10'000, 100'000}) {
            for (const bool indexed : {true, false}) {
                add("growth/" + std::string(named.name) + "/delivered:" +
                        std::to_string(delivered) + (indexed ? "/indexed" : "/unindexed"),
                    Scenario{delivered, PENDING_ROWS, indexed, named.consumes, named.call});
            }
        }
    }
    for (const std::int64_t pending : {1, 100, 10'000}) {
        add("drain_pending/" + std::to_string(pending),
            Scenario{0, pending, true, true, drains_all});
    }
    const std::pair<const char*, IndexCheck> checks[] = {
        {"index_check/probe", IndexCheck::Probe},
        {"index_check/schema_query", IndexCheck::SchemaQuery},
        {"index_check/create_if_not_exists", IndexCheck::CreateIfNotExists},
    };
    for (const auto& [name, way] : checks) {
        benchmark::RegisterBenchmark(name, measure_index_check, way, next_perch())
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vesk::bench::register_all();
    benchmark::AddCustomContext("sqlite_version", sqlite3_libversion());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
