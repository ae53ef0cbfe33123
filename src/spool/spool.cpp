#include "spool/spool.hpp"

#include <algorithm>
#include <charconv>
#include <ostream>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

// Pauses between attempts at a statement of the open that SQLite refused at
// once because of another connection's lock: doubling from the first to the
// last, all within SPOOL_BUSY_TIMEOUT_MS of the open.
constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{1};
constexpr std::chrono::milliseconds LAST_RETRY_PAUSE{20};

// The messages table, created by exactly this text.
constexpr std::string_view CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

constexpr std::string_view ADD_DELIVERED_SQL =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view ADD_DEFERRED_SQL =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view INSERT_ORDINARY_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view PURGE_SQL =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view COUNT_SQL =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_NON_DEFERRED_SQL =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view PEEK_SQL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view DRAIN_ALL_SQL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view DRAIN_NON_DEFERRED_SQL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view DRAIN_ONE_SQL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
// The same listings with created_at, for drain_messages, which returns whole records.
constexpr std::string_view DRAIN_ALL_TIMED_SQL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view DRAIN_NON_DEFERRED_TIMED_SQL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr std::string_view DRAIN_ONE_TIMED_SQL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC "
    "LIMIT 1";

// The listing statements of one kind of drain, by scope.
struct DrainListings {
    std::string_view all;
    std::string_view non_deferred;
    std::string_view one;
};
constexpr DrainListings TEXT_LISTINGS{DRAIN_ALL_SQL, DRAIN_NON_DEFERRED_SQL, DRAIN_ONE_SQL};
constexpr DrainListings TIMED_LISTINGS{DRAIN_ALL_TIMED_SQL, DRAIN_NON_DEFERRED_TIMED_SQL,
                                       DRAIN_ONE_TIMED_SQL};
constexpr std::string_view MARK_SQL = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// A drain's mark: changes the row only while it is still pending, so of two
// overlapping drains exactly one changes it.
constexpr std::string_view TAKE_SQL =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view RETURN_SQL =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1";

using SteadyClock = std::chrono::steady_clock;

// Two partial indexes keep every read independent of the delivered history.
// messages_pending holds the pending rows in id order with every column the
// counts read, so that the counts never touch the table and the listings
// visit pending rows only; messages_expiry holds the rows that can expire by
// the time they expire, which the purge searches. The table stays as it is:
// SQLite keeps both up to date on every write by any connection, and a reader
// that does not know them is not affected.
constexpr std::string_view PENDING_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages "
    "(id, deferred, ttl_seconds, created_at, delivered) WHERE delivered = 0";
