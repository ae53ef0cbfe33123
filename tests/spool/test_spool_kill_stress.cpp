// Crash safety: processes that use a spool or write the handoff state are
// killed with SIGKILL at random moments, many rounds, and what they leave
// behind is checked. A round ends with the files checked directly (SQLite's
// integrity check, the rows themselves, the state file's bytes) and then with
// the library opening and draining the spool as usual.
//
// VESK_STRESS_ROUNDS=N runs N rounds of each test instead of its default;
// VESK_STRESS_SEED=S repeats the random kill moments of an earlier run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live/live_files.hpp"
#include "live/wrapper_state.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"
#include "support/fixtures.hpp"
#include "support/killed_children.hpp"
#include "support/stress_knobs.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// --- rounds and randomness ---------------------------------------------------

template <typename Duration>
Duration uniform(std::mt19937_64& rng, Duration low, Duration high) {
    std::uniform_int_distribution<typename Duration::rep> pick(low.count(), high.count());
    return Duration(pick(rng));
}

// --- child processes and their reports -----------------------------------------

// What a child tells the parent; one record is one write of 16 bytes, which a
// pipe delivers whole. `child` is the sender of an acknowledged or a drained
// message.
enum class Kind : std::int32_t { Acked, Drained, Started, Done, Failed };

struct Report {
    Kind kind = Kind::Failed;
    std::int32_t child = 0;
    std::int64_t value = 0;
};
static_assert(sizeof(Report) == 16);

void send(int fd, Report report) {
    testing::write_report(fd, &report, sizeof report);
}

using testing::exit_child;
using testing::killed_by_sigkill;
using testing::ReportPipe;
using testing::run_traced;
using testing::Traced;
using testing::tracing_unavailable;

// Runs `body` in a child process that reports on the pipe; the child never
// returns into the test.
long spawn(ReportPipe& pipe, const std::function<void(int)>& body) {
    return testing::spawn_reporter(pipe, body);
}

// Collects reports from the read end. Waits at most `timeout` for data.
// Returns false once every writer has closed its end.
bool collect(int fd, std::vector<Report>& reports, std::string& partial, milliseconds timeout) {
    if (!testing::read_reports(fd, partial, timeout)) return false;
    std::size_t used = 0;
    for (; partial.size() - used >= sizeof(Report); used += sizeof(Report)) {
        Report report;
        std::memcpy(&report, partial.data() + used, sizeof report);
        reports.push_back(report);
    }
    partial.erase(0, used);
    return true;
}

struct Child {
    long pid = -1;
    Clock::time_point kill_at;
    bool killed = false;
};

// Kills each child at its moment while collecting reports, then reads until
// every writer is gone and reaps the children. Returns their wait statuses.
std::vector<int> kill_and_reap(std::vector<Child>& children, ReportPipe& pipe,
                               std::vector<Report>& reports) {
    pipe.close_write();
    std::string partial;
    bool open = true;
    for (;;) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (Child& child : children) {
            if (child.killed) continue;
            if (child.kill_at <= now) {
                testing::kill_child(child.pid);
                child.killed = true;
            } else if (!next || child.kill_at < *next) {
                next = child.kill_at;
            }
        }
        if (!next) break;
        const auto wait = std::chrono::ceil<milliseconds>(*next - now);
        if (open) {
            open = collect(pipe.read_end(), reports, partial, wait);
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
    // Every child is dead or dying; the pipe reaches its end once all are gone.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (open && Clock::now() < deadline) {
        open = collect(pipe.read_end(), reports, partial, milliseconds(100));
    }
    std::vector<int> statuses;
    for (const Child& child : children) statuses.push_back(testing::reap_child(child.pid));
    return statuses;
}

// --- kills placed at one system call -------------------------------------------

