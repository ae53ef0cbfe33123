/*
 * Stores messages in a perch's spool, counts and lists the pending ones, and switches the
 * delivered flag of given ids. The public functions come in a text and a PerchId form, and most
 * only choose a statement or options before handing a SpoolPerch to one shared helper: enqueue,
 * count, update_listed or peek. Those helpers open their own connection and let it go on return,
 * so no state is kept between calls. Storing a message ends with the marker in the home's perch
 * directory, written only once the row is in.
 */
#include "spool/spool.hpp"

#include <utility>

#include "base/unix_time.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "spool/row.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"

namespace vesk {
namespace {

// The placeholders stand in the order in which enqueue binds them: sender, body, creation time,
// lifetime. The deferred flag is part of the text instead, so both statements take the same four
// values.
constexpr std::string_view INSERT_ORDINARY_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
// A named constant rather than a literal inside the join, because join_sql takes references as
// template arguments and those must refer to objects with static storage.
constexpr std::string_view COUNT_FROM_WHERE = "SELECT COUNT(*) FROM messages WHERE ";
// ?1 is the current time, which the expiry condition in PENDING needs. A row created at 100 with a
// lifetime of 30 still counts at 130 (100 + 30 >= 130) and no longer at 131; one with lifetime 0
// has no such end.
constexpr std::string_view COUNT_SQL = row::join_sql<COUNT_FROM_WHERE, row::PENDING>;
constexpr std::string_view COUNT_NON_DEFERRED_SQL =
    row::join_sql<COUNT_FROM_WHERE, row::NOT_DELIVERED, row::AND, row::ORDINARY, row::AND,
                  row::UNEXPIRED>;
// mark_delivered's mark: any row, pending or not.
constexpr std::string_view MARK_SQL = row::SET_DELIVERED_WHERE_ID;

// Writes the ".has-messages" marker into the home's directory of a checked
// perch, which it does not create; any failure is ignored.
void touch_marker(const SpoolPerch& checked) {
    // The directory is built from veskery_dir(), not from the base the spool was opened under, so
    // a message stored under another base still puts its marker in the home.
    auto marker = checked.directory_below(veskery_dir());
    marker /= HAS_MESSAGES_MARKER;  // in place: a copy would copy every component
    // A link planted there is replaced, never written through.
    (void)platform::write_file_no_follow(marker, "");
}

// Shared by the six storing functions. The arguments are checked first, then the perch, then the
// spool is opened, so a refused argument leaves the disk untouched. With several bad arguments the
// first check decides the error: lifetime, then from_id, then body.
std::expected<void, SpoolError> enqueue(SpoolPerch perch, std::string_view from_id,
                                        std::string_view body, const EnqueueOptions& options,
                                        const std::filesystem::path& base) {
    // A negative lifetime would read as "never expires"; the caller meant
    // something else, so it is refused rather than stored.
    if (options.ttl_seconds < 0) {
        return std::unexpected(SpoolError{SpoolInvalidLifetime{options.ttl_seconds}});
    }
    // A row holding invalid UTF-8 could never be read back and would stay
    // pending for good, so it is refused before anything is written.
    if (!is_valid_utf8(from_id)) return std::unexpected(SpoolError{SpoolInvalidText{"from_id"}});
    if (!is_valid_utf8(body)) return std::unexpected(SpoolError{SpoolInvalidText{"body"}});

    auto checked = perch.checked();  // once, for the spool and the marker
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto db = open_spool(*checked, base);
    if (!db) return std::unexpected(std::move(db.error()));
    // Read after the open, so time spent opening the spool does not eat into the message's
    // lifetime.
    const std::int64_t now = spool_now();
    const std::string_view insert_sql =
        options.deferred ? INSERT_DEFERRED_SQL : INSERT_ORDINARY_SQL;
    // The order of the values must match ?1 to ?4 of both insert statements.
    auto insert = prepare_bound(db->get(), insert_sql, from_id, body, now, options.ttl_seconds);
    if (!insert) return spool_failure(std::move(insert.error()));
    if (auto done = sqlite::run(*insert); !done) return spool_failure(std::move(done.error()));
    // The marker follows the insert, so whoever reacts to it finds the row already there, and the
    // failure returns above leave no marker. Its own failure does not turn a stored message into
    // an error.
    touch_marker(*checked);
    return {};
}

// Runs a counting statement that takes the current time as ?1 and yields one integer. Expired rows
// are left out by the comparison with that time and are not deleted here.
std::expected<std::int64_t, SpoolError> count(SpoolPerch perch, std::string_view sql,
                                              const std::filesystem::path& base) {
    auto db = open_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::int64_t now = spool_now();
    auto query = prepare_bound(db->get(), sql, now);
    if (!query) return spool_failure(std::move(query.error()));
    auto row = sqlite::step(*query);
    if (!row) return spool_failure(std::move(row.error()));
    // A COUNT without GROUP BY yields one row even for an empty table, so this branch is a guard:
    // a missing row becomes an error rather than passing for a count of 0.
    if (!*row)
        return spool_failure(sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "COUNT returned no row"});
    auto value = sqlite::column_int64(query->get(), 0);
    if (!value) return spool_failure(value.error());
    return *value;
}

// Opens the spool and runs `sql` for each id, all under one immediate
// transaction; an empty list opens nothing. A failed statement or commit
// rolls the whole transaction back: no id is changed.
std::expected<void, SpoolError> update_listed(SpoolPerch perch, std::string_view sql,
                                              std::span<const std::int64_t> ids,
                                              const std::filesystem::path& base) {
    // This comes before the open, where the perch would be checked, so an empty list succeeds
    // whatever the perch id is.
    if (ids.empty()) return {};
    auto db = open_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    // The same statement runs once per id, with the id as its parameter. A repeated id, as in {4,
    // 9, 4}, does no harm with either statement used here: the second run for 4 leaves the row in
    // the state the first one gave it.
    auto updated = in_immediate_transaction(
        db->get(), [&](sqlite3* handle) { return update_each_id(handle, sql, ids); });
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
}

std::expected<std::vector<SpooledMessage>, SpoolError> peek(SpoolPerch perch,
                                                            const std::filesystem::path& base) {
    auto db = open_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    // The purge has to come first: the listing below tests only the delivered flag and would
    // otherwise include expired rows. If it fails, nothing is listed.
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());
    // Timed selects created_at but not the deferred column, so that field keeps its default of
    // false in the result.
    auto select =
        sqlite::prepare(db->get(), row::listing_sql(row::Columns::Timed, DrainScope::All));
    if (!select) return spool_failure(std::move(select.error()));
    // A failing step ends the list with the rows read before it.
    return row::read_all(*select).messages;
}

}  // namespace

