#include "spool/mark.hpp"

#include <chrono>
#include <utility>

#include "spool/sqlite.hpp"

namespace vesk {
namespace {

// Only a row that is pending now: not delivered, and not expired at ?2.
constexpr std::string_view MARK_PENDING_SQL =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?2)";

std::unexpected<SpoolError> fail(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

}  // namespace

std::expected<std::vector<std::int64_t>, SpoolError> mark_pending_delivered(
    std::string_view perch_id, std::span<const std::int64_t> ids,
    const std::filesystem::path& base) {
    std::vector<std::int64_t> marked;
    if (ids.empty()) return marked;
    auto db = open_existing_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return marked;
    sqlite3* handle = (*db)->get();
    const std::int64_t now = spool_unix_time(std::chrono::system_clock::now());

    // Unless committed, every mark of this call rolls back.
    auto transaction = sqlite::Transaction::begin_immediate(handle);
    if (!transaction) return fail(std::move(transaction.error()));
    {
        auto update = sqlite::prepare(handle, MARK_PENDING_SQL);
        if (!update) return fail(std::move(update.error()));
        for (const std::int64_t id : ids) {
            sqlite::reset(*update);
            if (auto bound = sqlite::bind(*update, 1, id); !bound) {
                return fail(std::move(bound.error()));
            }
            if (auto bound = sqlite::bind(*update, 2, now); !bound) {
                return fail(std::move(bound.error()));
            }
            if (auto done = sqlite::run(*update); !done) return fail(std::move(done.error()));
            // A repeated id changes nothing the second time and is listed once.
            if (sqlite::changes(handle) > 0) marked.push_back(id);
        }
    }
    if (auto committed = transaction->commit(); !committed) {
        return fail(std::move(committed.error()));
    }
    return marked;
}

}  // namespace vesk
