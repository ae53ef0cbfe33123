/*
 * Answers four read-only questions about a perch's spool: how much is pending, how much is out
 * under lease, which messages are pending, and which given ids are still stored. The public
 * functions turn a text id or a PerchId into a SpoolPerch, open the database read-only and run a
 * query against it. An open that finds no spool is a success with an empty answer, while failures
 * travel back as SpoolError. Pending and leased rows are judged against the time bound to ?1, so
 * expired rows drop out without being purged.
 */
#include "spool/summary.hpp"

#include <chrono>
#include <utility>

#include "spool/row.hpp"
#include "spool/spool_perch.hpp"
#include "spool/store.hpp"

namespace vesk {
namespace {

// The counts of the pending rows, with the non-deferred count and the newest
// creation time taken in the same pass; ?1 is the current time.
constexpr std::string_view SUMMARY_HEAD =
    "SELECT COUNT(*), COALESCE(SUM(deferred = 0), 0), MAX(created_at) FROM messages WHERE ";
// SUM over no rows is NULL, so COALESCE makes it 0. Pending rows with deferred 0, 1, 0 and
// created_at 10, 30, 20 give 3, 2 and 30: the newest time may belong to a deferred message.
constexpr std::string_view SUMMARY_SQL = row::join_sql<SUMMARY_HEAD, row::PENDING>;

// The handed-out rows under a lease not yet released that have not expired
// at ?1. A message with a lease record is delivered; recovery makes it pending.
constexpr std::string_view LEASED_HEAD =
    "SELECT COUNT(*) FROM leases JOIN messages ON messages.id = leases.message_id WHERE "
    "messages.delivered = 1 AND ";
// The inner join drops a lease whose message row is gone.
constexpr std::string_view LEASED_SQL = row::join_sql<LEASED_HEAD, row::UNEXPIRED>;

// Whether a row with the id ?1 is stored, whatever its state.
constexpr std::string_view STORED_SQL = "SELECT 1 FROM messages WHERE id = ?1";

}  // namespace

// The form that the text and PerchId overloads end in.
std::expected<SpoolSummary, SpoolError> spool_summary(SpoolPerch perch,
                                                      const std::filesystem::path& base) {
    // A missing spool holds nothing, and looking must not create it.
    auto db = open_spool_read_only(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    // Two layers: the expected holds a failure, the optional inside it is empty when there is no
    // spool.
    if (!*db) return SpoolSummary{};
    // Read after the open, which may have waited for a lock, so that rows that expired meanwhile
    // are not counted.
    const std::int64_t now = spool_now();
    // The statement borrows the connection's handle; declared after db, it is destroyed before it.
    auto query = prepare_bound((*db)->get(), SUMMARY_SQL, now);
    if (!query) return spool_failure(std::move(query.error()));
    auto row = sqlite::step(*query);
    if (!row) return spool_failure(std::move(row.error()));
    // An aggregate without GROUP BY gives one row even for an empty table, so no row is treated as
    // a failure, not as zero.
    if (!*row) {
        return spool_failure(
            sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "summary returned no row"});
    }

    SpoolSummary summary;
    auto pending = sqlite::column_int64(query->get(), 0);
    if (!pending) return spool_failure(pending.error());
    auto non_deferred = sqlite::column_int64(query->get(), 1);
    if (!non_deferred) return spool_failure(non_deferred.error());
    summary.pending = *pending;
    summary.pending_non_deferred = *non_deferred;
    // MAX over no rows is NULL: no pending message, no time.
    if (sqlite3_column_type(query->get(), 2) != SQLITE_NULL) {
        auto newest = sqlite::column_int64(query->get(), 2);
        if (!newest) return spool_failure(newest.error());
        summary.newest_pending_at = *newest;
    }
    return summary;
}

namespace {

std::expected<std::vector<SpooledMessage>, SpoolError> pending_in(
    SpoolPerch perch, const std::filesystem::path& base) {
    auto db = open_spool_read_only(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    std::vector<SpooledMessage> messages;
    if (!*db) return messages;
    const std::int64_t now = spool_now();
    // The query filters out expired rows itself, since this connection cannot delete them.
    auto query = prepare_bound((*db)->get(), row::unpurged_listing_sql(), now);
    if (!query) return spool_failure(std::move(query.error()));
    // As peek_all: an unreadable row is left out, a failing step ends the list.
    return row::read_all(*query).messages;
}

std::expected<std::vector<std::int64_t>, SpoolError> stored_in(SpoolPerch perch,
                                                               std::span<const std::int64_t> ids,
                                                               const std::filesystem::path& base) {
    std::vector<std::int64_t> stored;
    // Returns before the open, so with no ids even a bad perch id or an unreadable spool gives an
    // empty list, not an error.
    if (ids.empty()) return stored;
    auto db = open_spool_read_only(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return stored;
    auto query = sqlite::prepare((*db)->get(), STORED_SQL);
    if (!query) return spool_failure(std::move(query.error()));
    for (const auto id : ids) {
        // SQLite refuses to bind to a statement that has been stepped and not reset. The reset
        // also ends the previous read, so the ids are looked up one by one, not in one snapshot.
        sqlite::reset(*query);
        if (auto bound = sqlite::bind(*query, 1, id); !bound) {
            return spool_failure(std::move(bound.error()));
        }
        auto row = sqlite::step(*query);
        if (!row) return spool_failure(std::move(row.error()));
        // Duplicates are kept: ids 7, 9, 7 with only 7 stored give 7, 7.
        if (*row) stored.push_back(id);
    }
    return stored;
}

}  // namespace

std::expected<SpoolSummary, SpoolError> spool_summary(std::string_view perch_id,
                                                      const std::filesystem::path& base) {
    return spool_summary(SpoolPerch::from_text(perch_id), base);
}

std::expected<SpoolSummary, SpoolError> spool_summary(const PerchId& perch,
                                                      const std::filesystem::path& base) {
    // The explicit SpoolPerch selects the overload that does the work; passing perch as it is
    // would call this function again without end.
    return spool_summary(SpoolPerch(perch), base);
}

std::expected<std::int64_t, SpoolError> leased_count(std::string_view perch_id,
                                                     const std::filesystem::path& base) {
    auto db = open_spool_read_only(SpoolPerch::from_text(perch_id), base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return 0;
    const auto has_leases = has_leases_table((*db)->get());
    if (!has_leases) return std::unexpected(has_leases.error());
    // Checked first because preparing the join without a leases table would fail instead of giving
    // 0.
    if (!*has_leases) return 0;
    auto query = prepare_bound((*db)->get(), LEASED_SQL, spool_now());
    if (!query) return spool_failure(std::move(query.error()));
    auto row = sqlite::step(*query);
    if (!row) return spool_failure(std::move(row.error()));
    if (!*row) {
        return spool_failure(
            sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "leased count returned no row"});
    }
    auto count = sqlite::column_int64(query->get(), 0);
    if (!count) return spool_failure(count.error());
    return *count;
}

std::expected<std::vector<SpooledMessage>, SpoolError> pending_messages(
    std::string_view perch_id, const std::filesystem::path& base) {
    return pending_in(SpoolPerch::from_text(perch_id), base);
}

std::expected<std::vector<SpooledMessage>, SpoolError> pending_messages(
    const PerchId& perch, const std::filesystem::path& base) {
    // pending_in has a single form, so the PerchId converts implicitly here.
    return pending_in(perch, base);
}

std::expected<std::vector<std::int64_t>, SpoolError> stored_message_ids(
    std::string_view perch_id, std::span<const std::int64_t> ids,
    const std::filesystem::path& base) {
    return stored_in(SpoolPerch::from_text(perch_id), ids, base);
}

std::expected<std::vector<std::int64_t>, SpoolError> stored_message_ids(
    const PerchId& perch, std::span<const std::int64_t> ids, const std::filesystem::path& base) {
    return stored_in(perch, ids, base);
}

}  // namespace vesk