constexpr std::string_view EXPIRY_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS messages_expiry ON messages (created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0";
// Whether an index exists is asked by compiling, never running, a CREATE
// INDEX without IF NOT EXISTS: SQLite refuses to compile it while an object
// of that name exists, answering from the schema this connection has already
// read. That costs about 2 us; a query of sqlite_master, or the statements
// above, start a read transaction and cost 10 to 20 us each.
constexpr std::string_view PENDING_INDEX_PROBE_SQL =
    "CREATE INDEX messages_pending ON messages (id)";
constexpr std::string_view EXPIRY_INDEX_PROBE_SQL = "CREATE INDEX messages_expiry ON messages (id)";

std::unexpected<SpoolError> fail(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

std::unexpected<SpoolError> fail(sqlite::TypeMismatch mismatch) {
    return std::unexpected(SpoolError{mismatch});
}

std::int64_t current_unix_time() {
    return spool_unix_time(std::chrono::system_clock::now());
}

// Prepares `sql` and binds `values` to its parameters ?1, ?2, ... in order.
template <typename... Values>
std::expected<sqlite::Statement, sqlite::Failure> prepare_bound(sqlite3* db, std::string_view sql,
                                                                const Values&... values) {
    auto statement = sqlite::prepare(db, sql);
    if (!statement) return statement;
    int index = 0;
    std::expected<void, sqlite::Failure> bound;
    const auto bind_next = [&](const auto& value) {
        if (bound) bound = sqlite::bind(*statement, ++index, value);
    };
    (bind_next(values), ...);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return statement;
}

std::expected<void, SpoolError> enqueue(std::string_view perch_id, std::string_view from_id,
                                        std::string_view body, const EnqueueOptions& options,
                                        const std::filesystem::path& base) {
    // A negative lifetime would read as "never expires"; the caller meant
    // something else, so it is refused rather than stored.
    if (options.ttl_seconds < 0) {
        return std::unexpected(SpoolError{SpoolInvalidLifetime{options.ttl_seconds}});
    }
    // A row holding invalid UTF-8 could never be read back and would stay
    // pending for good, so it is refused before anything is written.
    if (!is_valid_utf8(from_id)) return std::unexpected(SpoolError{SpoolInvalidText{"from_id"}});
    if (!is_valid_utf8(body)) return std::unexpected(SpoolError{SpoolInvalidText{"body"}});

    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::int64_t now = current_unix_time();
    const std::string_view insert_sql =
        options.deferred ? INSERT_DEFERRED_SQL : INSERT_ORDINARY_SQL;
    auto insert = prepare_bound(db->get(), insert_sql, from_id, body, now, options.ttl_seconds);
    if (!insert) return fail(std::move(insert.error()));
    if (auto done = sqlite::run(*insert); !done) return fail(std::move(done.error()));
    touch_has_messages(perch_id);
    return {};
}

// True when objects named like both indexes exist (see the probes above).
bool indexes_present(sqlite3* db) {
    for (const std::string_view probe : {PENDING_INDEX_PROBE_SQL, EXPIRY_INDEX_PROBE_SQL}) {
        if (sqlite::prepare(db, probe)) return false;  // compiled, so the name is free
    }
    return true;
}

// Makes the indexes that are missing, in one transaction, without waiting
// for a write lock held elsewhere: an index is an aid, and an operation that
// cannot make it (busy, read-only, disk full) goes on without it and leaves
// it to a later open. Fails only when the connection could not be brought
// back to its usual state (autocommit, the spool's busy timeout).
std::expected<void, sqlite::Failure> ensure_indexes(sqlite3* db) {
    if (indexes_present(db)) return {};
    if (sqlite3_busy_timeout(db, 0) == SQLITE_OK) {
        // Both or neither: the transaction rolls back unless committed.
        if (auto transaction = sqlite::Transaction::begin_immediate(db)) {
            if (sqlite::execute(db, PENDING_INDEX_SQL) && sqlite::execute(db, EXPIRY_INDEX_SQL)) {
                (void)transaction->commit();
            }
        }
    }
    if (sqlite3_busy_timeout(db, SPOOL_BUSY_TIMEOUT_MS) != SQLITE_OK) {
        return std::unexpected(
            sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "cannot restore the busy timeout"});
    }
    // The operation's own statements expect autocommit; a transaction left
    // open would change what they do.
    if (sqlite3_get_autocommit(db) == 0) {
        return std::unexpected(
            sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "index creation left a transaction open"});
    }
    return {};
}

std::expected<std::int64_t, SpoolError> count(std::string_view perch_id, std::string_view sql,
                                              const std::filesystem::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::int64_t now = current_unix_time();
    auto query = prepare_bound(db->get(), sql, now);
    if (!query) return fail(std::move(query.error()));
    auto row = sqlite::step(*query);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "COUNT returned no row"});
    auto value = sqlite::column_int64(query->get(), 0);
    if (!value) return fail(value.error());
    return *value;
}

// A row of a listing: id, from_id and body, which must read as integer, text
// and text, and created_at where the listing selects it, read as 0 when it is
// not stored as an integer (the drains have always handed such a row out, and
// its time is only informative).
std::expected<SpooledMessage, sqlite::TypeMismatch> read_drain_row(sqlite3_stmt* statement) {
    auto id = sqlite::column_int64(statement, 0);
    if (!id) return std::unexpected(id.error());
    auto from_id = sqlite::column_text(statement, 1);
    if (!from_id) return std::unexpected(from_id.error());
    auto body = sqlite::column_text(statement, 2);
    if (!body) return std::unexpected(body.error());
    const std::int64_t created_at =
        sqlite3_column_count(statement) > 3 ? sqlite::column_int64(statement, 3).value_or(0) : 0;
    return SpooledMessage{*id, std::move(*from_id), std::move(*body), created_at};
}

