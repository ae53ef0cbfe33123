#include "spool/prune.hpp"

#include <utility>

#include "spool/store.hpp"

namespace vesk {
namespace {

// Only rows the spool itself marked delivered; pending rows (delivered = 0)
// can never match.
constexpr std::string_view PRUNE_ALL_SQL = "DELETE FROM messages WHERE delivered = 1";
constexpr std::string_view PRUNE_BEFORE_SQL =
    "DELETE FROM messages WHERE delivered = 1 AND created_at < ?1";
// Where hand-outs have left leases: a leased message is delivered only until
// its holder puts it back or its lease is recovered, so it is spared.
constexpr std::string_view PRUNE_ALL_UNLEASED_SQL =
    "DELETE FROM messages WHERE delivered = 1 AND id NOT IN (SELECT message_id FROM leases)";
constexpr std::string_view PRUNE_BEFORE_UNLEASED_SQL =
    "DELETE FROM messages WHERE delivered = 1 AND created_at < ?1 AND "
    "id NOT IN (SELECT message_id FROM leases)";

std::expected<std::int64_t, SpoolError> prune(SpoolPerch perch,
                                              std::optional<std::int64_t> created_before,
                                              const std::filesystem::path& base) {
    auto db = open_existing_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return 0;
    sqlite3* handle = (*db)->get();

    // The write lock is taken at the start, so the delete never has to
    // upgrade a read lock under contention; unless committed, it all rolls back.
    auto transaction = sqlite::Transaction::begin_immediate(handle);
    if (!transaction) return spool_failure(std::move(transaction.error()));
    // Asked under the write lock, so no hand-out creates the table meanwhile.
    auto leased = has_leases_table(handle);
    if (!leased) return std::unexpected(std::move(leased.error()));
    const std::string_view sql =
        *leased ? (created_before ? PRUNE_BEFORE_UNLEASED_SQL : PRUNE_ALL_UNLEASED_SQL)
                : (created_before ? PRUNE_BEFORE_SQL : PRUNE_ALL_SQL);
    std::int64_t deleted = 0;
    {
        auto prune = sqlite::prepare(handle, sql);
        if (!prune) return spool_failure(std::move(prune.error()));
        if (created_before) {
            if (auto bound = sqlite::bind(*prune, 1, *created_before); !bound) {
                return spool_failure(std::move(bound.error()));
            }
        }
        if (auto done = sqlite::run(*prune); !done) return spool_failure(std::move(done.error()));
        deleted = sqlite::changes(handle);
    }
    if (auto committed = transaction->commit(); !committed) {
        return spool_failure(std::move(committed.error()));
    }
    return deleted;
}

std::expected<void, SpoolError> vacuum(SpoolPerch perch, const std::filesystem::path& base) {
    auto db = open_existing_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return {};
    if (auto done = sqlite::execute((*db)->get(), "VACUUM"); !done) {
        return spool_failure(std::move(done.error()));
    }
    return {};
}

}  // namespace

std::expected<std::int64_t, SpoolError> prune_delivered(std::string_view perch_id,
                                                        std::optional<std::int64_t> created_before,
                                                        const std::filesystem::path& base) {
    return prune(SpoolPerch::from_text(perch_id), created_before, base);
}

std::expected<std::int64_t, SpoolError> prune_delivered(const PerchId& perch,
                                                        std::optional<std::int64_t> created_before,
                                                        const std::filesystem::path& base) {
    return prune(perch, created_before, base);
}

std::expected<void, SpoolError> vacuum_spool(std::string_view perch_id,
                                             const std::filesystem::path& base) {
    return vacuum(SpoolPerch::from_text(perch_id), base);
}

std::expected<void, SpoolError> vacuum_spool(const PerchId& perch,
                                             const std::filesystem::path& base) {
    return vacuum(perch, base);
}

}  // namespace vesk
