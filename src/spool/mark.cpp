#include "spool/mark.hpp"

#include <chrono>
#include <utility>

#include "spool/row.hpp"
#include "spool/store.hpp"

namespace vesk {
namespace {

// Only a row that is pending now (not delivered, not expired at ?1): row ?2.
constexpr std::string_view MARK_HEAD = "UPDATE messages SET delivered = 1 WHERE ";
constexpr std::string_view AND_ID = " AND id = ?2";
constexpr std::string_view MARK_PENDING_SQL = row::join_sql<MARK_HEAD, row::PENDING, AND_ID>;

std::expected<std::vector<std::int64_t>, SpoolError> mark_pending(
    SpoolPerch perch, std::span<const std::int64_t> ids, const std::filesystem::path& base) {
    std::vector<std::int64_t> marked;
    if (ids.empty()) return marked;
    auto db = open_existing_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return marked;
    sqlite3* handle = (*db)->get();
    const std::int64_t now = spool_now();

    // Unless committed, every mark of this call rolls back.
    auto changed = in_immediate_transaction(handle, [&](sqlite3* db_handle) {
        return update_each_id(db_handle, MARK_PENDING_SQL, ids, now);
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    // A repeated id changes nothing the second time and is listed once.
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if ((*changed)[index]) marked.push_back(ids[index]);
    }
    return marked;
}

}  // namespace

std::expected<std::vector<std::int64_t>, SpoolError> mark_pending_delivered(
    std::string_view perch_id, std::span<const std::int64_t> ids,
    const std::filesystem::path& base) {
    return mark_pending(SpoolPerch::from_text(perch_id), ids, base);
}

std::expected<std::vector<std::int64_t>, SpoolError> mark_pending_delivered(
    const PerchId& perch, std::span<const std::int64_t> ids, const std::filesystem::path& base) {
    return mark_pending(perch, ids, base);
}

}  // namespace vesk