// Steps through a listing and keeps the rows `read` accepts: unreadable rows
// are skipped (they stay pending) and an SQLite failure while stepping ends
// the list with the rows read so far.
template <typename Read>
auto read_rows(sqlite::Statement& statement, Read read) {
    using Row = typename std::invoke_result_t<Read, sqlite3_stmt*>::value_type;
    std::vector<Row> rows;
    for (;;) {
        auto stepped = sqlite::step(statement);
        if (!stepped || !*stepped) break;
        if (auto row = read(statement.get())) rows.push_back(std::move(*row));
    }
    return rows;
}

// Runs `sql` for each id, all under one immediate transaction, and returns
// for each id whether its statement changed a row. Fails, changing nothing,
// when a statement or the commit fails.
std::expected<std::vector<bool>, SpoolError> update_each(sqlite3* db, std::string_view sql,
                                                         std::span<const std::int64_t> ids) {
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) return fail(std::move(transaction.error()));
    std::vector<bool> changed;
    changed.reserve(ids.size());
    {
        auto update = sqlite::prepare(db, sql);
        if (!update) return fail(std::move(update.error()));
        for (const std::int64_t id : ids) {
            sqlite::reset(*update);
            if (auto bound = sqlite::bind(*update, 1, id); !bound) {
                return fail(std::move(bound.error()));
            }
            if (auto done = sqlite::run(*update); !done) return fail(std::move(done.error()));
            changed.push_back(sqlite::changes(db) > 0);
        }
    }
    if (auto committed = transaction->commit(); !committed) {
        return fail(std::move(committed.error()));
    }
    return changed;
}

// Within the caller's immediate transaction, marks each listed row delivered
// while it is still pending, and returns the rows this call marked.
std::expected<std::vector<SpooledMessage>, SpoolError> take_pending(
    sqlite3* db, std::vector<SpooledMessage> rows) {
    std::vector<SpooledMessage> taken;
    taken.reserve(rows.size());
    {
        auto take = sqlite::prepare(db, TAKE_SQL);
        if (!take) return fail(std::move(take.error()));
        for (SpooledMessage& row : rows) {
            sqlite::reset(*take);
            if (auto bound = sqlite::bind(*take, 1, row.id); !bound) {
                return fail(std::move(bound.error()));
            }
            if (auto done = sqlite::run(*take); !done) return fail(std::move(done.error()));
            // No change: another drain marked it first.
            if (sqlite::changes(db) > 0) taken.push_back(std::move(row));
        }
    }
    return taken;
}

// Takes the listed rows still pending in one immediate transaction: all the
// marks commit together, or none does.
std::expected<std::vector<SpooledMessage>, SpoolError> take_listed(
    sqlite3* db, std::vector<SpooledMessage> rows) {
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) return fail(std::move(transaction.error()));
    auto taken = take_pending(db, std::move(rows));
    if (!taken) return taken;
    if (auto committed = transaction->commit(); !committed) {
        return fail(std::move(committed.error()));
    }
    return taken;
}

// drain_all and drain_non_deferred: lists the pending rows with no
// transaction, and when there are any, takes those still pending under the
// write lock.
std::expected<std::vector<SpooledMessage>, SpoolError> drain_listed(sqlite3* db,
                                                                    std::string_view select_sql) {
    std::vector<SpooledMessage> rows;
    {
        auto select = sqlite::prepare(db, select_sql);
        if (!select) return fail(std::move(select.error()));
        rows = read_rows(*select, read_drain_row);
    }
    // Nothing pending: no transaction is begun.
    if (rows.empty()) return rows;

    // A row another drain marked between the listing and the write lock
    // belongs to that drain.
    return take_listed(db, std::move(rows));
}