// After `prepare`, kills `body` at each of its writing calls in turn, first to
// last, and calls `check` after each kill with the call's number and the
// number of writing calls of a full run; a full run comes first, checked with
// 0. Returns the number of writing calls of a full run.
int kill_at_every_write(const std::function<void()>& prepare, const std::function<void()>& body,
                        const std::function<void(int kill_at, int calls, bool finished)>& check) {
    prepare();
    const Traced full = run_traced(body, 0);
    EXPECT_EQ(full.error, "");
    if (!full.finished) return 0;
    check(0, full.calls, true);
    for (int kill_at = 1; kill_at <= full.calls; ++kill_at) {
        SCOPED_TRACE("killed at writing call " + std::to_string(kill_at) + " of " +
                     std::to_string(full.calls));
        prepare();
        const Traced traced = run_traced(body, kill_at);
        EXPECT_EQ(traced.error, "");
        check(kill_at, full.calls, traced.finished);
        if (::testing::Test::HasFailure()) break;
    }
    return full.calls;
}

// --- direct inspection of a spool ----------------------------------------------

struct Row {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t delivered = -1;
    std::int64_t deferred = -1;
};

struct Inspection {
    std::string integrity;
    std::vector<Row> rows;
    std::string error;  // the first query that failed, with SQLite's message
};

std::string column_string(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr
               ? std::string()
               : std::string(text,
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Runs "PRAGMA integrity_check" and reads every row of the spool at `db_path`
// through a connection of its own, as any later process would find them.
Inspection inspect(const std::filesystem::path& db_path) {
    Inspection result;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        result.error = std::string("open: ") + sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return result;
    }
    sqlite3_busy_timeout(db, 5000);
    const auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            result.error = std::string(sql) + ": " + sqlite3_errmsg(db);
            return;
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
        if (rc != SQLITE_DONE) result.error = std::string(sql) + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    };
    query("PRAGMA integrity_check", [&](sqlite3_stmt* statement) {
        if (!result.integrity.empty()) result.integrity.push_back('\n');
        result.integrity += column_string(statement, 0);
    });
    query("SELECT id, from_id, body, delivered, deferred FROM messages ORDER BY id",
          [&](sqlite3_stmt* statement) {
              result.rows.push_back(Row{sqlite3_column_int64(statement, 0),
                                        column_string(statement, 1), column_string(statement, 2),
                                        sqlite3_column_int64(statement, 3),
                                        sqlite3_column_int64(statement, 4)});
          });
    sqlite3_close_v2(db);
    return result;
}

bool is_busy(const SpoolError& error) {
    const auto* failure = std::get_if<SpoolSqliteFailure>(&error.kind);
    return failure != nullptr && failure->code == SQLITE_BUSY;
}

// --- killed senders and a killed drainer -------------------------------------

constexpr int SENDERS = 3;
constexpr int DRAINER = SENDERS;  // child number of the draining process

// "r<round>-s", the start of every body of `round`. Appended piece by piece:
// GCC 12 at -O3 takes `"r" + std::to_string(...)` for an overlapping copy
// (a false -Wrestrict).
std::string round_prefix(int round) {
    std::string prefix = "r";
    prefix.append(std::to_string(round)).append("-s");
    return prefix;
}

std::string message_body(int round, int sender, std::int64_t seq) {
    std::string body = round_prefix(round);
    body.append(std::to_string(sender)).append("-").append(std::to_string(seq));
    return body;
}

// Sender and sequence number of a body of `round`; nothing for any other text.
std::optional<std::pair<int, std::int64_t>> parse_body(int round, std::string_view body) {
    const std::string prefix = round_prefix(round);
    if (!body.starts_with(prefix)) return std::nullopt;
    body.remove_prefix(prefix.size());
    int sender = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), sender);
    if (error != std::errc{} || end == body.data() + body.size() || *end != '-')
        return std::nullopt;
    std::int64_t seq = 0;
    const char* last = body.data() + body.size();
    auto [seq_end, seq_error] = std::from_chars(end + 1, last, seq);
    if (seq_error != std::errc{} || seq_end != last) return std::nullopt;
    return std::pair{sender, seq};
}

