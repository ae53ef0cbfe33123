/*
 * Opens a spool for looking only, in steps ordered so that an absent spool ends as an empty
 * optional rather than an error. The perch id is checked before it becomes part of a path, the
 * file is looked up before SQLite is asked to open it, and the schema is queried before the
 * connection is handed on.
 */
#include "spool/read_only.hpp"

#include <utility>

#include "perch/file_names.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

// Whether the database has the spool's table; reads the schema only.
constexpr std::string_view HAS_MESSAGES_TABLE_SQL =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";

std::unexpected<SpoolError> fail(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

}  // namespace

std::expected<std::optional<sqlite::Connection>, SpoolError> open_spool_read_only(
    std::string_view perch_id, const std::filesystem::path& base) {
    if (auto checked = check_path_component(perch_id); !checked) {
        return std::unexpected(SpoolError{checked.error()});
    }
    std::filesystem::path file = base / platform::path_from_utf8(perch_id);
    file /= SPOOL_FILE;
    // Looked up before the open because SQLite reports a missing file with the same general
    // cannot-open code as other failures, so the two could not be told apart afterwards.
    if (auto found = platform::metadata(file); !found) {
        if (platform::is_not_found(found.error())) return std::optional<sqlite::Connection>{};
        return std::unexpected(SpoolError{SpoolUnreachable{file, found.error()}});
    }
    const auto utf8_path = platform::path_to_utf8(file);
    if (!utf8_path) return std::unexpected(SpoolError{SpoolInvalidPath{file}});
    auto db = sqlite::open_read_only(*utf8_path, SPOOL_BUSY_TIMEOUT_MS);
    if (!db) return fail(std::move(db.error()));

    auto query = sqlite::prepare(db->get(), HAS_MESSAGES_TABLE_SQL);
    if (!query) return fail(std::move(query.error()));
    auto row = sqlite::step(*query);
    if (!row) return fail(std::move(row.error()));
    const bool has_table = *row && sqlite3_column_int64(query->get(), 0) > 0;
    query.value().reset();  // finalized before the connection is handed on
    if (!has_table) return std::optional<sqlite::Connection>{};
    return std::optional<sqlite::Connection>{std::move(*db)};
}

}  // namespace vesk