std::int64_t spool_unix_time(std::chrono::system_clock::time_point now) {
    // A spool stamped with a time before 1970 would expire and order its
    // messages wrongly; the process stops instead of storing it.
    const auto seconds = unix_seconds(now);
    if (!seconds) {
        platform::stop_process("System clock before UNIX epoch",
                               "the current time lies before 1970-01-01 00:00:00 UTC");
    }
    // Reached only with a value, since the branch above ends the process.
    return *seconds;
}

std::expected<void, SpoolError> spool_message(std::string_view perch_id, std::string_view from_id,
                                              std::string_view body,
                                              const std::filesystem::path& base) {
    // The default options mean not deferred and a lifetime of 0, which is a message that does not
    // expire. The text is only wrapped here; enqueue checks it.
    return enqueue(SpoolPerch::from_text(perch_id), from_id, body, EnqueueOptions{}, base);
}

std::expected<void, SpoolError> spool_message(const PerchId& perch, std::string_view from_id,
                                              std::string_view body,
                                              const std::filesystem::path& base) {
    return enqueue(perch, from_id, body, EnqueueOptions{}, base);
}

std::expected<void, SpoolError> spool_message_deferred(std::string_view perch_id,
                                                       std::string_view from_id,
                                                       std::string_view body,
                                                       const std::filesystem::path& base) {
    // Only the flag is named, so the lifetime keeps its default of 0 and deferred messages stored
    // this way do not expire either.
    return enqueue(SpoolPerch::from_text(perch_id), from_id, body, EnqueueOptions{.deferred = true},
                   base);
}

std::expected<void, SpoolError> spool_message_deferred(const PerchId& perch,
                                                       std::string_view from_id,
                                                       std::string_view body,
                                                       const std::filesystem::path& base) {
    return enqueue(perch, from_id, body, EnqueueOptions{.deferred = true}, base);
}