[[noreturn]] void run_sender(int fd, int sender, int round, const std::filesystem::path& base) {
    for (std::int64_t seq = 0;; ++seq) {
        for (;;) {
            const auto stored = spool_message("inbox", "s" + std::to_string(sender),
                                              message_body(round, sender, seq), base);
            if (stored) break;
            if (!is_busy(stored.error())) {
                std::cerr << "sender " << sender << ": " << stored.error() << '\n';
                send(fd, {Kind::Failed, sender, seq});
                exit_child(3);
            }
        }
        send(fd, {Kind::Acked, sender, seq});
    }
}

[[noreturn]] void run_drainer(int fd, int round, const std::filesystem::path& base) {
    for (;;) {
        const auto texts = drain_all("inbox", base);
        if (!texts) {
            if (is_busy(texts.error())) continue;
            std::cerr << "drainer: " << texts.error() << '\n';
            send(fd, {Kind::Failed, DRAINER, 0});
            exit_child(3);
        }
        for (const std::string& text : *texts) {
            const auto newline = text.find('\n');
            const auto parsed = newline == std::string::npos
                                    ? std::nullopt
                                    : parse_body(round, std::string_view(text).substr(newline + 1));
            if (!parsed) {
                std::cerr << "drainer: unexpected text " << text << '\n';
                send(fd, {Kind::Failed, DRAINER, 1});
                exit_child(3);
            }
            send(fd, {Kind::Drained, parsed->first, parsed->second});
        }
    }
}

