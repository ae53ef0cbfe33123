// A thin owning layer over the SQLite C API, used inside the spool and not
// installed: connections, statements and write transactions that close
// themselves, parameter binding, stepping and strictly typed column reads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "spool/sqlite_error.hpp"

namespace vesk::sqlite {

static_assert(GENERIC_ERROR == SQLITE_ERROR);

// Closes a connection with sqlite3_close_v2; errors while closing are ignored.
// An open transaction is rolled back by SQLite.
struct CloseConnection {
    void operator()(sqlite3* db) const noexcept;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// Finalizes a prepared statement.
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept;
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens the database file at `utf8_path` read-write, creating it if missing,
// with a busy timeout of `busy_timeout_ms` set before anything else runs.
// Fails with SQLite's error when the file cannot be opened or created.
[[nodiscard]] std::expected<Connection, Failure> open(const std::string& utf8_path,
                                                      int busy_timeout_ms);

// Opens the existing database file at `utf8_path` read-only, with a busy
// timeout of `busy_timeout_ms`: nothing through this connection can change
// the file, and a missing file is not created. Fails with SQLite's error
// (CANTOPEN for a missing file). A database in write-ahead-log mode whose
// "-wal" and "-shm" files are missing gets them created beside it, as SQLite
// needs them to read such a database; they are left for the next writer.
[[nodiscard]] std::expected<Connection, Failure> open_read_only(const std::string& utf8_path,
                                                                int busy_timeout_ms);

// Compiles one SQL statement; fails with SQLite's error.
[[nodiscard]] std::expected<Statement, Failure> prepare(sqlite3* db, std::string_view sql);

// Binds an integer to parameter `index` (1-based); fails with SQLite's error.
[[nodiscard]] std::expected<void, Failure> bind(Statement& statement, int index,
                                                std::int64_t value);

// Binds a copy of `value` as UTF-8 text to parameter `index`; fails with SQLite's error.
[[nodiscard]] std::expected<void, Failure> bind(Statement& statement, int index,
                                                std::string_view value);

// Advances the statement: true when a result row is ready, false when it has
// run to completion; fails with SQLite's error.
[[nodiscard]] std::expected<bool, Failure> step(Statement& statement);

// Rewinds a statement so that it can be bound and run again.
void reset(Statement& statement);

// Steps a statement to completion, skipping any result rows; fails with the first error.
[[nodiscard]] std::expected<void, Failure> run(Statement& statement);

// Prepares `sql` (one statement without parameters) and runs it to completion.
[[nodiscard]] std::expected<void, Failure> execute(sqlite3* db, std::string_view sql);

// Number of rows the most recent INSERT, UPDATE or DELETE on `db` changed.
[[nodiscard]] std::int64_t changes(sqlite3* db);

// True when `failure` is SQLite refusing because another connection holds a
// lock (SQLITE_BUSY or SQLITE_LOCKED, any extended code): the statement may
// succeed when run again.
[[nodiscard]] bool is_lock_contention(const Failure& failure);

// An immediate write transaction on one connection. begin_immediate takes the
// write lock ("BEGIN IMMEDIATE", waiting as the busy timeout allows); commit()
// makes every change since then visible at once. A transaction that leaves
// scope uncommitted, also after a failed commit, is rolled back; errors of
// that rollback are ignored (SQLite discards an open transaction when the
// connection closes in any case). The connection must outlive the guard.
class Transaction {
  public:
    // Begins the transaction; fails with SQLite's error (busy when the lock
    // stays taken past the busy timeout), leaving no transaction open.
    [[nodiscard]] static std::expected<Transaction, Failure> begin_immediate(sqlite3* db);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Executes "COMMIT". On success the guard is spent and its destructor does
    // nothing; on failure the error is returned and the transaction is still
    // rolled back when the guard leaves scope.
    [[nodiscard]] std::expected<void, Failure> commit();

  private:
    explicit Transaction(sqlite3* db) noexcept : db_(db) {}
    void rollback() noexcept;

    sqlite3* db_ = nullptr;  // null once committed, rolled back or moved from
};

// Integer value of `column` in the current row; fails unless it is stored as an integer.
[[nodiscard]] std::expected<std::int64_t, TypeMismatch> column_int64(sqlite3_stmt* statement,
                                                                     int column);

// Text value of `column` in the current row; fails unless it is stored as
// text that is valid UTF-8.
[[nodiscard]] std::expected<std::string, TypeMismatch> column_text(sqlite3_stmt* statement,
                                                                   int column);

}  // namespace vesk::sqlite
