#include "common/spool.hpp"

#include <charconv>
#include <ostream>
#include <type_traits>
#include <utility>

#include "common/file_names.hpp"
#include "common/platform.hpp"
#include "common/utf8.hpp"

namespace vesk {
namespace {

// Busy timeout of every spool connection, in milliseconds.
constexpr int BUSY_TIMEOUT_MS = 5000;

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
constexpr std::string_view MARK_SQL = "UPDATE messages SET delivered = 1 WHERE id = ?1";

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

void append_number(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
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
        if (sqlite::execute(db, "BEGIN IMMEDIATE")) {
            const bool made = sqlite::execute(db, PENDING_INDEX_SQL).has_value() &&
                              sqlite::execute(db, EXPIRY_INDEX_SQL).has_value() &&
                              sqlite::execute(db, "COMMIT").has_value();
            if (!made) (void)sqlite::execute(db, "ROLLBACK");
        }
    }
    if (sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS) != SQLITE_OK) {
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

// One row of a drain query: id, from_id, body.
struct DrainRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
};

std::expected<DrainRow, sqlite::TypeMismatch> read_drain_row(sqlite3_stmt* statement) {
    auto id = sqlite::column_int64(statement, 0);
    if (!id) return std::unexpected(id.error());
    auto from_id = sqlite::column_text(statement, 1);
    if (!from_id) return std::unexpected(from_id.error());
    auto body = sqlite::column_text(statement, 2);
    if (!body) return std::unexpected(body.error());
    return DrainRow{*id, std::move(*from_id), std::move(*body)};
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

std::expected<std::vector<std::string>, SpoolError> drain(std::string_view perch_id,
                                                          std::string_view select_sql,
                                                          const std::filesystem::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());

    std::vector<DrainRow> rows;
    {
        auto select = sqlite::prepare(db->get(), select_sql);
        if (!select) return fail(std::move(select.error()));
        rows = read_rows(*select, read_drain_row);
    }
    if (rows.empty()) return std::vector<std::string>{};

    // All marks commit together: should one fail, no message is marked
    // without its text reaching the caller, and all stay pending.
    if (auto begun = sqlite::execute(db->get(), "BEGIN IMMEDIATE"); !begun) {
        return fail(std::move(begun.error()));
    }
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    {
        auto mark = sqlite::prepare(db->get(), MARK_SQL);
        if (!mark) return fail(std::move(mark.error()));
        for (const DrainRow& row : rows) {
            sqlite::reset(*mark);
            if (auto bound = sqlite::bind(*mark, 1, row.id); !bound) {
                return fail(std::move(bound.error()));
            }
            if (auto done = sqlite::run(*mark); !done) return fail(std::move(done.error()));
            texts.push_back(delivery_text(row.from_id, row.body));
        }
    }
    if (auto committed = sqlite::execute(db->get(), "COMMIT"); !committed) {
        return fail(std::move(committed.error()));
    }
    return texts;
}

}  // namespace

std::string SpoolError::describe() const {
    struct Describe {
        std::string operator()(const SpoolSqliteFailure& failure) const {
            std::string text = "SQLite failure (code ";
            append_number(text, failure.code);
            text.append(", extended code ");
            append_number(text, failure.extended_code);
            text.append(")");
            if (failure.message) text.append(": ").append(*failure.message);
            return text;
        }
        std::string operator()(const SpoolWrongType& mismatch) const {
            std::string text = "column ";
            append_number(text, mismatch.column);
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
        std::string operator()(const SpoolInvalidLifetime& invalid) const {
            std::string text = "message lifetime ";
            append_number(text, invalid.ttl_seconds);
            text.append(" s is negative; nothing was stored");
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

    auto db = sqlite::open(*utf8_path, BUSY_TIMEOUT_MS);
    if (!db) return fail(std::move(db.error()));
    for (const std::string_view sql :
         {std::string_view("PRAGMA journal_mode = WAL"),
          std::string_view("PRAGMA busy_timeout = 5000"), CREATE_TABLE_SQL}) {
        if (auto done = sqlite::execute(db->get(), sql); !done)
            return fail(std::move(done.error()));
    }
    // Bring an older table up to the current columns. On a current table each
    // statement is refused as a duplicate column; that and any other failure
    // here is ignored.
    (void)sqlite::execute(db->get(), ADD_DELIVERED_SQL);
    (void)sqlite::execute(db->get(), ADD_DEFERRED_SQL);
    if (auto indexed = ensure_indexes(db->get()); !indexed) return fail(std::move(indexed.error()));
    return std::move(*db);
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
            return SpooledMessage{row->id, std::move(row->from_id), std::move(row->body),
                                  *created_at};
        });
}

std::expected<std::vector<std::string>, SpoolError> drain_all(std::string_view perch_id,
                                                              const std::filesystem::path& base) {
    return drain(perch_id, DRAIN_ALL_SQL, base);
}

std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(
    std::string_view perch_id, const std::filesystem::path& base) {
    return drain(perch_id, DRAIN_NON_DEFERRED_SQL, base);
}

std::expected<std::optional<std::string>, SpoolError> drain_one(std::string_view perch_id,
                                                                const std::filesystem::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());

    DrainRow row;
    {
        auto select = sqlite::prepare(db->get(), DRAIN_ONE_SQL);
        if (!select) return fail(std::move(select.error()));
        auto stepped = sqlite::step(*select);
        if (!stepped) return fail(std::move(stepped.error()));
        if (!*stepped) return std::optional<std::string>{};
        auto read = read_drain_row(select->get());
        if (!read) return fail(read.error());
        row = std::move(*read);
    }
    auto mark = prepare_bound(db->get(), MARK_SQL, row.id);
    if (!mark) return fail(std::move(mark.error()));
    if (auto done = sqlite::run(*mark); !done) return fail(std::move(done.error()));
    return delivery_text(row.from_id, row.body);
}

std::expected<void, SpoolError> mark_delivered(std::string_view perch_id,
                                               std::span<const std::int64_t> ids,
                                               const std::filesystem::path& base) {
    if (ids.empty()) return {};
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto begun = sqlite::execute(db->get(), "BEGIN IMMEDIATE"); !begun) {
        return fail(std::move(begun.error()));
    }
    {
        auto mark = sqlite::prepare(db->get(), MARK_SQL);
        if (!mark) return fail(std::move(mark.error()));
        for (const std::int64_t id : ids) {
            sqlite::reset(*mark);
            if (auto bound = sqlite::bind(*mark, 1, id); !bound) {
                return fail(std::move(bound.error()));
            }
            // Returning without COMMIT leaves the transaction to be rolled
            // back when the connection closes: none of the ids is marked.
            if (auto done = sqlite::run(*mark); !done) return fail(std::move(done.error()));
        }
    }
    if (auto committed = sqlite::execute(db->get(), "COMMIT"); !committed) {
        return fail(std::move(committed.error()));
    }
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
    (void)platform::write_file(*marker, "");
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