// drain_one: reads the oldest pending row and marks it while it is still
// pending, one statement in autocommit mode. When another drain took it
// between the two, it moves on to the next oldest; each such miss means that
// another drain made progress, so the loop ends.
std::expected<std::vector<SpooledMessage>, SpoolError> drain_oldest(sqlite3* db,
                                                                    std::string_view select_sql) {
    auto select = sqlite::prepare(db, select_sql);
    if (!select) return fail(std::move(select.error()));
    auto take = sqlite::prepare(db, TAKE_SQL);
    if (!take) return fail(std::move(take.error()));
    std::vector<SpooledMessage> drained;
    for (;;) {
        sqlite::reset(*select);
        auto stepped = sqlite::step(*select);
        if (!stepped) return fail(std::move(stepped.error()));
        if (!*stepped) return drained;  // nothing pending
        auto row = read_drain_row(select->get());
        if (!row) return fail(row.error());
        sqlite::reset(*select);  // ends the read before the write

        sqlite::reset(*take);
        if (auto bound = sqlite::bind(*take, 1, row->id); !bound) {
            return fail(std::move(bound.error()));
        }
        if (auto done = sqlite::run(*take); !done) return fail(std::move(done.error()));
        if (sqlite::changes(db) > 0) {
            drained.push_back(std::move(*row));
            return drained;
        }
    }
}

// Opens the spool, purges, and drains the scope with the given listings.
std::expected<std::vector<SpooledMessage>, SpoolError> drain_scope(
    std::string_view perch_id, DrainScope scope, const DrainListings& listings,
    const std::filesystem::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());
    switch (scope) {
        case DrainScope::All:
            return drain_listed(db->get(), listings.all);
        case DrainScope::NonDeferred:
            return drain_listed(db->get(), listings.non_deferred);
        case DrainScope::One:
            return drain_oldest(db->get(), listings.one);
    }
    return fail(sqlite::Failure{SQLITE_MISUSE, SQLITE_MISUSE, "unknown drain scope"});
}

std::vector<std::string> delivery_texts(const std::vector<SpooledMessage>& messages) {
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (const SpooledMessage& message : messages) {
        texts.push_back(delivery_text(message.from_id, message.body));
    }
    return texts;
}

// Executes one statement of the open. When another connection's lock makes
// SQLite refuse it, it is run again after a short pause until `deadline`:
// SQLite refuses some statements at once without calling the busy handler
// (setting the journal mode while another process creates the same new
// spool, for one), and such a refusal is no reason to fail a send.
std::expected<void, sqlite::Failure> execute_until(sqlite3* db, std::string_view sql,
                                                   SteadyClock::time_point deadline) {
    auto pause = FIRST_RETRY_PAUSE;
    for (;;) {
        auto done = sqlite::execute(db, sql);
        if (done || !sqlite::is_lock_contention(done.error())) return done;
        const auto now = SteadyClock::now();
        if (now >= deadline) return done;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, LAST_RETRY_PAUSE);
    }
}

}  // namespace

std::string SpoolError::describe() const {
    struct Describe {
        std::string operator()(const SpoolSqliteFailure& failure) const {
            std::string text = "SQLite failure (code ";
            append_decimal(text, failure.code);
            text.append(", extended code ");
            append_decimal(text, failure.extended_code);
            text.append(")");
            if (failure.message) text.append(": ").append(*failure.message);
            return text;
        }
        std::string operator()(const SpoolWrongType& mismatch) const {
            std::string text = "column ";
            append_decimal(text, mismatch.column);
            if (mismatch.found == mismatch.expected) {
                text.append(" holds ")
                    .append(sqlite::value_type_name(mismatch.found))
                    .append(" that is not valid UTF-8");
            } else {
                text.append(" holds ")
                    .append(sqlite::value_type_name(mismatch.found))
                    .append(" where ")
                    .append(sqlite::value_type_name(mismatch.expected))
                    .append(" was expected");
            }
            return text;
        }
        std::string operator()(const SpoolInvalidPath& invalid) const {
            return "spool path is not valid Unicode: " + platform::path_display(invalid.path);
        }
        std::string operator()(const SpoolDirectoryFailure& failure) const {
            return "cannot create perch directory " + platform::path_display(failure.path) + ": " +
                   failure.error.message();
        }
        std::string operator()(const InvalidPerchId& invalid) const {
            return "perch id \"" + invalid.id + "\" is not one plain path component";
        }
        std::string operator()(const SpoolInvalidText& invalid) const {
            return "message " + invalid.argument + " is not valid UTF-8; nothing was stored";
        }
        std::string operator()(const SpoolUnreachable& failure) const {
            return "cannot look at " + platform::path_display(failure.path) + ": " +
                   failure.error.message();
        }
        std::string operator()(const SpoolInvalidLifetime& invalid) const {
            std::string text = "message lifetime ";
            append_decimal(text, invalid.ttl_seconds);
            text.append(" s is negative; nothing was stored");
            return text;
        }
        std::string operator()(const SpoolInvalidLease& invalid) const {
            std::string text = "lease length ";
            append_decimal(text, invalid.seconds);
            text.append(" s is not positive; nothing was handed out");
            return text;
        }
    };
    return std::visit(Describe{}, kind);
}

