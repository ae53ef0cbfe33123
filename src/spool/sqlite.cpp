/*
 * Turns calls to the SQLite C API into std::expected results, so a failure travels as a value
 * holding the codes and a copied message. A caller opens a connection, prepares a statement, binds
 * its parameters, steps it and reads columns from the current row; execute joins preparing and
 * running for SQL without parameters. Failures that SQLite reports pass through failure_of, which
 * reads the connection's last error, so it has to run before another call on that connection
 * replaces it. Transaction goes through execute to begin and commit, and rolls back whatever is
 * still open when its guard ends.
 */
#include "spool/sqlite.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace vesk::sqlite {
namespace {

// The failure SQLite recorded on `db` for the call that returned `rc`.
Failure failure_of(sqlite3* db, int rc) {
    Failure failure;
    // `db` is null when SQLite could not even allocate a connection; `rc` is then all there is to
    // report.
    failure.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // The connection's last error may be older than `rc` when `rc` did not
    // set it (a misuse report, for one); the returned code wins then.
    if ((failure.extended_code & 0xff) != (rc & 0xff)) failure.extended_code = rc;
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY. is_lock_contention compares this field and so matches every extended form.
    failure.code = rc & 0xff;
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Copied, because SQLite owns the text and may overwrite it on the next call.
    if (text != nullptr) failure.message = text;
    return failure;
}

// Must run before the value is read: a column read may convert the value, after which SQLite
// leaves its reported type undefined.
ValueType value_type_at(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return ValueType::Integer;
        case SQLITE_FLOAT:
            return ValueType::Real;
        case SQLITE_TEXT:
            return ValueType::Text;
        case SQLITE_BLOB:
            return ValueType::Blob;
        default:
            return ValueType::Null;
    }
}

}  // namespace

std::string_view value_type_name(ValueType type) {
    switch (type) {
        case ValueType::Integer:
            return "integer";
        case ValueType::Real:
            return "real";
        case ValueType::Text:
            return "text";
        case ValueType::Blob:
            return "blob";
        case ValueType::Null:
            return "null";
    }
    return "unknown";
}

void CloseConnection::operator()(sqlite3* db) const noexcept {
    // With statements still unfinalized, the v2 form delays the real close until the last one is
    // gone, so a Connection and its Statements may be destroyed in either order.
    sqlite3_close_v2(db);
}

void FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

namespace {

std::expected<Connection, Failure> open_with(const std::string& utf8_path, int flags,
                                             int busy_timeout_ms) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(utf8_path.c_str(), &raw, flags, nullptr);
    Connection db(raw);  // owns the handle even when the open failed
    if (rc != SQLITE_OK) return std::unexpected(failure_of(db.get(), rc));
    if (const int set = sqlite3_busy_timeout(db.get(), busy_timeout_ms); set != SQLITE_OK) {
        return std::unexpected(failure_of(db.get(), set));
    }
    return db;
}

}  // namespace

std::expected<Connection, Failure> open(const std::string& utf8_path, int busy_timeout_ms) {
    return open_with(utf8_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms);
}

std::expected<Connection, Failure> open_read_only(const std::string& utf8_path,
                                                  int busy_timeout_ms) {
    return open_with(utf8_path, SQLITE_OPEN_READONLY, busy_timeout_ms);
}

std::expected<Statement, Failure> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so `sql` need not end in a null byte. Without a tail pointer, text
    // after the first statement is ignored.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK) return std::unexpected(failure_of(db, rc));
    if (!statement) {
        // Only whitespace or a comment: nothing that could run.
        return std::unexpected(Failure{SQLITE_MISUSE, SQLITE_MISUSE, "empty SQL statement"});
    }
    return statement;
}

// SQLite refuses an index outside the statement's parameters, and also a statement that has been
// stepped but not reset.
std::expected<void, Failure> bind(Statement& statement, int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement.get(), index, value);
    if (rc != SQLITE_OK) return std::unexpected(failure_of(sqlite3_db_handle(statement.get()), rc));
    return {};
}

std::expected<void, Failure> bind(Statement& statement, int index, std::string_view value) {
    const int rc = sqlite3_bind_text64(statement.get(), index, value.data(), value.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(failure_of(sqlite3_db_handle(statement.get()), rc));
    return {};
}

std::expected<bool, Failure> step(Statement& statement) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(failure_of(sqlite3_db_handle(statement.get()), rc));
}

void reset(Statement& statement) {
    // Bindings survive a reset, so a parameter that is not bound again keeps its old value. The
    // ignored result only repeats the error of the last step.
    sqlite3_reset(statement.get());
}

std::expected<void, Failure> run(Statement& statement) {
    for (;;) {
        auto stepped = step(statement);
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (!*stepped) return {};
    }
}

std::expected<void, Failure> execute(sqlite3* db, std::string_view sql) {
    auto statement = prepare(db, sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return run(*statement);
}

std::int64_t changes(sqlite3* db) {
    return sqlite3_changes(db);
}

bool is_lock_contention(const Failure& failure) {
    return failure.code == SQLITE_BUSY || failure.code == SQLITE_LOCKED;
}

std::expected<Transaction, Failure> Transaction::begin_immediate(sqlite3* db) {
    if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    // Without this check, a self-move would roll back the transaction it is meant to keep.
    if (this != &other) {
        rollback();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Transaction::~Transaction() {
    rollback();
}

std::expected<void, Failure> Transaction::commit() {
    if (db_ == nullptr) {
        return std::unexpected(
            Failure{SQLITE_MISUSE, SQLITE_MISUSE, "no transaction is open on this guard"});
    }
    if (auto committed = execute(db_, "COMMIT"); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    // Cleared only after success: a COMMIT refused as busy leaves the transaction open, and the
    // guard must still be able to roll it back.
    db_ = nullptr;
    return {};
}

void Transaction::rollback() noexcept {
    // SQLite may have ended the transaction itself after an error; a ROLLBACK
    // then would only be refused.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
        // Called directly because execute may build a Failure, whose string could throw out of
        // this noexcept function.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    db_ = nullptr;
}

std::expected<std::int64_t, TypeMismatch> column_int64(sqlite3_stmt* statement, int column) {
    const ValueType found = value_type_at(statement, column);
    // SQLite would otherwise convert silently, reading the text '12' as 12 and NULL as 0.
    if (found != ValueType::Integer) {
        return std::unexpected(TypeMismatch{column, ValueType::Integer, found});
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
}

std::expected<std::string, TypeMismatch> column_text(sqlite3_stmt* statement, int column) {
    const ValueType found = value_type_at(statement, column);
    if (found != ValueType::Text) {
        return std::unexpected(TypeMismatch{column, ValueType::Text, found});
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // Asked after sqlite3_column_text, so that it counts the UTF-8 bytes of that result. Using the
    // count keeps text with an embedded zero byte whole.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    std::string text = bytes != nullptr ? std::string(bytes, size) : std::string();
    if (!is_valid_utf8(text)) {
        return std::unexpected(TypeMismatch{column, ValueType::Text, ValueType::Text});
    }
    return text;
}

}  // namespace vesk::sqlite
