/*
 * Runs the spool's SQL straight through the SQLite C API, as a yardstick for timing. Each public
 * function opens a connection of its own with open_spool, prepares its statements on it and
 * reports a SQLite error as false or nullopt. The peek and the drains purge expired rows first, so
 * their SELECTs test only the delivered flag. The drains copy rows into memory, mark them by id
 * and hand back the delivery texts. Statements are declared after the connection, so they are
 * finalized before it closes.
 */
#include "baseline.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <ctime>

namespace vesk::bench::baseline {
namespace {

// The statements of the spool, byte for byte.
constexpr const char* CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table without this column
// gains it here. SQLite accepts a new NOT NULL column only with a non-null default, and 0 leaves
// the old rows pending.
constexpr const char* ADD_DELIVERED_SQL =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* ADD_DEFERRED_SQL =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr const char* INSERT_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// A row lives through its last second: created at 100 with a ttl of 60, it stays at 160 and goes
// at 161. A ttl of 0 or less never expires.
constexpr const char* PURGE_SQL =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// The expiry test is the exact opposite of the one in PURGE_SQL, because pending_count deletes
// nothing and must leave expired rows out by itself.
constexpr const char* COUNT_SQL =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* PEEK_SQL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* DRAIN_ALL_SQL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* DRAIN_ONE_SQL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr const char* MARK_SQL = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// Releases a SQLite handle on every return path; nothing else.
template <typename Handle, auto Release>
struct Owned {
    // Null until a call fills it; SQLite's close and finalize both accept null, so an unused owner
    // is destroyed without effect.
    Handle* handle = nullptr;
    Owned() = default;
    // Two owners of one handle would release it twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Release(handle); }
};

using Db = Owned<sqlite3, sqlite3_close_v2>;         // closes the connection
using Stmt = Owned<sqlite3_stmt, sqlite3_finalize>;  // finalizes the statement

// The statement must come in empty, since its handle is overwritten without being finalized. The
// length of -1 makes SQLite read up to the terminating zero.
bool prepare(sqlite3* db, const char* sql, Stmt& statement) {
    return sqlite3_prepare_v2(db, sql, -1, &statement.handle, nullptr) == SQLITE_OK;
}

// Prepares, steps to completion and finalizes one statement.
bool execute(sqlite3* db, const char* sql) {
    Stmt statement;
    if (!prepare(db, sql, statement)) return false;
    int rc;
    while ((rc = sqlite3_step(statement.handle)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
}

// sqlite3_open_v2 with the spool's flags, busy timeout, pragmas, table and
// migrations; the two ALTER statements fail on a current table and are ignored.
bool open_spool(const std::string& path, Db& db) {
    // A failed open can still leave a handle behind; it is already stored in db, whose destructor
    // closes it.
    if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        return false;
    }
    // Set before the first statement, so that the setup below can wait for a lock too.
    if (sqlite3_busy_timeout(db.handle, 5000) != SQLITE_OK) return false;
    if (!execute(db.handle, "PRAGMA journal_mode = WAL")) return false;
    if (!execute(db.handle, "PRAGMA busy_timeout = 5000")) return false;
    if (!execute(db.handle, CREATE_TABLE_SQL)) return false;
    (void)execute(db.handle, ADD_DELIVERED_SQL);
    (void)execute(db.handle, ADD_DEFERRED_SQL);
    return true;
}

bool purge(sqlite3* db) {
    Stmt statement;
    if (!prepare(db, PURGE_SQL, statement)) return false;
    sqlite3_bind_int64(statement.handle, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
    return sqlite3_step(statement.handle) == SQLITE_DONE;
}

// Copies the column, because SQLite's pointer dies with the next step or finalize. The text is
// fetched before its size, so that the size counts the bytes of the UTF-8 form. A NULL column
// gives an empty string.
std::string text_at(sqlite3_stmt* statement, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    return bytes != nullptr ? std::string(bytes, size) : std::string();
}

// Puts the sender on a first line of its own: "ann" and "hi" give "__REPLY_TO__:ann", a newline,
// then "hi". The prefix is 13 bytes long, which the reserve counts. Without a sender the body goes
// out unchanged.
std::string delivery_text(const std::string& from_id, const std::string& body) {
    if (from_id.empty()) return body;
    std::string text;
    text.reserve(13 + from_id.size() + 1 + body.size());
    text.append("__REPLY_TO__:").append(from_id).push_back('\n');
    text.append(body);
    return text;
}

// Reuses one prepared UPDATE for many ids. The reset comes first because SQLite refuses to bind to
// a statement that has been stepped and not reset. An id that matches no row still ends in
// SQLITE_DONE and counts as success.
bool mark(sqlite3_stmt* statement, std::int64_t id) {
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 1, id);
    return sqlite3_step(statement) == SQLITE_DONE;
}

}  // namespace

bool spool_message(const std::string& db_path, const std::string& marker_path,
                   std::string_view from_id, std::string_view body) {
    Db db;
    if (!open_spool(db_path, db)) return false;
    {
        Stmt insert;
        if (!prepare(db.handle, INSERT_SQL, insert)) return false;
        // SQLITE_STATIC makes SQLite read the caller's bytes without copying them; that holds
        // because both views outlive the statement, which ends with this block.
        sqlite3_bind_text64(insert.handle, 1, from_id.data(), from_id.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        sqlite3_bind_text64(insert.handle, 2, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_int64(insert.handle, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
        sqlite3_bind_int64(insert.handle, 4, 0);
        if (sqlite3_step(insert.handle) != SQLITE_DONE) return false;
    }
    // Reached only once the row is stored. The result speaks for the row alone, so a marker that
    // cannot be opened does not turn it into false.
    const int fd = ::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    return true;
}

std::optional<std::int64_t> pending_count(const std::string& db_path) {
    Db db;
    if (!open_spool(db_path, db)) return std::nullopt;
    Stmt query;
    if (!prepare(db.handle, COUNT_SQL, query)) return std::nullopt;
    sqlite3_bind_int64(query.handle, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
    if (sqlite3_step(query.handle) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(query.handle, 0);
}

std::optional<std::vector<Row>> peek_all(const std::string& db_path) {
    Db db;
    if (!open_spool(db_path, db) || !purge(db.handle)) return std::nullopt;
    Stmt select;
    if (!prepare(db.handle, PEEK_SQL, select)) return std::nullopt;
    std::vector<Row> rows;
    while (sqlite3_step(select.handle) == SQLITE_ROW) {
        rows.push_back(Row{sqlite3_column_int64(select.handle, 0), text_at(select.handle, 1),
                           text_at(select.handle, 2), sqlite3_column_int64(select.handle, 3)});
    }
    return rows;
}

std::optional<std::vector<std::string>> drain_all(const std::string& db_path) {
    Db db;
    if (!open_spool(db_path, db) || !purge(db.handle)) return std::nullopt;
    std::vector<Row> rows;
    {
        Stmt select;
        if (!prepare(db.handle, DRAIN_ALL_SQL, select)) return std::nullopt;
        while (sqlite3_step(select.handle) == SQLITE_ROW) {
            rows.push_back(Row{sqlite3_column_int64(select.handle, 0), text_at(select.handle, 1),
                               text_at(select.handle, 2), 0});
        }
    }
    std::vector<std::string> texts;
    // With nothing pending, return an empty list without taking the write lock.
    if (rows.empty()) return texts;
    // Any return before the COMMIT closes the connection with the transaction open, and SQLite
    // rolls it back, so a failure midway leaves none of these rows marked.
    if (!execute(db.handle, "BEGIN IMMEDIATE")) return std::nullopt;
    texts.reserve(rows.size());
    {
        Stmt update;
        if (!prepare(db.handle, MARK_SQL, update)) return std::nullopt;
        for (const Row& row : rows) {
            if (!mark(update.handle, row.id)) return std::nullopt;
            texts.push_back(delivery_text(row.from_id, row.body));
        }
    }
    if (!execute(db.handle, "COMMIT")) return std::nullopt;
    return texts;
}

std::optional<std::optional<std::string>> drain_one(const std::string& db_path) {
    Db db;
    if (!open_spool(db_path, db) || !purge(db.handle)) return std::nullopt;
    Row row;
    {
        // The inner block finalizes the SELECT before the UPDATE. Stopped on its row, it would
        // hold a read snapshot, and a write from an outdated snapshot fails as busy without
        // waiting.
        Stmt select;
        if (!prepare(db.handle, DRAIN_ONE_SQL, select)) return std::nullopt;
        const int rc = sqlite3_step(select.handle);
        // The inner optional is spelled out because a plain nullopt here would mean failure.
        if (rc == SQLITE_DONE) return std::optional<std::string>{};
        if (rc != SQLITE_ROW) return std::nullopt;
        row = Row{sqlite3_column_int64(select.handle, 0), text_at(select.handle, 1),
                  text_at(select.handle, 2), 0};
    }
    // A single UPDATE commits by itself, so no explicit transaction is needed.
    Stmt update;
    if (!prepare(db.handle, MARK_SQL, update)) return std::nullopt;
    if (!mark(update.handle, row.id)) return std::nullopt;
    return std::optional<std::string>(delivery_text(row.from_id, row.body));
}

bool mark_delivered(const std::string& db_path, std::span<const std::int64_t> ids) {
    // An empty list succeeds before the open, so the database is neither touched nor created.
    if (ids.empty()) return true;
    Db db;
    if (!open_spool(db_path, db)) return false;
    if (!execute(db.handle, "BEGIN IMMEDIATE")) return false;
    {
        Stmt update;
        if (!prepare(db.handle, MARK_SQL, update)) return false;
        for (const std::int64_t id : ids) {
            if (!mark(update.handle, id)) return false;
        }
    }
    return execute(db.handle, "COMMIT");
}

}  // namespace vesk::bench::baseline
