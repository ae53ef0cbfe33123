// The spool's store: the file base/perch_id/spool.db, its schema (the messages
// table and its indexes, the leases table), the connections the operations
// open on it, the purge of expired rows, and what every operation shares to
// run its statements (failures as SpoolError, binding, one retry loop for a
// lock that SQLite refuses at once). Internal to the spool (not installed):
// it hands out SQLite connections.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/spool_perch.hpp"
#include "spool/sqlite.hpp"

namespace vesk {

// How a connection to a spool is opened.
struct SpoolOpenOptions {
    // A statement that meets another connection's lock retries for this long
    // before it fails as busy; the open's own retries share the budget.
    std::chrono::milliseconds busy_timeout{SPOOL_BUSY_TIMEOUT_MS};

    bool operator==(const SpoolOpenOptions&) const = default;
};

// An open, configured connection to base/perch_id/spool.db, creating the
// directory with every missing parent, the database and the table when missing
// and adding the delivered and deferred columns to an older table. Last, it
// adds the two partial indexes of pending and of expiring rows when they are
// missing; a spool where they cannot be made (read-only, write lock held
// elsewhere) is used without them, and no open waits for the write lock to
// make them. Fails on an id that is not one plain path component (nothing
// created), a directory that cannot be created, a path that is not UTF-8, or an
// SQLite failure. Another connection's lock is waited for up to
// options.busy_timeout from the open, also where SQLite refuses a statement at
// once instead of waiting (as it does when several processes create one new
// spool together); a lock held longer fails as busy.
[[nodiscard]] std::expected<sqlite::Connection, SpoolError> open_spool(
    SpoolPerch perch, const std::filesystem::path& base, const SpoolOpenOptions& options = {});

// open_spool for a perch id given as text.
[[nodiscard]] std::expected<sqlite::Connection, SpoolError> open_spool(
    std::string_view perch_id, const std::filesystem::path& base,
    const SpoolOpenOptions& options = {});

// As open_spool, but for a spool that exists already: nothing, with nothing
// created, when base/perch_id/spool.db does not exist. Any other failure to
// look at that file (a loop of links, no access) is SpoolUnreachable.
[[nodiscard]] std::expected<std::optional<sqlite::Connection>, SpoolError> open_existing_spool(
    SpoolPerch perch, const std::filesystem::path& base, const SpoolOpenOptions& options = {});

// A read-only connection to base/perch_id/spool.db with the busy timeout of
// `options`, for a look that must never create a directory, a spool, a table
// or an index, nor change a database found at spool.db: it never sets the
// journal mode, never migrates and never makes an index, and nothing through
// it can write to the database. Nothing, with nothing touched, when there is
// no spool to look at: no perch directory, no spool.db, or a database without
// a "messages" table (a 0-byte file, a spool that a sender is creating at this
// moment, another program's database), which all hold no message. A spool in
// write-ahead-log mode whose "-wal" and "-shm" files are missing gets them
// beside it (SQLite needs them to read it); the database itself stays byte for
// byte as it was. Fails on a perch id that is not one plain path component
// (nothing touched), with SpoolUnreachable when the directory or the file
// cannot be looked at for another reason (a loop of links, no access), with
// SpoolInvalidPath, or with SQLite's failure (a file that is not a database, a
// lock held past the busy timeout).
[[nodiscard]] std::expected<std::optional<sqlite::Connection>, SpoolError> open_spool_read_only(
    SpoolPerch perch, const std::filesystem::path& base, const SpoolOpenOptions& options = {});

// Deletes expired rows (delivered or not) on an open spool connection.
[[nodiscard]] std::expected<void, SpoolError> purge_expired(sqlite3* db);

// Creates the leases table (see spool/lease.hpp) when it is missing.
[[nodiscard]] std::expected<void, SpoolError> create_leases_table(sqlite3* db);

// Whether the spool open on `db` has the leases table; fails with the SQLite
// failure of the schema query.
[[nodiscard]] std::expected<bool, SpoolError> has_leases_table(sqlite3* db);

// The current Unix time in whole seconds, as spool_unix_time reads it.
[[nodiscard]] std::int64_t spool_now();

// An SQLite failure or a value of the wrong type as the error of an operation.
[[nodiscard]] std::unexpected<SpoolError> spool_failure(sqlite::Failure failure);
[[nodiscard]] std::unexpected<SpoolError> spool_failure(sqlite::TypeMismatch mismatch);

// True when `error` is SQLite refusing because another connection holds a lock.
[[nodiscard]] bool is_lock_contention(const SpoolError& error);

// Prepares `sql` and binds `values` (integers or texts) to its parameters
// ?1, ?2, ... in order; fails with SQLite's error.
template <typename... Values>
[[nodiscard]] std::expected<sqlite::Statement, sqlite::Failure> prepare_bound(
    sqlite3* db, std::string_view sql, const Values&... values) {
    auto statement = sqlite::prepare(db, sql);
    if (!statement) return statement;
    int index = 0;
    std::expected<void, sqlite::Failure> bound;
    [[maybe_unused]] const auto bind_next = [&](const auto& value) {
        if (bound) bound = sqlite::bind(*statement, ++index, value);
    };
    (bind_next(values), ...);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return statement;
}

// Marks rows by id, within the caller's transaction (outside one, each run
// commits on its own): prepares `sql` once and runs it for each of `ids` in
// order, with `leading` (integers or texts) bound to ?1, ?2, ... and the id to
// the parameter after them. Returns, for each id, whether its run changed a
// row. Fails at the first statement that fails; the runs before it stay for
// the caller's transaction to roll back.
template <typename... Leading>
[[nodiscard]] std::expected<std::vector<bool>, SpoolError> update_each_id(
    sqlite3* db, std::string_view sql, std::span<const std::int64_t> ids,
    const Leading&... leading) {
    auto update = prepare_bound(db, sql, leading...);
    if (!update) return spool_failure(std::move(update.error()));
    constexpr int id_parameter = static_cast<int>(sizeof...(Leading)) + 1;
    std::vector<bool> changed;
    changed.reserve(ids.size());
    for (const std::int64_t id : ids) {
        sqlite::reset(*update);  // keeps the leading values bound
        if (auto bound = sqlite::bind(*update, id_parameter, id); !bound) {
            return spool_failure(std::move(bound.error()));
        }
        if (auto done = sqlite::run(*update); !done) return spool_failure(std::move(done.error()));
        changed.push_back(sqlite::changes(db) > 0);
    }
    return changed;
}

// Runs `work(db)` (returning a std::expected whose error is a SpoolError)
// inside one immediate transaction and commits it. Nothing of it stays when
// the begin, `work` or the commit fails; that failure is returned.
template <typename Work>
[[nodiscard]] auto in_immediate_transaction(sqlite3* db, Work work)
    -> std::invoke_result_t<Work, sqlite3*> {
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) return spool_failure(std::move(transaction.error()));
    auto done = work(db);
    if (!done) return done;
    if (auto committed = transaction->commit(); !committed) {
        return spool_failure(std::move(committed.error()));
    }
    return done;
}

// Pauses between attempts that another connection's lock refused: doubling
// from the first to the last.
inline constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{1};
inline constexpr std::chrono::milliseconds LAST_RETRY_PAUSE{20};

// The one retry loop of the spool: runs `attempt` (which returns a
// std::expected whose error is an sqlite::Failure or a SpoolError) again
// after a short pause for as long as it fails because another connection
// holds a lock and `deadline` has not passed; returns its first other result,
// or its last refusal at the deadline. For what SQLite refuses at once,
// without waiting through the busy timeout, and for budgets longer than it.
template <typename Attempt>
[[nodiscard]] auto retry_while_locked(std::chrono::steady_clock::time_point deadline,
                                      Attempt attempt) -> std::invoke_result_t<Attempt> {
    using std::chrono::milliseconds;
    auto pause = FIRST_RETRY_PAUSE;
    for (;;) {
        auto result = attempt();
        if (result || !is_lock_contention(result.error())) return result;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return result;
        platform::sleep_for(std::min(pause, std::chrono::ceil<milliseconds>(deadline - now)));
        pause = std::min(pause * 2, LAST_RETRY_PAUSE);
    }
}

}  // namespace vesk