std::expected<void, SpoolError> spool_message_with(std::string_view perch_id,
                                                   std::string_view from_id, std::string_view body,
                                                   const EnqueueOptions& options,
                                                   const std::filesystem::path& base) {
    return enqueue(SpoolPerch::from_text(perch_id), from_id, body, options, base);
}

std::expected<void, SpoolError> spool_message_with(const PerchId& perch, std::string_view from_id,
                                                   std::string_view body,
                                                   const EnqueueOptions& options,
                                                   const std::filesystem::path& base) {
    return enqueue(perch, from_id, body, options, base);
}

std::expected<std::int64_t, SpoolError> pending_count(std::string_view perch_id,
                                                      const std::filesystem::path& base) {
    return count(SpoolPerch::from_text(perch_id), COUNT_SQL, base);
}

std::expected<std::int64_t, SpoolError> pending_count(const PerchId& perch,
                                                      const std::filesystem::path& base) {
    return count(perch, COUNT_SQL, base);
}

std::expected<std::int64_t, SpoolError> pending_count_non_deferred(
    std::string_view perch_id, const std::filesystem::path& base) {
    // Differs from pending_count only in the statement, which adds the condition "deferred = 0";
    // expiry is judged the same way.
    return count(SpoolPerch::from_text(perch_id), COUNT_NON_DEFERRED_SQL, base);
}

std::expected<std::int64_t, SpoolError> pending_count_non_deferred(
    const PerchId& perch, const std::filesystem::path& base) {
    return count(perch, COUNT_NON_DEFERRED_SQL, base);
}

std::expected<std::vector<SpooledMessage>, SpoolError> peek_all(std::string_view perch_id,
                                                                const std::filesystem::path& base) {
    return peek(SpoolPerch::from_text(perch_id), base);
}

std::expected<std::vector<SpooledMessage>, SpoolError> peek_all(const PerchId& perch,
                                                                const std::filesystem::path& base) {
    return peek(perch, base);
}

std::expected<void, SpoolError> mark_delivered(std::string_view perch_id,
                                               std::span<const std::int64_t> ids,
                                               const std::filesystem::path& base) {
    // MARK_SQL does not ask whether the row is still pending, unlike the take used for exclusive
    // drains, so success here does not tell the caller that it was the one to mark the row.
    return update_listed(SpoolPerch::from_text(perch_id), MARK_SQL, ids, base);
}

std::expected<void, SpoolError> mark_delivered(const PerchId& perch,
                                               std::span<const std::int64_t> ids,
                                               const std::filesystem::path& base) {
    return update_listed(perch, MARK_SQL, ids, base);
}

std::expected<void, SpoolError> return_to_pending(std::string_view perch_id,
                                                  std::span<const std::int64_t> ids,
                                                  const std::filesystem::path& base) {
    // RETURN_SQL touches a row only while delivered = 1, so an id that is already pending or
    // unknown matches nothing and is no error.
    return update_listed(SpoolPerch::from_text(perch_id), row::RETURN_SQL, ids, base);
}

std::expected<void, SpoolError> return_to_pending(const PerchId& perch,
                                                  std::span<const std::int64_t> ids,
                                                  const std::filesystem::path& base) {
    return update_listed(perch, row::RETURN_SQL, ids, base);
}

void touch_has_messages(std::string_view perch_id) {
    // The text must pass the check before it becomes part of a path. An id that is refused writes
    // nothing, and as the function returns void the caller is not told.
    const auto checked = SpoolPerch::from_text(perch_id).checked();
    if (checked) touch_marker(*checked);
}

void touch_has_messages(const PerchId& perch) {
    touch_marker(perch);
}

std::string delivery_text(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    std::string text;
    // 13 is the length of "__REPLY_TO__:" and the 1 is the line feed. Sender "ab" and body "hi"
    // need 13 + 2 + 1 + 2 = 18 bytes, so the appends below fit without growing the string again.
    // If the prefix changes, this number must follow.
    text.reserve(13 + from_id.size() + 1 + body.size());
    // push_back returns nothing, so it can only stand at the end of the chain.
    text.append("__REPLY_TO__:").append(from_id).push_back('\n');
    text.append(body);
    return text;
}

}  // namespace vesk