std::ostream& operator<<(std::ostream& out, const SpoolError& error) {
    return out << error.describe();
}

std::int64_t spool_unix_time(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        platform::stop_process("System clock before UNIX epoch",
                               "the current time lies before 1970-01-01 00:00:00 UTC");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::expected<sqlite::Connection, SpoolError> open_spool(std::string_view perch_id,
                                                         const std::filesystem::path& base) {
    // The id becomes one path component; "..", separators and the like could
    // reach outside the base.
    if (auto checked = check_path_component(perch_id); !checked) {
        return std::unexpected(SpoolError{checked.error()});
    }
    std::filesystem::path dir = base / platform::path_from_utf8(perch_id);
    if (!platform::metadata(dir)) {
        if (auto created = platform::create_directories(dir); !created) {
            return std::unexpected(SpoolError{SpoolDirectoryFailure{dir, created.error()}});
        }
    }
    // The directory's path becomes the database's, extended in place: a copy
    // would copy every component, costlier than the rest of this function.
    dir /= SPOOL_FILE;
    const std::filesystem::path& db_path = dir;
    const auto utf8_path = platform::path_to_utf8(db_path);
    if (!utf8_path) return std::unexpected(SpoolError{SpoolInvalidPath{db_path}});

    // Made private before SQLite creates it with the umask's mode; its -wal and
    // -shm files take this file's mode. A failure here meets SQLite's own open
    // of the same path, which reports it.
    (void)platform::create_private_file(db_path);
    // Lock refusals are waited through within the same budget as the busy
    // timeout, counted from the open.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(SPOOL_BUSY_TIMEOUT_MS);
    auto db = sqlite::open(*utf8_path, SPOOL_BUSY_TIMEOUT_MS);
    if (!db) return fail(std::move(db.error()));
    for (const std::string_view sql :
         {std::string_view("PRAGMA journal_mode = WAL"),
          std::string_view("PRAGMA busy_timeout = 5000"), CREATE_TABLE_SQL}) {
        if (auto done = execute_until(db->get(), sql, deadline); !done) {
            return fail(std::move(done.error()));
        }
    }
    // Bring an older table up to the current columns. On a current table each
    // statement is refused as a duplicate column; that and any other failure
    // here is ignored.
    (void)sqlite::execute(db->get(), ADD_DELIVERED_SQL);
    (void)sqlite::execute(db->get(), ADD_DEFERRED_SQL);
    if (auto indexed = ensure_indexes(db->get()); !indexed) return fail(std::move(indexed.error()));
    return std::move(*db);
}

std::expected<std::optional<sqlite::Connection>, SpoolError> open_existing_spool(
    std::string_view perch_id, const std::filesystem::path& base) {
    if (auto checked = check_path_component(perch_id); !checked) {
        return std::unexpected(SpoolError{checked.error()});
    }
    std::filesystem::path file = base / platform::path_from_utf8(perch_id);
    file /= SPOOL_FILE;
    if (auto found = platform::metadata(file); !found) {
        if (platform::is_not_found(found.error())) return std::optional<sqlite::Connection>{};
        return std::unexpected(SpoolError{SpoolUnreachable{file, found.error()}});
    }
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    return std::optional<sqlite::Connection>{std::move(*db)};
}

std::expected<void, SpoolError> spool_message(std::string_view perch_id, std::string_view from_id,
                                              std::string_view body,
                                              const std::filesystem::path& base) {
    return enqueue(perch_id, from_id, body, EnqueueOptions{}, base);
}

std::expected<void, SpoolError> spool_message_deferred(std::string_view perch_id,
                                                       std::string_view from_id,
                                                       std::string_view body,
                                                       const std::filesystem::path& base) {
    return enqueue(perch_id, from_id, body, EnqueueOptions{.deferred = true}, base);
}

std::expected<void, SpoolError> spool_message_with(std::string_view perch_id,
                                                   std::string_view from_id, std::string_view body,
                                                   const EnqueueOptions& options,
                                                   const std::filesystem::path& base) {
    return enqueue(perch_id, from_id, body, options, base);
}

std::expected<std::int64_t, SpoolError> pending_count(std::string_view perch_id,
                                                      const std::filesystem::path& base) {
    return count(perch_id, COUNT_SQL, base);
}

std::expected<std::int64_t, SpoolError> pending_count_non_deferred(
    std::string_view perch_id, const std::filesystem::path& base) {
    return count(perch_id, COUNT_NON_DEFERRED_SQL, base);
}

std::expected<std::vector<SpooledMessage>, SpoolError> peek_all(std::string_view perch_id,
                                                                const std::filesystem::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());
    auto select = sqlite::prepare(db->get(), PEEK_SQL);
    if (!select) return fail(std::move(select.error()));
    return read_rows(
        *select,
        [](sqlite3_stmt* statement) -> std::expected<SpooledMessage, sqlite::TypeMismatch> {
            auto row = read_drain_row(statement);
            if (!row) return std::unexpected(row.error());
            auto created_at = sqlite::column_int64(statement, 3);
            if (!created_at) return std::unexpected(created_at.error());
            row->created_at = *created_at;
            return row;
        });
}

