#include "common/spool_summary.hpp"

#include <chrono>
#include <utility>


namespace vesk {
namespace {

// The pending rule of the counts (not delivered, not expired at ?1), with the
// non-deferred count and the newest creation time taken in the same pass.
constexpr std::string_view SUMMARY_SQL =
    "SELECT COUNT(*), COALESCE(SUM(deferred = 0), 0), MAX(created_at) FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

std::unexpected<SpoolError> fail(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

std::unexpected<SpoolError> fail(sqlite::TypeMismatch mismatch) {
    return std::unexpected(SpoolError{mismatch});
}

}  // namespace

std::expected<SpoolSummary, SpoolError> spool_summary(std::string_view perch_id,
                                                      const std::filesystem::path& base) {
    // A missing spool holds nothing, and looking must not create it.
    auto db = open_existing_spool(perch_id, base);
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

}  // namespace vesk
