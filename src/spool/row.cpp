/*
 * Builds the listing statements at compile time and turns their rows into messages. A caller picks
 * a statement by columns and scope, prepares it, and passes it to read for the current row or to
 * read_all for the whole list. Reading goes by column position, so a statement must select a
 * leading part of COLUMNS in that order.
 */
#include "spool/row.hpp"

#include <utility>

namespace vesk::row {
namespace {

constexpr std::string_view SELECT = "SELECT ";
constexpr std::string_view FROM_WHERE = " FROM messages WHERE ";
constexpr std::string_view IN_ID_ORDER = " ORDER BY id ASC";
constexpr std::string_view ONLY_FIRST = " LIMIT 1";

// A listing after a purge, by scope: the pending rows, the ordinary ones, the
// oldest one.
template <const std::string_view& Columns>
constexpr std::string_view ALL_AFTER_PURGE =
    join_sql<SELECT, Columns, FROM_WHERE, NOT_DELIVERED, IN_ID_ORDER>;
template <const std::string_view& Columns>
constexpr std::string_view ORDINARY_AFTER_PURGE =
    join_sql<SELECT, Columns, FROM_WHERE, NOT_DELIVERED, AND, ORDINARY, IN_ID_ORDER>;
template <const std::string_view& Columns>
constexpr std::string_view FIRST_AFTER_PURGE =
    join_sql<SELECT, Columns, FROM_WHERE, NOT_DELIVERED, IN_ID_ORDER, ONLY_FIRST>;

template <const std::string_view& Columns>
constexpr std::string_view after_purge(DrainScope scope) {
    // All leaves the switch for the shared return, so the function still yields a listing for a
    // value outside the enumeration.
    switch (scope) {
        case DrainScope::NonDeferred:
            return ORDINARY_AFTER_PURGE<Columns>;
        case DrainScope::One:
            return FIRST_AFTER_PURGE<Columns>;
        case DrainScope::All:
            break;
    }
    return ALL_AFTER_PURGE<Columns>;
}

// PENDING brings in ?1, which must be bound before stepping: left NULL, it would drop the rows
// with a positive lifetime. A row created at 100 with a lifetime of 60 is listed while ?1 is at
// most 160.
constexpr std::string_view UNPURGED = join_sql<SELECT, COLUMNS, FROM_WHERE, PENDING, IN_ID_ORDER>;

}  // namespace

std::string_view listing_sql(Columns columns, DrainScope scope) {
    switch (columns) {
        case Columns::Text:
            return after_purge<TEXT_COLUMNS>(scope);
        case Columns::Timed:
            return after_purge<TIMED_COLUMNS>(scope);
        case Columns::All:
            break;
    }
    return after_purge<COLUMNS>(scope);
}

std::string_view unpurged_listing_sql() {
    return UNPURGED;
}

std::expected<SpooledMessage, sqlite::TypeMismatch> read(sqlite3_stmt* statement) {
    auto id = sqlite::column_int64(statement, 0);
    if (!id) return std::unexpected(id.error());
    auto from_id = sqlite::column_text(statement, 1);
    if (!from_id) return std::unexpected(from_id.error());
    auto body = sqlite::column_text(statement, 2);
    if (!body) return std::unexpected(body.error());
    SpooledMessage message{*id, std::move(*from_id), std::move(*body)};
    const int selected = sqlite3_column_count(statement);
    // The column count shows what was selected: 3 for Text, 4 for Timed, 5 for All. SQLite leaves
    // reading a column beyond the count undefined.
    if (selected > 3) message.created_at = sqlite::column_int64(statement, 3).value_or(0);
    if (selected > 4) message.deferred = sqlite::column_int64(statement, 4).value_or(1) != 0;
    return message;
}

Listing read_all(sqlite::Statement& statement, std::size_t limit) {
    Listing listing;
    // Only readable rows count towards the limit: with a limit of 2 and rows good, bad, good,
    // three steps are made. A limit of 0 steps nothing.
    while (listing.messages.size() < limit) {
        auto stepped = sqlite::step(statement);
        if (!stepped) {
            listing.ended_by = std::move(stepped.error());
            break;
        }
        if (!*stepped) break;
        if (auto message = read(statement.get())) listing.messages.push_back(std::move(*message));
    }
    return listing;
}

}  // namespace vesk::row
