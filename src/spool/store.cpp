#include "spool/store.hpp"

#include <string>
#include <variant>

#include "base/decimal.hpp"
#include "spool/row.hpp"
#include "spool/spool_files.hpp"

namespace vesk {
namespace {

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
constexpr std::string_view JOURNAL_MODE_SQL = "PRAGMA journal_mode = WAL";
constexpr std::string_view BUSY_TIMEOUT_PRAGMA = "PRAGMA busy_timeout = ";
constexpr std::string_view PURGE_SQL =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";

// Whether the database has the spool's table; reads the schema only.
constexpr std::string_view HAS_MESSAGES_TABLE_SQL =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";

// One row per leased message: the message, the lease it belongs to (token),
// the holding process and the Unix second at which the lease ends.
constexpr std::string_view CREATE_LEASES_SQL =
    "CREATE TABLE IF NOT EXISTS leases (message_id INTEGER PRIMARY KEY, token INTEGER NOT NULL, "
    "holder_pid INTEGER NOT NULL, holder_started INTEGER NOT NULL, expires_at INTEGER NOT NULL)";
constexpr std::string_view LEASES_TABLE_EXISTS_SQL =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'leases'";

// Two partial indexes keep every read independent of the delivered history.
// messages_pending holds the pending rows in id order with every column the
// counts read, so that the counts never touch the table and the listings
// visit pending rows only; its condition is the listings' own, which SQLite
// needs to use it. messages_expiry holds the rows that can expire by the time
// they expire, which the purge searches. The table stays as it is: SQLite
// keeps both up to date on every write by any connection, and a reader that
// does not know them is not affected.
constexpr std::string_view PENDING_INDEX_HEAD =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages "
    "(id, deferred, ttl_seconds, created_at, delivered) WHERE ";
constexpr std::string_view PENDING_INDEX_SQL =
    row::join_sql<PENDING_INDEX_HEAD, row::NOT_DELIVERED>;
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

using SteadyClock = std::chrono::steady_clock;

// The busy timeout of `options` as SQLite takes it.
int timeout_ms(const SpoolOpenOptions& options) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        options.busy_timeout.count(), 0, std::numeric_limits<int>::max()));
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
std::expected<void, sqlite::Failure> ensure_indexes(sqlite3* db, int busy_timeout_ms) {
    if (indexes_present(db)) return {};
    if (sqlite3_busy_timeout(db, 0) == SQLITE_OK) {
        // Both or neither: the transaction rolls back unless committed.
        if (auto transaction = sqlite::Transaction::begin_immediate(db)) {
            if (sqlite::execute(db, PENDING_INDEX_SQL) && sqlite::execute(db, EXPIRY_INDEX_SQL)) {
                (void)transaction->commit();
            }
        }
    }
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) {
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

// base/perch_id/spool.db for an existing spool, the perch checked first: the
// path, nothing when the file does not exist, or the error of the check or of
// looking at it.
std::expected<std::optional<std::filesystem::path>, SpoolError> existing_spool_file(
    SpoolPerch perch, const std::filesystem::path& base) {
    auto checked = perch.checked();
    if (!checked) return std::unexpected(std::move(checked.error()));
    std::filesystem::path file = checked->directory_below(base);
    file /= SPOOL_FILE;  // in place: a copy would copy every component
    if (auto found = platform::metadata(file); !found) {
        if (platform::is_not_found(found.error())) return std::optional<std::filesystem::path>{};
        return std::unexpected(SpoolError{SpoolUnreachable{file, found.error()}});
    }
    return std::optional<std::filesystem::path>{std::move(file)};
}

}  // namespace