TEST(SpoolKillStress, KilledSendersAndDrainerLoseNoAcknowledgedMessage) {
    if (const auto why = testing::killing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::TempDir home;
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    const auto base = veskery_dir();
    const auto db_path = base / "inbox" / SPOOL_FILE;
    auto rng = testing::seeded_generator("KilledSendersAndDrainerLoseNoAcknowledgedMessage");
    const int rounds = testing::stress_rounds(30);
    // The spool exists before the first kill, however early that comes.
    ASSERT_TRUE(open_spool("inbox", base).has_value());

    std::int64_t acked_total = 0;
    std::int64_t rows_checked = 0;
    std::int64_t drained_by_child = 0;
    std::int64_t drained_after = 0;
    std::int64_t marked_unreported = 0;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ReportPipe pipe;
        ASSERT_TRUE(pipe.ok());
        std::vector<Child> children;
        const auto now = Clock::now();
        for (int child = 0; child <= DRAINER; ++child) {
            const long pid = spawn(pipe, [&](int fd) {
                if (child == DRAINER) run_drainer(fd, round, base);
                run_sender(fd, child, round, base);
            });
            ASSERT_GE(pid, 0) << "fork failed";
            children.push_back({pid, now + uniform(rng, milliseconds(2), milliseconds(100))});
        }
        std::vector<Report> reports;
        const auto statuses = kill_and_reap(children, pipe, reports);
        for (const int status : statuses) {
            ASSERT_TRUE(killed_by_sigkill(status)) << "a child ended on its own, status " << status;
        }

        // Acknowledged and drained messages per (sender, seq).
        std::set<std::pair<int, std::int64_t>> acked;
        std::multiset<std::pair<int, std::int64_t>> drained;
        for (const Report& report : reports) {
            ASSERT_NE(report.kind, Kind::Failed) << "child " << report.child << " failed";
            if (report.kind == Kind::Acked) acked.insert({report.child, report.value});
            if (report.kind == Kind::Drained) drained.insert({report.child, report.value});
        }

        const Inspection found = inspect(db_path);
        ASSERT_EQ(found.error, "");
        ASSERT_EQ(found.integrity, "ok");
        std::map<std::pair<int, std::int64_t>, const Row*> rows;
        std::vector<std::string> pending_bodies;
        for (const Row& row : found.rows) {
            if (row.delivered == 0) pending_bodies.push_back(row.body);
            const auto parsed = parse_body(round, row.body);
            if (!parsed) {
                // Rows of earlier rounds were all drained at their round's end.
                EXPECT_EQ(row.delivered, 1) << "row " << row.id << ": " << row.body;
                continue;
            }
            ++rows_checked;
            EXPECT_EQ(row.from_id, "s" + std::to_string(parsed->first)) << row.body;
            EXPECT_TRUE(rows.emplace(*parsed, &row).second) << "stored twice: " << row.body;
        }
        for (const auto& key : acked) {
            EXPECT_TRUE(rows.contains(key))
                << "acknowledged but not stored: " << message_body(round, key.first, key.second);
        }
        // A sender stores one message after the other, so each one's rows are
        // 0..n without a gap (the last one perhaps stored but not acknowledged).
        for (int sender = 0; sender < SENDERS; ++sender) {
            std::int64_t expected = 0;
            for (const auto& entry : rows) {
                if (entry.first.first != sender) continue;
                EXPECT_EQ(entry.first.second, expected) << "gap in sender " << sender;
                expected = entry.first.second + 1;
            }
        }
        for (const auto& key : drained) {
            EXPECT_EQ(drained.count(key), 1u)
                << "drained twice: " << message_body(round, key.first, key.second);
            const auto row = rows.find(key);
            ASSERT_NE(row, rows.end()) << "drained but not stored";
            EXPECT_EQ(row->second->delivered, 1)
                << "drained but still pending: " << row->second->body;
        }
        for (const auto& entry : rows) {
            if (entry.second->delivered == 1 && !drained.contains(entry.first)) ++marked_unreported;
        }

        // The library opens the spool as usual and hands out exactly the rest.
        const auto texts = drain_all("inbox", base);
        ASSERT_TRUE(texts.has_value()) << texts.error();
        std::vector<std::string> bodies;
        for (const std::string& text : *texts) bodies.push_back(text.substr(text.find('\n') + 1));
        EXPECT_EQ(bodies, pending_bodies);
        EXPECT_EQ(pending_count("inbox", base).value_or(-1), 0);

        acked_total += static_cast<std::int64_t>(acked.size());
        drained_by_child += static_cast<std::int64_t>(drained.size());
        drained_after += static_cast<std::int64_t>(texts->size());
        if (HasFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "killed senders and drainer: " << rounds << " rounds, " << acked_total
              << " acknowledged, " << rows_checked << " rows checked, " << drained_by_child
              << " drained by the killed drainer, " << marked_unreported
              << " marked but not reported (killed after commit), " << drained_after
              << " drained afterwards, " << seconds << " s\n";
    RecordProperty("rounds", rounds);
    RecordProperty("acknowledged", static_cast<int>(acked_total));
    RecordProperty("rows_checked", static_cast<int>(rows_checked));
}

// --- a drain or a mark killed halfway ------------------------------------------

constexpr int FILL = 400;

// Which operation the killed process runs; the rows it changes.
enum class Operation { DrainAll, DrainNonDeferred, MarkDelivered };

std::string operation_name(Operation operation) {
    switch (operation) {
        case Operation::DrainAll:
            return "drain_all";
        case Operation::DrainNonDeferred:
            return "drain_non_deferred";
        case Operation::MarkDelivered:
            return "mark_delivered";
    }
    return "?";
}

void PrintTo(Operation operation, std::ostream* out) {
    *out << operation_name(operation);
}

std::string fill_body(std::int64_t id) {
    return "body-" + std::to_string(id) + std::string(static_cast<std::size_t>(id % 97), 'x');
}

bool fill_deferred(std::int64_t id) {
    return id % 3 == 0;
}

// Ids mark_delivered is asked for: a random half, plus ids no row has.
std::vector<std::int64_t> ids_to_mark(std::mt19937_64& rng) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= FILL; ++id) {
        if (rng() % 2 == 0) ids.push_back(id);
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.push_back(FILL + 1000);
    ids.push_back(-1);
    return ids;
}

// A spool of FILL pending rows (every third deferred), written in one go.
void fill_spool(std::string_view perch, const std::filesystem::path& base) {
    auto db = open_spool(perch, base);
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_EQ(sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db->get(),
                                 "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                 "deferred) VALUES (?1, ?2, 1700000000, 0, ?3)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    for (std::int64_t id = 1; id <= FILL; ++id) {
        const std::string from = id % 5 == 0 ? "" : "peer-" + std::to_string(id % 7);
        const std::string body = fill_body(id);
        sqlite3_bind_text(insert, 1, from.c_str(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, fill_deferred(id) ? 1 : 0);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// Runs the operation; the number of texts it returned (or 0 for a mark).
std::expected<std::size_t, SpoolError> run_operation(Operation operation, std::string_view perch,
                                                     const std::vector<std::int64_t>& ids,
                                                     const std::filesystem::path& base) {
    if (operation == Operation::MarkDelivered) {
        auto marked = mark_delivered(perch, ids, base);
        if (!marked) return std::unexpected(marked.error());
        return std::size_t{0};
    }
    auto texts =
        operation == Operation::DrainAll ? drain_all(perch, base) : drain_non_deferred(perch, base);
    if (!texts) return std::unexpected(texts.error());
    return texts->size();
}

// The ids the operation marks when it completes.
std::set<std::int64_t> ids_changed(Operation operation, const std::vector<std::int64_t>& ids) {
    std::set<std::int64_t> changed;
    for (std::int64_t id = 1; id <= FILL; ++id) {
        if (operation == Operation::DrainAll ||
            (operation == Operation::DrainNonDeferred && !fill_deferred(id))) {
            changed.insert(id);
        }
    }
    if (operation == Operation::MarkDelivered) {
        for (const std::int64_t id : ids) {
            if (id >= 1 && id <= FILL) changed.insert(id);
        }
    }
    return changed;
}

// Checks the spool of `perch` after the operation was killed (or, with
// `finished`, ran to its end): SQLite finds it intact, every row is there
// unchanged but for its delivered flag, and either no row is marked or
// exactly those the operation covers. Then the library drains the rest as
// usual. `marked` receives the rows found marked.
void check_after_kill(std::string_view perch, const std::filesystem::path& base,
                      const std::set<std::int64_t>& changed, bool finished,
                      std::set<std::int64_t>& marked) {
    const Inspection found = inspect(base / perch / SPOOL_FILE);
    ASSERT_EQ(found.error, "");
    ASSERT_EQ(found.integrity, "ok");
    ASSERT_EQ(found.rows.size(), static_cast<std::size_t>(FILL));
    for (std::size_t i = 0; i < found.rows.size(); ++i) {
        const Row& row = found.rows[i];
        const auto id = static_cast<std::int64_t>(i + 1);
        EXPECT_EQ(row.id, id);
        EXPECT_EQ(row.body, fill_body(id));
        EXPECT_EQ(row.deferred, fill_deferred(id) ? 1 : 0);
        EXPECT_TRUE(row.delivered == 0 || row.delivered == 1) << row.delivered;
        if (row.delivered == 1) marked.insert(row.id);
    }
    EXPECT_TRUE(marked.empty() || marked == changed)
        << marked.size() << " of " << changed.size() << " rows marked";
    if (finished) {
        EXPECT_EQ(marked, changed) << "completed but not all marked";
    }

    const auto rest = drain_all(perch, base);
    ASSERT_TRUE(rest.has_value()) << rest.error();
    EXPECT_EQ(rest->size(), static_cast<std::size_t>(FILL) - marked.size());
    EXPECT_EQ(pending_count(perch, base).value_or(-1), 0);
}

class KilledMarkStress : public ::testing::TestWithParam<Operation> {};

TEST_P(KilledMarkStress, KilledAtRandomMomentsMarksAllOrNothing) {
    if (const auto why = testing::killing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Operation operation = GetParam();
    testing::TempDir home;
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    const auto base = home.path() / "spools";
    auto rng = testing::seeded_generator("KilledAtRandomMomentsMarksAllOrNothing/" +
                                         operation_name(operation));
    const int rounds = testing::stress_rounds(20);

    // How long the operation takes here, so that the kills land before,
    // inside and after it.
    std::vector<microseconds> timings;
    for (int run = 0; run < 3; ++run) {
        const std::string perch = "calibrate-" + std::to_string(run);
        fill_spool(perch, base);
        const auto ids = ids_to_mark(rng);
        const auto begin = Clock::now();
        ASSERT_TRUE(run_operation(operation, perch, ids, base).has_value());
        timings.push_back(std::chrono::duration_cast<microseconds>(Clock::now() - begin));
    }
    std::sort(timings.begin(), timings.end());
    const auto took = std::max(timings[1], microseconds(200));

    std::map<std::string, int> outcomes;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string perch = "perch-" + std::to_string(round);
        fill_spool(perch, base);
        if (HasFatalFailure()) return;
        const auto ids = ids_to_mark(rng);
        const auto changed = ids_changed(operation, ids);

        ReportPipe pipe;
        ASSERT_TRUE(pipe.ok());
        const long pid = spawn(pipe, [&](int fd) {
            send(fd, {Kind::Started, 0, 0});
            const auto result = run_operation(operation, perch, ids, base);
            if (!result) {
                std::cerr << operation_name(operation) << ": " << result.error() << '\n';
                send(fd, {Kind::Failed, 0, 0});
                exit_child(3);
            }
            send(fd, {Kind::Done, 0, static_cast<std::int64_t>(*result)});
        });
        ASSERT_GE(pid, 0) << "fork failed";
        // The kill moment counts from the child's start report.
        std::vector<Report> reports;
        std::string partial;
        const auto wait_start = Clock::now();
        while (reports.empty() && Clock::now() - wait_start < std::chrono::seconds(30)) {
            if (!collect(pipe.read_end(), reports, partial, milliseconds(100))) break;
        }
        // Most of an operation's time is its commit's sync; half the kills aim at
        // the work before it.
        const auto window = rng() % 2 == 0 ? took / 4 : took * 3 / 2;
        std::vector<Child> children{{pid, Clock::now() + uniform(rng, microseconds(0), window)}};
        const auto statuses = kill_and_reap(children, pipe, reports);

        bool done = false;
        for (const Report& report : reports) {
            ASSERT_NE(report.kind, Kind::Failed);
            if (report.kind != Kind::Done) continue;
            done = true;
            if (operation != Operation::MarkDelivered) {
                EXPECT_EQ(report.value, static_cast<std::int64_t>(changed.size()))
                    << "texts returned";
            }
        }
        std::set<std::int64_t> marked;
        check_after_kill(perch, base, changed, done, marked);
        ++outcomes[done                              ? "completed"
                   : !killed_by_sigkill(statuses[0]) ? "exited"
                   : marked.empty()                  ? "killed before commit"
                                                     : "killed after commit"];
        if (HasFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "killed " << operation_name(operation) << " at random: " << rounds << " rounds of "
              << FILL << " rows (operation takes ~" << took.count() << " us):";
    for (const auto& [outcome, count] : outcomes)
        std::cout << ' ' << outcome << ' ' << count << ',';
    std::cout << ' ' << seconds << " s\n";
    RecordProperty("rounds", rounds);
}

TEST_P(KilledMarkStress, KilledAtEveryWritingCallMarksAllOrNothing) {
    if (const auto why = tracing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Operation operation = GetParam();
    testing::TempDir home;
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    const auto base = home.path() / "spools";
    std::vector<std::int64_t> ids;
    for (std::int64_t id = FILL; id >= 1; id -= 2) ids.push_back(id);
    ids.push_back(FILL + 1);
    const auto changed = ids_changed(operation, ids);

    int round = 0;
    std::string perch;
    std::map<std::string, int> outcomes;
    const auto start = Clock::now();
    const int calls = kill_at_every_write(
        [&] {
            perch = "perch-" + std::to_string(round++);
            fill_spool(perch, base);
        },
        [&] {
            if (!run_operation(operation, perch, ids, base)) exit_child(3);
        },
        [&](int, int, bool finished) {
            std::set<std::int64_t> marked;
            check_after_kill(perch, base, changed, finished, marked);
            ++outcomes[finished ? "completed" : marked.empty() ? "none marked" : "all marked"];
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "killed " << operation_name(operation) << " at each of its " << calls
              << " writing calls:";
    for (const auto& [outcome, count] : outcomes)
        std::cout << ' ' << outcome << ' ' << count << ',';
    std::cout << ' ' << seconds << " s\n";
    EXPECT_GT(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, KilledMarkStress,
                         ::testing::Values(Operation::DrainAll, Operation::DrainNonDeferred,
                                           Operation::MarkDelivered),
                         [](const auto& info) {
                             std::string name = operation_name(info.param);
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });

// --- the handoff state writer killed -------------------------------------------

// A state whose every field follows from `gen`, so that a file mixing two
// states, or a cut one, cannot pass for a good one.
WrapperHandoffState state_of(std::uint32_t gen) {
    std::string uuid = "session-" + std::to_string(gen) + "-";
    uuid.append(2000 + gen % 3000, static_cast<char>('a' + gen % 26));
    return {uuid, gen, static_cast<std::int64_t>(gen) * 1000003 - 5000000000};
}

// Reads the state file the way a successor would, on a copy, so the file
// stays in place for the writer.
std::optional<WrapperHandoffState> read_copy(const std::filesystem::path& path,
                                             const std::filesystem::path& copy) {
    const auto bytes = platform::read_text_file(path);
    if (!bytes) return std::nullopt;
    if (!platform::write_file(copy, *bytes)) return std::nullopt;
    return load_and_delete(copy);
}

TEST(HandoffKillStress, KilledWriterLeavesTheOldOrTheNewStateWhole) {
    if (const auto why = testing::killing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::TempDir dir;
    const auto path = dir / WRAPPER_STATE_FILE;
    const auto temporary = temporary_path(path);
    const auto copy = dir / "copy.json";
    auto rng = testing::seeded_generator("KilledWriterLeavesTheOldOrTheNewStateWhole");
    const int rounds = testing::stress_rounds(40);

    int leftover_temporary = 0;
    std::int64_t writes = 0;
    std::int64_t samples = 0;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(write_atomic(path, state_of(0)).has_value());
        ReportPipe pipe;
        ASSERT_TRUE(pipe.ok());
        const long pid = spawn(pipe, [&](int fd) {
            for (std::uint32_t gen = 1;; ++gen) {
                if (!write_atomic(path, state_of(gen))) {
                    send(fd, {Kind::Failed, 0, gen});
                    exit_child(3);
                }
                send(fd, {Kind::Acked, 0, gen});
            }
        });
        ASSERT_GE(pid, 0) << "fork failed";

        // While the writer runs, every read finds one whole state.
        const auto sample_until = Clock::now() + uniform(rng, milliseconds(1), milliseconds(25));
        while (Clock::now() < sample_until) {
            const auto seen = read_copy(path, copy);
            ++samples;
            ASSERT_TRUE(seen.has_value()) << "a reader found no whole state";
            EXPECT_EQ(*seen, state_of(seen->gen));
        }
        std::vector<Report> reports;
        std::vector<Child> children{{pid, Clock::now()}};
        kill_and_reap(children, pipe, reports);
        std::uint32_t last_acked = 0;
        for (const Report& report : reports) {
            ASSERT_NE(report.kind, Kind::Failed) << "write_atomic failed at gen " << report.value;
            last_acked = std::max(last_acked, static_cast<std::uint32_t>(report.value));
        }
        writes += last_acked;
        if (std::filesystem::exists(temporary)) ++leftover_temporary;

        // The file holds the last acknowledged state or the one after it.
        const auto left = load_and_delete(path);
        ASSERT_TRUE(left.has_value()) << "no whole state after the kill";
        EXPECT_EQ(*left, state_of(left->gen));
        EXPECT_TRUE(left->gen == last_acked || left->gen == last_acked + 1)
            << "found gen " << left->gen << ", last acknowledged " << last_acked;
        // A temporary file left behind does not stand in the way of the next write.
        ASSERT_TRUE(write_atomic(path, state_of(7)).has_value());
        EXPECT_FALSE(std::filesystem::exists(temporary));
        EXPECT_EQ(load_and_delete(path), state_of(7));
        if (HasFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "killed state writer: " << rounds << " rounds, " << writes
              << " acknowledged writes, " << samples << " concurrent reads, " << leftover_temporary
              << " rounds left a temporary file, " << seconds << " s\n";
    RecordProperty("rounds", rounds);
}

TEST(HandoffKillStress, KilledAtEveryWritingCallLeavesTheOldStateWhole) {
    if (const auto why = tracing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::TempDir dir;
    const auto path = dir / WRAPPER_STATE_FILE;
    const auto temporary = temporary_path(path);
    const auto copy = dir / "copy.json";
    std::uint32_t old_gen = 0;
    const int calls = kill_at_every_write(
        [&] {
            old_gen += 10;
            std::filesystem::remove(temporary);
            ASSERT_TRUE(write_atomic(path, state_of(old_gen)).has_value());
        },
        [&] {
            if (!write_atomic(path, state_of(old_gen + 1))) exit_child(3);
        },
        [&](int kill_at, int all, bool finished) {
            // A reader finds the old state whole until the rename, the new one after it.
            EXPECT_EQ(read_copy(path, copy), state_of(finished ? old_gen + 1 : old_gen));
            if (finished) {
                EXPECT_FALSE(std::filesystem::exists(temporary));
            }
            // Killed on entering the rename, the last call: the new state waits whole.
            if (kill_at == all) {
                EXPECT_EQ(read_copy(temporary, copy), state_of(old_gen + 1));
            }
            // Whatever is left behind, the next writer replaces it.
            ASSERT_TRUE(write_atomic(path, state_of(old_gen + 2)).has_value());
            EXPECT_FALSE(std::filesystem::exists(temporary));
            EXPECT_EQ(load_and_delete(path), state_of(old_gen + 2));
        });
    std::cout << "killed write_atomic at each of its " << calls << " writing calls\n";
    EXPECT_GE(calls, 2) << "a write and a rename at least";
}

// An enqueue killed at any point stores its message once or not at all, into a
// spool that already holds messages or into one it creates.
TEST(SpoolKillStress, EnqueueKilledAtEveryWritingCallStoresOnceOrNot) {
    if (const auto why = tracing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::TempDir home;
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    const auto base = veskery_dir();
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "new spool" : "spool with messages");
        int round = 0;
        std::string perch;
        const std::vector<std::string> earlier =
            fresh ? std::vector<std::string>{} : std::vector<std::string>{"one", "two", "three"};
        std::map<std::string, int> outcomes;
        const int calls = kill_at_every_write(
            [&] {
                perch = (fresh ? "new-" : "old-") + std::to_string(round++);
                for (const auto& body : earlier) {
                    ASSERT_TRUE(spool_message(perch, "peer", body, base).has_value());
                }
            },
            [&] {
                if (!spool_message(perch, "sender", "the message", base)) exit_child(3);
            },
            [&](int, int, bool finished) {
                const auto db_path = base / perch / SPOOL_FILE;
                std::vector<std::string> stored;
                if (std::filesystem::exists(db_path)) {
                    const Inspection found = inspect(db_path);
                    ASSERT_EQ(found.integrity, "ok");
                    // A spool killed before its table was made has none yet.
                    if (!(fresh && !finished && found.rows.empty() &&
                          found.error.find("no such table") != std::string::npos)) {
                        ASSERT_EQ(found.error, "");
                    }
                    for (const Row& row : found.rows) stored.push_back(row.body);
                }
                auto expected = earlier;
                if (stored.size() > earlier.size()) expected.push_back("the message");
                EXPECT_EQ(stored, expected);
                if (finished) {
                    EXPECT_EQ(stored.size(), earlier.size() + 1);
                }
                ++outcomes[stored.size() > earlier.size() ? "stored" : "not stored"];

                // The library opens the spool and delivers what is there.
                const auto texts = drain_all(perch, base);
                ASSERT_TRUE(texts.has_value()) << texts.error();
                EXPECT_EQ(texts->size(), stored.size());
                EXPECT_EQ(pending_count(perch, base).value_or(-1), 0);
            });
        std::cout << "killed spool_message (" << (fresh ? "new spool" : "spool with messages")
                  << ") at each of its " << calls << " writing calls:";
        for (const auto& [outcome, count] : outcomes)
            std::cout << ' ' << outcome << ' ' << count << ',';
        std::cout << '\n';
        EXPECT_GT(calls, 0);
    }
}

}  // namespace
}  // namespace vesk
