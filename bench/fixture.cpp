/*
 * Prepares and inspects the spools that the benchmarks run on, inside a temporary home. A
 * BenchHome must exist first: it points RUQ_HOME at the new directory, and the other helpers find
 * their spools under its base path. They seed rows, set them pending again, swap the indexes for
 * decoys, read query plans and count rows, each on a connection opened for that call. A setup
 * failure ends the process through abort_bench, so callers get no error to handle.
 */
#include "fixture.hpp"
#include "spool/spool_files.hpp"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/sqlite.hpp"
#include "spool/store.hpp"

namespace vesk::bench {
namespace {

// The process id keeps concurrent processes apart, and the counter keeps calls within one process
// apart even if the clock reads the same twice.
std::string unique_name() {
    static unsigned counter = 0;
    std::string name = "vesk-bench-";
    name.append(std::to_string(::getpid())).push_back('-');
    name.append(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    name.push_back('-');
    name.append(std::to_string(counter++));
    return name;
}

// abort_bench does not return, so the connection is there to be moved out to the caller.
sqlite::Connection open_or_abort(const BenchHome& home, std::string_view perch) {
    auto db = open_spool(perch, home.base());
    if (!db) abort_bench("cannot open the bench spool", db.error().describe());
    return std::move(*db);
}

void check(const std::expected<void, sqlite::Failure>& done, std::string_view what) {
    if (!done) abort_bench(what, done.error().message.value_or("SQLite failure"));
}

}  // namespace

std::string_view message_body() {
    // Built on the first call and kept for the whole run, so the returned view stays valid. The
    // sentence has 110 characters; since 110 % 26 is 6, padding starts at 'g' and runs on through
    // the alphabet up to 200.
    static const std::string body = [] {
        std::string text =
            "Please rebase the feature branch on main, rerun the spool tests "
            "and report back here when the suite is green; ";
        while (text.size() < 200) text.push_back(static_cast<char>('a' + text.size() % 26));
        // The padding can only lengthen the text; this cut holds the size at 200 should the
        // sentence ever be longer.
        text.resize(200);
        return text;
    }();
    return body;
}

BenchHome::BenchHome() {
    root_ = std::filesystem::temp_directory_path() / unique_name();
    if (auto made = platform::create_directories(root_ / "home"); !made) {
        abort_bench("cannot create the bench home", made.error().message());
    }
    // Read before the variable is overwritten, so the destructor can put the old value back, or
    // unset it if there was none.
    previous_home_ = platform::env_var("RUQ_HOME");
    if (!platform::set_env_var("RUQ_HOME", (root_ / "home").string())) {
        abort_bench("cannot set RUQ_HOME", "the system refused the change");
    }
    // Asked for only after RUQ_HOME has changed, so that the path is worked out under the new
    // setting.
    base_ = veskery_dir();
}

BenchHome::~BenchHome() {
    // Restoring is best effort: the process ends right after the benchmarks.
    if (previous_home_) {
        (void)platform::set_env_var("RUQ_HOME", *previous_home_);
    } else {
        (void)platform::unset_env_var("RUQ_HOME");
    }
    // With an error code remove_all reports a failure there instead of throwing, which a
    // destructor must not let out.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path BenchHome::database(std::string_view perch) const {
    return base_ / perch / SPOOL_FILE;
}

// Deletes the perch's directory and seeds a new spool: delivered rows first, then pending ones.
// Ids start at 1 in the new table, so the pending ids form one unbroken range, and the return
// value is its first id. The caller can work out the rest from the pending count.
std::int64_t reset_spool(const BenchHome& home, std::string_view perch, std::int64_t delivered,
                         std::int64_t pending, std::int64_t deferred_every) {
    std::error_code ignored;
    std::filesystem::remove_all(home.base() / perch, ignored);
    auto db = open_or_abort(home, perch);
    // One transaction for all seed rows; otherwise each insert would commit by itself, which is
    // slow for 100,000 rows.
    check(sqlite::execute(db.get(), "BEGIN"), "cannot begin the seeding transaction");
    // The ttl is fixed at 0, so no seed row expires and a purge during the run leaves the row
    // counts alone.
    auto insert = sqlite::prepare(db.get(),
                                  "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                  "delivered, deferred) VALUES (?1, ?2, ?3, 0, ?4, ?5)");
    if (!insert)
        abort_bench("cannot prepare the seeding insert", insert.error().message.value_or(""));
    const std::int64_t now = spool_unix_time(std::chrono::system_clock::now());
    const auto add = [&](std::int64_t is_delivered, std::int64_t is_deferred) {
        // The statement is shared by all rows and must be reset before it can be bound again.
        sqlite::reset(*insert);
        check(sqlite::bind(*insert, 1, SENDER), "bind");
        check(sqlite::bind(*insert, 2, message_body()), "bind");
        check(sqlite::bind(*insert, 3, now), "bind");
        check(sqlite::bind(*insert, 4, is_delivered), "bind");
        check(sqlite::bind(*insert, 5, is_deferred), "bind");
        check(sqlite::run(*insert), "cannot insert a seed row");
    };
    for (std::int64_t i = 0; i < delivered; ++i) add(1, 0);
    // After 10,000 delivered rows the first pending id is 10,001; with none it is 1.
    const std::int64_t first_pending = delivered + 1;
    for (std::int64_t i = 0; i < pending; ++i) {
        // With deferred_every at 3 and 10 pending rows, the 3rd, 6th and 9th are deferred. At 0 or
        // below none is, and the test on the left also keeps the remainder from dividing by zero.
        add(0, deferred_every > 0 && (i + 1) % deferred_every == 0 ? 1 : 0);
    }
    insert->reset();
    check(sqlite::execute(db.get(), "COMMIT"), "cannot commit the seed rows");
    return first_pending;
}

// Both ends are included: 10,001 to 10,010 covers ten rows. Every row in between is reset, so the
// ids to restore must be contiguous.
void make_pending(const BenchHome& home, std::string_view perch, std::int64_t first_id,
                  std::int64_t last_id) {
    auto db = open_or_abort(home, perch);
    auto update =
        sqlite::prepare(db.get(), "UPDATE messages SET delivered = 0 WHERE id BETWEEN ?1 AND ?2");
    if (!update)
        abort_bench("cannot prepare the re-pend update", update.error().message.value_or(""));
    check(sqlite::bind(*update, 1, first_id), "bind");
    check(sqlite::bind(*update, 2, last_id), "bind");
    check(sqlite::run(*update), "cannot set rows pending again");
}

void execute_on(const BenchHome& home, std::string_view perch, std::string_view sql) {
    auto db = open_or_abort(home, perch);
    check(sqlite::execute(db.get(), sql), "cannot run a setup statement");
}

void unindex_spool(const BenchHome& home, std::string_view perch) {
    // One connection for all four statements: a new open would recreate the
    // real indexes in between.
    auto db = open_or_abort(home, perch);
    // The drops come first because the decoys take over the same names. With the names in use,
    // later opens leave the decoys in place instead of building the real indexes.
    for (const std::string_view sql :
         {std::string_view("DROP INDEX messages_pending"),
          std::string_view("DROP INDEX messages_expiry"),
          // Partial indexes on conditions no spool statement implies, so the
          // planner can never use them; they hold no rows.
          std::string_view(
              "CREATE INDEX messages_pending ON messages (from_id) WHERE delivered = 2"),
          std::string_view(
              "CREATE INDEX messages_expiry ON messages (from_id) WHERE ttl_seconds = -1")}) {
        check(sqlite::execute(db.get(), sql), "cannot put the decoy indexes in place");
    }
    db.reset();
    constexpr std::string_view PEEK =
        "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
    // The underscore matters: a plan names the table "messages" even for a plain scan, while
    // "messages_" occurs only in the two index names.
    if (plan_mentions(home, perch, PEEK, "messages_")) {
        abort_bench("the unindexed spool still uses an index", perch);
    }
}

// EXPLAIN QUERY PLAN describes how SQLite would run the statement without running it, so the rows
// stay untouched. The readable description is in column 3 of each plan row, and one match is
// enough.
bool plan_mentions(const BenchHome& home, std::string_view perch, std::string_view sql,
                   std::string_view needle) {
    auto db = open_or_abort(home, perch);
    auto plan = sqlite::prepare(db.get(), "EXPLAIN QUERY PLAN " + std::string(sql));
    if (!plan) abort_bench("cannot explain a statement", plan.error().message.value_or(""));
    while (sqlite::step(*plan).value_or(false)) {
        const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan->get(), 3));
        if (detail != nullptr && std::string_view(detail).find(needle) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Counts delivered and pending rows alike.
std::int64_t row_count(const BenchHome& home, std::string_view perch) {
    auto db = open_or_abort(home, perch);
    auto query = sqlite::prepare(db.get(), "SELECT COUNT(*) FROM messages");
    if (!query) abort_bench("cannot count rows", query.error().message.value_or(""));
    auto row = sqlite::step(*query);
    // The first test catches a failed step, the second a step that gave no row.
    if (!row || !*row) abort_bench("cannot count rows", "no row");
    return sqlite3_column_int64(query->get(), 0);
}

// Exits with status 2 and never returns, which lets callers use a result right after checking it.
// std::exit destroys static objects but does not unwind the stack.
void abort_bench(std::string_view what, std::string_view detail) {
    std::string line(what);
    line.append(": ").append(detail).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::exit(2);
}

}  // namespace vesk::bench
