// A message row of the spool, read one way everywhere: the one list of its
// columns, the one rule of which rows are pending, and the one reader that
// turns a listed row into a SpooledMessage. Every listing, count and take of
// the spool's operations is put together here from these pieces, so that
// peek, the drains, the hand-outs and the read-only looks see the same rows.
// Internal to the spool (not installed).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "spool/spool.hpp"
#include "spool/sqlite.hpp"

namespace vesk::row {

// The text of `Parts` joined, made at compile time, so that each piece of a
// statement is written once and the statements are still plain constants.
template <const std::string_view&... Parts>
inline constexpr auto JOINED = [] {
    std::array<char, (Parts.size() + ... + 0)> text{};
    auto at = text.begin();
    ((at = std::copy(Parts.begin(), Parts.end(), at)), ...);
    return text;
}();

template <const std::string_view&... Parts>
inline constexpr std::string_view join_sql{JOINED<Parts...>.data(), JOINED<Parts...>.size()};

// The columns of a message in the order every listing selects them. A listing
// selects a leading part: the text columns a delivery text needs, then the
// creation time, then the deferred flag.
inline constexpr std::string_view COLUMNS = "id, from_id, body, created_at, deferred";
inline constexpr std::string_view TEXT_COLUMNS = COLUMNS.substr(0, COLUMNS.find(", created_at"));
inline constexpr std::string_view TIMED_COLUMNS = COLUMNS.substr(0, COLUMNS.find(", deferred"));

// How much of COLUMNS a listing selects.
enum class Columns {
    Text,   // id, from_id, body
    Timed,  // and created_at
    All,    // and deferred
};

// Pending: not handed out (NOT_DELIVERED) and not expired at the time bound
// to ?1 (UNEXPIRED). Statements run right after a purge need only the first.
// ORDINARY narrows them to messages that are not deferred.
inline constexpr std::string_view NOT_DELIVERED = "delivered = 0";
inline constexpr std::string_view UNEXPIRED =
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
inline constexpr std::string_view ORDINARY = "deferred = 0";
inline constexpr std::string_view AND = " AND ";
inline constexpr std::string_view PENDING = join_sql<NOT_DELIVERED, AND, UNEXPIRED>;

// A take: marks row ?1 delivered only while it is still pending, so of two
// overlapping takes exactly one changes it.
inline constexpr std::string_view SET_DELIVERED_WHERE_ID =
    "UPDATE messages SET delivered = 1 WHERE id = ?1";
inline constexpr std::string_view TAKE_SQL = join_sql<SET_DELIVERED_WHERE_ID, AND, NOT_DELIVERED>;
// A return: makes row ?1 pending again only while it is delivered.
inline constexpr std::string_view RETURN_SQL =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1";

// The listing of the pending messages of `scope` right after a purge, in
// ascending id, selecting `columns`: One lists the oldest row alone. Without
// a purge before it, the listing would include expired rows.
[[nodiscard]] std::string_view listing_sql(Columns columns, DrainScope scope);

// The listing of every pending message (all columns, ascending id) that
// leaves the expired rows out itself, for a look that must not purge; ?1 is
// the current time.
[[nodiscard]] std::string_view unpurged_listing_sql();

// Reads the current row of a listing that selects a leading part of COLUMNS,
// at least the text columns. The policy, the same for every reader:
// - id, from_id and body are what is handed out: id must be an integer and
//   both texts valid UTF-8 text, or the row is unreadable (the mismatch);
// - created_at only informs: a value that is not an integer reads as 0;
// - deferred is true unless it holds the integer 0, as the listings' own
//   "deferred = 0" judges it.
[[nodiscard]] std::expected<SpooledMessage, sqlite::TypeMismatch> read(sqlite3_stmt* statement);

// The rows of a listing stepped through to its end or to `limit` readable rows.
struct Listing {
    std::vector<SpooledMessage> messages;     // the readable rows, in listed order
    std::optional<sqlite::Failure> ended_by;  // the failure that stopped the stepping
};

// Steps through `statement` and keeps the rows read() accepts; an unreadable
// row is left out (it stays pending), and an SQLite failure ends the list
// with the rows read so far and is recorded in ended_by.
[[nodiscard]] Listing read_all(sqlite::Statement& statement,
                               std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace vesk::row
