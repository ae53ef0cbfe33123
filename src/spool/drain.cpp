// The drains of spool.hpp: drain_messages and the delivery-text drains. Every
// drain purges expired rows first, then marks what it takes while it is still
// pending, so that overlapping drains never hand out one message twice.
#include "spool/spool.hpp"

#include <utility>

#include "spool/row.hpp"
#include "spool/store.hpp"

namespace vesk {
namespace {

// Takes the listed rows still pending in one immediate transaction: all the
// marks commit together, or none does. Returns the rows this call marked; a
// row with no change was marked first by another drain.
std::expected<std::vector<SpooledMessage>, SpoolError> take_listed(
    sqlite3* db, std::vector<SpooledMessage> rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const SpooledMessage& row : rows) ids.push_back(row.id);
    auto changed = in_immediate_transaction(
        db, [&](sqlite3* handle) { return update_each_id(handle, row::TAKE_SQL, ids); });
    if (!changed) return std::unexpected(std::move(changed.error()));
    std::vector<SpooledMessage> taken;
    taken.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if ((*changed)[index]) taken.push_back(std::move(rows[index]));
    }
    return taken;
}

// drain_all and drain_non_deferred: lists the pending rows with no
// transaction, and when there are any, takes those still pending under the
// write lock.
std::expected<std::vector<SpooledMessage>, SpoolError> drain_listed(sqlite3* db,
                                                                    std::string_view select_sql) {
    std::vector<SpooledMessage> rows;
    {
        auto select = sqlite::prepare(db, select_sql);
        if (!select) return spool_failure(std::move(select.error()));
        // A failing step ends the list with the rows read before it.
        rows = row::read_all(*select).messages;
    }
    // Nothing pending: no transaction is begun.
    if (rows.empty()) return rows;

    // A row another drain marked between the listing and the write lock
    // belongs to that drain.
    return take_listed(db, std::move(rows));
}

// drain_one: reads the oldest pending row and marks it while it is still
// pending, one statement in autocommit mode. When another drain took it
// between the two, it moves on to the next oldest; each such miss means that
// another drain made progress, so the loop ends.
std::expected<std::vector<SpooledMessage>, SpoolError> drain_oldest(sqlite3* db,
                                                                    std::string_view select_sql) {
    auto select = sqlite::prepare(db, select_sql);
    if (!select) return spool_failure(std::move(select.error()));
    std::vector<SpooledMessage> drained;
    for (;;) {
        sqlite::reset(*select);
        auto stepped = sqlite::step(*select);
        if (!stepped) return spool_failure(std::move(stepped.error()));
        if (!*stepped) return drained;  // nothing pending
        // The oldest row is taken or reported: one that cannot be read fails
        // the drain rather than being passed over.
        auto row = row::read(select->get());
        if (!row) return spool_failure(row.error());
        sqlite::reset(*select);  // ends the read before the write

        auto taken = update_each_id(db, row::TAKE_SQL, std::span(&row->id, 1));
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (taken->front()) {
            drained.push_back(std::move(*row));
            return drained;
        }
    }
}

// Opens the spool, purges, and drains the scope with a listing of `columns`.
std::expected<std::vector<SpooledMessage>, SpoolError> drain_scope(
    SpoolPerch perch, DrainScope scope, row::Columns columns, const std::filesystem::path& base) {
    auto db = open_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());
    const std::string_view listing = row::listing_sql(columns, scope);
    if (scope == DrainScope::One) return drain_oldest(db->get(), listing);
    return drain_listed(db->get(), listing);
}

std::vector<std::string> delivery_texts(const std::vector<SpooledMessage>& messages) {
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (const SpooledMessage& message : messages) {
        texts.push_back(delivery_text(message.from_id, message.body));
    }
    return texts;
}

// drain_all and drain_non_deferred.
std::expected<std::vector<std::string>, SpoolError> drain_texts(SpoolPerch perch, DrainScope scope,
                                                                const std::filesystem::path& base) {
    auto drained = drain_scope(perch, scope, row::Columns::Text, base);
    if (!drained) return std::unexpected(std::move(drained.error()));
    return delivery_texts(*drained);
}

// drain_one.
std::expected<std::optional<std::string>, SpoolError> drain_oldest_text(
    SpoolPerch perch, const std::filesystem::path& base) {
    auto drained = drain_scope(perch, DrainScope::One, row::Columns::Text, base);
    if (!drained) return std::unexpected(std::move(drained.error()));
    if (drained->empty()) return std::optional<std::string>{};
    return delivery_text(drained->front().from_id, drained->front().body);
}

}  // namespace

std::expected<std::vector<SpooledMessage>, SpoolError> drain_messages(
    std::string_view perch_id, DrainScope scope, const std::filesystem::path& base) {
    return drain_scope(SpoolPerch::from_text(perch_id), scope, row::Columns::Timed, base);
}

std::expected<std::vector<SpooledMessage>, SpoolError> drain_messages(
    const PerchId& perch, DrainScope scope, const std::filesystem::path& base) {
    return drain_scope(perch, scope, row::Columns::Timed, base);
}

std::expected<std::vector<std::string>, SpoolError> drain_all(std::string_view perch_id,
                                                              const std::filesystem::path& base) {
    return drain_texts(SpoolPerch::from_text(perch_id), DrainScope::All, base);
}

std::expected<std::vector<std::string>, SpoolError> drain_all(const PerchId& perch,
                                                              const std::filesystem::path& base) {
    return drain_texts(perch, DrainScope::All, base);
}

std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(
    std::string_view perch_id, const std::filesystem::path& base) {
    return drain_texts(SpoolPerch::from_text(perch_id), DrainScope::NonDeferred, base);
}

std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(
    const PerchId& perch, const std::filesystem::path& base) {
    return drain_texts(perch, DrainScope::NonDeferred, base);
}

std::expected<std::optional<std::string>, SpoolError> drain_one(std::string_view perch_id,
                                                                const std::filesystem::path& base) {
    return drain_oldest_text(SpoolPerch::from_text(perch_id), base);
}

std::expected<std::optional<std::string>, SpoolError> drain_one(const PerchId& perch,
                                                                const std::filesystem::path& base) {
    return drain_oldest_text(perch, base);
}

}  // namespace vesk