std::expected<std::vector<SpooledMessage>, SpoolError> drain_messages(
    std::string_view perch_id, DrainScope scope, const std::filesystem::path& base) {
    return drain_scope(perch_id, scope, TIMED_LISTINGS, base);
}

std::expected<std::vector<std::string>, SpoolError> drain_all(std::string_view perch_id,
                                                              const std::filesystem::path& base) {
    auto drained = drain_scope(perch_id, DrainScope::All, TEXT_LISTINGS, base);
    if (!drained) return std::unexpected(std::move(drained.error()));
    return delivery_texts(*drained);
}

std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(
    std::string_view perch_id, const std::filesystem::path& base) {
    auto drained = drain_scope(perch_id, DrainScope::NonDeferred, TEXT_LISTINGS, base);
    if (!drained) return std::unexpected(std::move(drained.error()));
    return delivery_texts(*drained);
}

std::expected<std::optional<std::string>, SpoolError> drain_one(std::string_view perch_id,
                                                                const std::filesystem::path& base) {
    auto drained = drain_scope(perch_id, DrainScope::One, TEXT_LISTINGS, base);
    if (!drained) return std::unexpected(std::move(drained.error()));
    if (drained->empty()) return std::optional<std::string>{};
    return delivery_text(drained->front().from_id, drained->front().body);
}

std::expected<void, SpoolError> mark_delivered(std::string_view perch_id,
                                               std::span<const std::int64_t> ids,
                                               const std::filesystem::path& base) {
    if (ids.empty()) return {};
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    // A failed statement or commit rolls the whole transaction back: none of
    // the ids is marked.
    auto marked = update_each(db->get(), MARK_SQL, ids);
    if (!marked) return std::unexpected(std::move(marked.error()));
    return {};
}

std::expected<void, SpoolError> return_to_pending(std::string_view perch_id,
                                                  std::span<const std::int64_t> ids,
                                                  const std::filesystem::path& base) {
    if (ids.empty()) return {};
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    auto returned = update_each(db->get(), RETURN_SQL, ids);
    if (!returned) return std::unexpected(std::move(returned.error()));
    return {};
}

std::expected<void, SpoolError> purge_expired(sqlite3* db) {
    const std::int64_t now = current_unix_time();
    auto purge = prepare_bound(db, PURGE_SQL, now);
    if (!purge) return fail(std::move(purge.error()));
    if (auto done = sqlite::run(*purge); !done) return fail(std::move(done.error()));
    return {};
}

void touch_has_messages(std::string_view perch_id) {
    auto marker = perch_dir(perch_id);
    if (!marker) return;
    *marker /= HAS_MESSAGES_MARKER;  // in place: a copy would copy every component
    // A link planted there is replaced, never written through.
    (void)platform::write_file_no_follow(*marker, "");
}

std::string delivery_text(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    std::string text;
    text.reserve(13 + from_id.size() + 1 + body.size());
    text.append("__REPLY_TO__:").append(from_id).push_back('\n');
    text.append(body);
    return text;
}

}  // namespace vesk
