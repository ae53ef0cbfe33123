#include "spool/summary.hpp"

#include <chrono>
#include <utility>

#include "spool/read_only.hpp"

namespace vesk {
namespace {

// The pending rule of the counts (not delivered, not expired at ?1), with the
// non-deferred count and the newest creation time taken in the same pass.
constexpr std::string_view SUMMARY_SQL =
    "SELECT COUNT(*), COALESCE(SUM(deferred = 0), 0), MAX(created_at) FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// peek_all's listing, with the expired rows left out here instead of purged
// before it, and with the deferred flag.
constexpr std::string_view PENDING_SQL =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC";

std::unexpected<SpoolError> fail(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

std::unexpected<SpoolError> fail(sqlite::TypeMismatch mismatch) {
    return std::unexpected(SpoolError{mismatch});
}

// One row of PENDING_SQL; every column must hold its type.
std::expected<SpooledMessage, sqlite::TypeMismatch> read_pending_row(sqlite3_stmt* statement) {
    auto id = sqlite::column_int64(statement, 0);
    if (!id) return std::unexpected(id.error());
    auto from_id = sqlite::column_text(statement, 1);
    if (!from_id) return std::unexpected(from_id.error());
    auto body = sqlite::column_text(statement, 2);
    if (!body) return std::unexpected(body.error());
    auto created_at = sqlite::column_int64(statement, 3);
    if (!created_at) return std::unexpected(created_at.error());
    auto deferred = sqlite::column_int64(statement, 4);
    if (!deferred) return std::unexpected(deferred.error());
    return SpooledMessage{*id, std::move(*from_id), std::move(*body), *created_at, *deferred != 0};
}

}  // namespace

std::expected<SpoolSummary, SpoolError> spool_summary(std::string_view perch_id,
                                                      const std::filesystem::path& base) {
    // A missing spool holds nothing, and looking must not create it.
    auto db = open_spool_read_only(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return SpoolSummary{};
    const std::int64_t now = spool_unix_time(std::chrono::system_clock::now());
    auto query = sqlite::prepare((*db)->get(), SUMMARY_SQL);
    if (!query) return fail(std::move(query.error()));
    if (auto bound = sqlite::bind(*query, 1, now); !bound) return fail(std::move(bound.error()));
    auto row = sqlite::step(*query);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "summary returned no row"});

    SpoolSummary summary;
    auto pending = sqlite::column_int64(query->get(), 0);
    if (!pending) return fail(pending.error());
    auto non_deferred = sqlite::column_int64(query->get(), 1);
    if (!non_deferred) return fail(non_deferred.error());
    summary.pending = *pending;
    summary.pending_non_deferred = *non_deferred;
    // MAX over no rows is NULL: no pending message, no time.
    if (sqlite3_column_type(query->get(), 2) != SQLITE_NULL) {
        auto newest = sqlite::column_int64(query->get(), 2);
        if (!newest) return fail(newest.error());
        summary.newest_pending_at = *newest;
    }
    return summary;
}

std::expected<std::vector<SpooledMessage>, SpoolError> pending_messages(
    std::string_view perch_id, const std::filesystem::path& base) {
    auto db = open_spool_read_only(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    std::vector<SpooledMessage> messages;
    if (!*db) return messages;
    const std::int64_t now = spool_unix_time(std::chrono::system_clock::now());
    auto query = sqlite::prepare((*db)->get(), PENDING_SQL);
    if (!query) return fail(std::move(query.error()));
    if (auto bound = sqlite::bind(*query, 1, now); !bound) return fail(std::move(bound.error()));
    // As peek_all: an unreadable row is skipped, a failing step ends the list.
    for (;;) {
        auto stepped = sqlite::step(*query);
        if (!stepped || !*stepped) break;
        if (auto row = read_pending_row(query->get())) messages.push_back(std::move(*row));
    }
    return messages;
}

}  // namespace vesk
