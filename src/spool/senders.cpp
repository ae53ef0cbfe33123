/*
 * Answers one question about a spool through a read-only connection: the highest id among rows
 * whose sender differs from a given one. Both public forms turn their perch into a SpoolPerch and
 * share one helper, which opens, binds, steps and reads a single integer. An error of the open is
 * passed on unchanged, while a failure of the query goes through spool_failure.
 */
#include "spool/senders.hpp"

#include <utility>

#include "spool/store.hpp"

namespace vesk {
namespace {

// With ids 3 from "a" and 5 from "b", asking for anyone but "b" gives 3. MAX over no rows is NULL,
// which COALESCE turns into 0.
constexpr std::string_view NEWEST_SQL =
    "SELECT COALESCE(MAX(id), 0) FROM messages WHERE from_id <> ?1";

std::expected<std::int64_t, SpoolError> newest_not_from(SpoolPerch perch, std::string_view sender,
                                                        const std::filesystem::path& base) {
    auto db = open_spool_read_only(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return 0;
    auto query = sqlite::prepare((*db)->get(), NEWEST_SQL);
    if (!query) return spool_failure(std::move(query.error()));
    if (auto bound = sqlite::bind(*query, 1, sender); !bound)
        return spool_failure(std::move(bound.error()));
    auto row = sqlite::step(*query);
    if (!row) return spool_failure(std::move(row.error()));
    if (!*row) return 0;
    auto newest = sqlite::column_int64(query->get(), 0);
    if (!newest) return spool_failure(newest.error());
    return *newest;
}

}  // namespace

std::expected<std::int64_t, SpoolError> newest_message_not_from(std::string_view perch_id,
                                                                std::string_view sender,
                                                                const std::filesystem::path& base) {
    return newest_not_from(SpoolPerch::from_text(perch_id), sender, base);
}

std::expected<std::int64_t, SpoolError> newest_message_not_from(const PerchId& perch,
                                                                std::string_view sender,
                                                                const std::filesystem::path& base) {
    return newest_not_from(perch, sender, base);
}

}  // namespace vesk