std::expected<sqlite::Connection, SpoolError> open_spool(SpoolPerch perch,
                                                         const std::filesystem::path& base,
                                                         const SpoolOpenOptions& options) {
    auto checked = perch.checked();
    if (!checked) return std::unexpected(std::move(checked.error()));
    std::filesystem::path dir = checked->directory_below(base);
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
    const int busy_timeout_ms = timeout_ms(options);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(busy_timeout_ms);
    auto db = sqlite::open(*utf8_path, busy_timeout_ms);
    if (!db) return spool_failure(std::move(db.error()));
    std::string busy_timeout_sql(BUSY_TIMEOUT_PRAGMA);
    append_decimal(busy_timeout_sql, busy_timeout_ms);
    for (const std::string_view sql :
         {JOURNAL_MODE_SQL, std::string_view(busy_timeout_sql), CREATE_TABLE_SQL}) {
        // SQLite refuses some statements at once without calling the busy
        // handler (setting the journal mode while another process creates
        // the same new spool, for one); such a refusal is no reason to fail.
        auto done = retry_while_locked(deadline, [&] { return sqlite::execute(db->get(), sql); });
        if (!done) return spool_failure(std::move(done.error()));
    }
    // Bring an older table up to the current columns. On a current table each
    // statement is refused as a duplicate column; that and any other failure
    // here is ignored.
    (void)sqlite::execute(db->get(), ADD_DELIVERED_SQL);
    (void)sqlite::execute(db->get(), ADD_DEFERRED_SQL);
    if (auto indexed = ensure_indexes(db->get(), busy_timeout_ms); !indexed) {
        return spool_failure(std::move(indexed.error()));
    }
    return std::move(*db);
}

std::expected<sqlite::Connection, SpoolError> open_spool(std::string_view perch_id,
                                                         const std::filesystem::path& base,
                                                         const SpoolOpenOptions& options) {
    return open_spool(SpoolPerch::from_text(perch_id), base, options);
}

std::expected<std::optional<sqlite::Connection>, SpoolError> open_existing_spool(
    SpoolPerch perch, const std::filesystem::path& base, const SpoolOpenOptions& options) {
    auto file = existing_spool_file(perch, base);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) return std::optional<sqlite::Connection>{};
    // The look checked the id; the open does not again.
    auto db = open_spool(SpoolPerch::checked_before(perch.text()), base, options);
    if (!db) return std::unexpected(std::move(db.error()));
    return std::optional<sqlite::Connection>{std::move(*db)};
}

std::expected<std::optional<sqlite::Connection>, SpoolError> open_spool_read_only(
    SpoolPerch perch, const std::filesystem::path& base, const SpoolOpenOptions& options) {
    auto file = existing_spool_file(perch, base);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) return std::optional<sqlite::Connection>{};
    const auto utf8_path = platform::path_to_utf8(**file);
    if (!utf8_path) return std::unexpected(SpoolError{SpoolInvalidPath{**file}});
    auto db = sqlite::open_read_only(*utf8_path, timeout_ms(options));
    if (!db) return spool_failure(std::move(db.error()));

    auto query = sqlite::prepare(db->get(), HAS_MESSAGES_TABLE_SQL);
    if (!query) return spool_failure(std::move(query.error()));
    auto row = sqlite::step(*query);
    if (!row) return spool_failure(std::move(row.error()));
    const bool has_table = *row && sqlite3_column_int64(query->get(), 0) > 0;
    query.value().reset();  // finalized before the connection is handed on
    if (!has_table) return std::optional<sqlite::Connection>{};
    return std::optional<sqlite::Connection>{std::move(*db)};
}

std::expected<void, SpoolError> purge_expired(sqlite3* db) {
    auto purge = prepare_bound(db, PURGE_SQL, spool_now());
    if (!purge) return spool_failure(std::move(purge.error()));
    if (auto done = sqlite::run(*purge); !done) return spool_failure(std::move(done.error()));
    return {};
}

std::expected<void, SpoolError> create_leases_table(sqlite3* db) {
    if (auto created = sqlite::execute(db, CREATE_LEASES_SQL); !created) {
        return spool_failure(std::move(created.error()));
    }
    return {};
}

std::expected<bool, SpoolError> has_leases_table(sqlite3* db) {
    auto query = sqlite::prepare(db, LEASES_TABLE_EXISTS_SQL);
    if (!query) return spool_failure(std::move(query.error()));
    auto row = sqlite::step(*query);
    if (!row) return spool_failure(std::move(row.error()));
    return *row;
}

std::int64_t spool_now() {
    return spool_unix_time(std::chrono::system_clock::now());
}

std::unexpected<SpoolError> spool_failure(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

std::unexpected<SpoolError> spool_failure(sqlite::TypeMismatch mismatch) {
    return std::unexpected(SpoolError{mismatch});
}

bool is_lock_contention(const SpoolError& error) {
    const auto* failure = std::get_if<sqlite::Failure>(&error.kind);
    return failure != nullptr && sqlite::is_lock_contention(*failure);
}

}  // namespace vesk
