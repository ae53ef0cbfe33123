#include "common/spool_prune.hpp"

#include <utility>

#include "common/file_names.hpp"
#include "common/platform.hpp"
#include "common/sqlite.hpp"
#include "common/veskery.hpp"

namespace vesk {
namespace {

// Only rows the spool itself marked delivered; pending rows (delivered = 0)
// can never match.
constexpr std::string_view PRUNE_ALL_SQL = "DELETE FROM messages WHERE delivered = 1";
constexpr std::string_view PRUNE_BEFORE_SQL =
    "DELETE FROM messages WHERE delivered = 1 AND created_at < ?1";

std::unexpected<SpoolError> fail(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

// The open spool of `perch_id`, or nothing when its database file does not
// exist: the check comes first so that nothing is created.
std::expected<std::optional<sqlite::Connection>, SpoolError> open_existing(
    std::string_view perch_id, const std::filesystem::path& base) {
    if (auto checked = check_path_component(perch_id); !checked) {
        return std::unexpected(SpoolError{checked.error()});
    }
    std::filesystem::path file = base / platform::path_from_utf8(perch_id);
    file /= SPOOL_FILE;
    if (!platform::metadata(file)) return std::optional<sqlite::Connection>{};
    auto db = open_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    return std::optional<sqlite::Connection>{std::move(*db)};
}

}  // namespace

std::expected<std::int64_t, SpoolError> prune_delivered(std::string_view perch_id,
                                                        std::optional<std::int64_t> created_before,
                                                        const std::filesystem::path& base) {
    auto db = open_existing(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return 0;
    sqlite3* handle = (*db)->get();

    // The write lock is taken at BEGIN, so the delete never has to upgrade a
    // read lock under contention; closing without COMMIT rolls it all back.
    if (auto begun = sqlite::execute(handle, "BEGIN IMMEDIATE"); !begun) {
        return fail(std::move(begun.error()));
    }
    std::int64_t deleted = 0;
    {
        auto prune = sqlite::prepare(handle, created_before ? PRUNE_BEFORE_SQL : PRUNE_ALL_SQL);
        if (!prune) return fail(std::move(prune.error()));
        if (created_before) {
            if (auto bound = sqlite::bind(*prune, 1, *created_before); !bound) {
                return fail(std::move(bound.error()));
            }
        }
        if (auto done = sqlite::run(*prune); !done) return fail(std::move(done.error()));
        deleted = sqlite3_changes64(handle);
    }
    if (auto committed = sqlite::execute(handle, "COMMIT"); !committed) {
        return fail(std::move(committed.error()));
    }
    return deleted;
}

std::expected<void, SpoolError> vacuum_spool(std::string_view perch_id,
                                             const std::filesystem::path& base) {
    auto db = open_existing(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return {};
    if (auto done = sqlite::execute((*db)->get(), "VACUUM"); !done) {
        return fail(std::move(done.error()));
    }
    return {};
}

}  // namespace vesk
