#include "spool/lease.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include "platform/platform.hpp"
#include "spool/row.hpp"
#include "spool/store.hpp"

namespace vesk {
namespace {

constexpr std::string_view LIST_LEASES_SQL =
    "SELECT message_id, token, holder_pid, holder_started, expires_at FROM leases";
constexpr std::string_view TOKEN_USED_SQL = "SELECT 1 FROM leases WHERE token = ?1";
// A recovery removes the lease row only while it still belongs to the lease it
// judged ended, and makes the message pending only when that removal changed
// a row: of two recoverers, exactly one takes it back.
constexpr std::string_view END_LEASE_SQL =
    "DELETE FROM leases WHERE message_id = ?1 AND token = ?2";
// A lease row left by an earlier lease on the same message (the message was
// made pending again by other means) is replaced: the message is this lease's now.
constexpr std::string_view RECORD_LEASE_SQL =
    "INSERT OR REPLACE INTO leases (message_id, token, holder_pid, holder_started, expires_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view RELEASE_SQL = "DELETE FROM leases WHERE token = ?1";
constexpr std::string_view PUT_BACK_SQL =
    "UPDATE messages SET delivered = 0 WHERE delivered = 1 AND "
    "id IN (SELECT message_id FROM leases WHERE token = ?1)";

using SteadyClock = std::chrono::steady_clock;

// Runs `sql` with `values` bound; the number of rows it changed.
template <typename... Values>
std::expected<std::int64_t, SpoolError> change(sqlite3* db, std::string_view sql,
                                               const Values&... values) {
    auto statement = prepare_bound(db, sql, values...);
    if (!statement) return spool_failure(std::move(statement.error()));
    if (auto done = sqlite::run(*statement); !done) return spool_failure(std::move(done.error()));
    return sqlite::changes(db);
}

// Whether `sql` with `values` bound gives a row.
template <typename... Values>
std::expected<bool, SpoolError> has_row(sqlite3* db, std::string_view sql,
                                        const Values&... values) {
    auto statement = prepare_bound(db, sql, values...);
    if (!statement) return spool_failure(std::move(statement.error()));
    auto row = sqlite::step(*statement);
    if (!row) return spool_failure(std::move(row.error()));
    return *row;
}

// A lease row as stored.
struct LeaseRow {
    std::int64_t message_id = 0;
    std::int64_t token = 0;
    LeaseHolder holder;
    std::int64_t expires_at = 0;
};

// The lease rows that can be read; a row holding anything but integers was
// not written by a hand-out and is left alone.
std::expected<std::vector<LeaseRow>, SpoolError> list_leases(sqlite3* db) {
    auto select = sqlite::prepare(db, LIST_LEASES_SQL);
    if (!select) return spool_failure(std::move(select.error()));
    std::vector<LeaseRow> rows;
    for (;;) {
        auto stepped = sqlite::step(*select);
        if (!stepped) return spool_failure(std::move(stepped.error()));
        if (!*stepped) return rows;
        std::int64_t values[5] = {};
        bool readable = true;
        for (int column = 0; column < 5; ++column) {
            auto value = sqlite::column_int64(select->get(), column);
            if (!value) {
                readable = false;
                break;
            }
            values[column] = *value;
        }
        if (!readable) continue;
        // A holder id no process can have names no running process (0).
        const bool valid_pid =
            values[2] >= 0 && values[2] <= std::numeric_limits<std::uint32_t>::max();
        const auto pid = valid_pid ? static_cast<std::uint32_t>(values[2]) : 0U;
        rows.push_back(LeaseRow{values[0], values[1], LeaseHolder{pid, values[3]}, values[4]});
    }
}

// Whether a holder is gone: no process with its id, or one that started at
// another time (a later process given the same id). Where either start is
// unknown, the process's existence alone decides. Asked once per holder.
class HolderCheck {
  public:
    bool ended(const LeaseHolder& holder) {
        const auto known = gone_.find(holder.pid);
        if (known != gone_.end() && known->second.first == holder.started) {
            return known->second.second;
        }
        const auto status = platform::process_status(holder.pid);
        const bool gone = !status.running || (holder.started != 0 && status.started != 0 &&
                                              status.started != holder.started);
        gone_[holder.pid] = {holder.started, gone};
        return gone;
    }

  private:
    std::map<std::uint32_t, std::pair<std::int64_t, bool>> gone_;
};

// The listed leases that have ended: past their end (the current second is
// later than expires_at, so a lease lasts at least the seconds it was given),
// or held by a process that is gone.
std::vector<LeaseRow> ended_leases(const std::vector<LeaseRow>& rows, std::int64_t now) {
    HolderCheck check;
    std::vector<LeaseRow> ended;
    for (const LeaseRow& row : rows) {
        if (row.expires_at < now || check.ended(row.holder)) ended.push_back(row);
    }
    return ended;
}

// Within the caller's write transaction, ends each of `rows` that still
// belongs to its lease and makes its message pending again; returns how many
// messages that made pending.
std::expected<std::size_t, SpoolError> take_back(sqlite3* db, const std::vector<LeaseRow>& rows) {
    std::size_t recovered = 0;
    for (const LeaseRow& lease : rows) {
        auto ended = change(db, END_LEASE_SQL, lease.message_id, lease.token);
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended == 0) continue;  // another recoverer took it first
        auto returned = change(db, row::RETURN_SQL, lease.message_id);
        if (!returned) return std::unexpected(std::move(returned.error()));
        if (*returned > 0) ++recovered;
    }
    return recovered;
}

// A token for a new lease: random, positive, and not used by a lease in the
// table (checked inside the caller's write transaction).
std::expected<std::int64_t, SpoolError> new_token(sqlite3* db) {
    std::mt19937_64 generator([] {
        std::seed_seq seed{
            static_cast<std::uint64_t>(platform::current_process_id()),
            static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count()),
            static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
            static_cast<std::uint64_t>(std::random_device{}())};
        return std::mt19937_64(seed);
    }());
    for (;;) {
        const auto token =
            static_cast<std::int64_t>(generator() & std::numeric_limits<std::int64_t>::max());
        if (token == 0) continue;
        auto used = has_row(db, TOKEN_USED_SQL, token);
        if (!used) return std::unexpected(std::move(used.error()));
        if (!*used) return token;
    }
}

// The pending messages of `scope`, within the caller's write transaction,
// with `deferred` filled in. Rows that cannot be read are left out and stay
// pending; One takes the oldest readable one. A failing step fails the
// hand-out: nothing is taken then.
std::expected<std::vector<SpooledMessage>, SpoolError> list_pending(sqlite3* db, DrainScope scope) {
    const bool one = scope == DrainScope::One;
    auto select =
        sqlite::prepare(db, row::listing_sql(row::Columns::All, one ? DrainScope::All : scope));
    if (!select) return spool_failure(std::move(select.error()));
    auto listing = row::read_all(*select, one ? 1 : std::numeric_limits<std::size_t>::max());
    if (listing.ended_by) return spool_failure(std::move(*listing.ended_by));
    return std::move(listing.messages);
}

// Runs `work` on `db` inside one immediate transaction and commits it. When
// another connection holds the write lock, waits for it, and tries again
// after SQLite refuses at once, until `budget` has passed from the call; the
// last failure is returned then. `work` fails the whole attempt (rolled back).
template <typename Work>
auto in_write_transaction(sqlite3* db, std::chrono::milliseconds budget, Work work)
    -> std::invoke_result_t<Work, sqlite3*> {
    const auto deadline = SteadyClock::now() + budget;
    return retry_while_locked(deadline, [&]() -> std::invoke_result_t<Work, sqlite3*> {
        // SQLite's own waiting for the lock ends with the budget too.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const auto wait_ms = static_cast<int>(
            std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
        if (sqlite3_busy_timeout(db, wait_ms) != SQLITE_OK) {
            return spool_failure(
                sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "cannot set the busy timeout"});
        }
        return in_immediate_transaction(db, work);
    });
}

// What a hand-out took: the lease's token (0 when nothing) and its messages.
struct Handed {
    std::int64_t token = 0;
    std::vector<SpooledMessage> messages;
};

// Within the caller's write transaction: takes back the ended leases, purges,
// and leases the pending messages of `options` to `holder` under a new token.
std::expected<Handed, SpoolError> lease_pending(sqlite3* db, const HandOutOptions& options,
                                                const LeaseHolder& holder) {
    if (auto created = create_leases_table(db); !created) {
        return std::unexpected(std::move(created.error()));
    }
    const std::int64_t now = spool_now();
    auto rows = list_leases(db);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto recovered = take_back(db, ended_leases(*rows, now)); !recovered) {
        return std::unexpected(std::move(recovered.error()));
    }
    if (auto purged = purge_expired(db); !purged) return std::unexpected(purged.error());

    auto listed = list_pending(db, options.scope);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (options.max_messages && listed->size() > *options.max_messages) {
        listed->resize(*options.max_messages);
    }
    Handed handed;
    if (listed->empty()) return handed;
    auto drawn = new_token(db);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    handed.token = *drawn;
    const std::int64_t seconds = options.lease.count();
    const std::int64_t ends = now > std::numeric_limits<std::int64_t>::max() - seconds
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : now + seconds;
    std::vector<std::int64_t> ids;
    ids.reserve(listed->size());
    for (const SpooledMessage& message : *listed) ids.push_back(message.id);
    // A message another drain marked first has no change and is left to it.
    auto taken = update_each_id(db, row::TAKE_SQL, ids);
    if (!taken) return std::unexpected(std::move(taken.error()));
    for (std::size_t index = 0; index < listed->size(); ++index) {
        if (!(*taken)[index]) continue;
        SpooledMessage& message = (*listed)[index];
        auto recorded = change(db, RECORD_LEASE_SQL, message.id, handed.token,
                               static_cast<std::int64_t>(holder.pid), holder.started, ends);
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        handed.messages.push_back(std::move(message));
    }
    return handed;
}

// Opens the existing spool of a lease, trying again within `budget` while
// another connection's lock refuses the open. Nothing when it is gone.
std::expected<std::optional<sqlite::Connection>, SpoolError> open_for_settling(
    SpoolPerch perch, const std::filesystem::path& base, std::chrono::milliseconds budget) {
    return retry_while_locked(SteadyClock::now() + budget,
                              [&] { return open_existing_spool(perch, base); });
}

// hand_out: what it took, and the perch id checked; no spool: nothing taken.
std::expected<Handed, SpoolError> hand_out_rows(SpoolPerch perch, const HandOutOptions& options,
                                                const std::filesystem::path& base) {
    if (options.lease.count() <= 0) {
        return std::unexpected(SpoolError{SpoolInvalidLease{options.lease.count()}});
    }
    auto db = open_existing_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return Handed{};
    const LeaseHolder holder = options.holder.value_or(current_lease_holder());
    return in_immediate_transaction((*db)->get(), [&](sqlite3* db_handle) {
        return lease_pending(db_handle, options, holder);
    });
}

// recover_leases.
std::expected<std::size_t, SpoolError> recover(SpoolPerch perch,
                                               const std::filesystem::path& base) {
    auto db = open_existing_spool(perch, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return 0;
    sqlite3* handle = (*db)->get();
    auto exists = has_leases_table(handle);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return 0;
    // Judged without the write lock: an ended lease stays ended, and the
    // conditional removal leaves a lease that another recoverer took alone.
    auto rows = list_leases(handle);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto ended = ended_leases(*rows, spool_now());
    if (ended.empty()) return 0;

    return in_immediate_transaction(
        handle, [&](sqlite3* db_handle) { return take_back(db_handle, ended); });
}

std::expected<std::size_t, SpoolError> release_in(SpoolPerch perch,
                                                  const std::filesystem::path& base,
                                                  std::int64_t token) {
    auto db = open_for_settling(perch, base, DEFAULT_PUT_BACK_BUDGET);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return 0;  // the spool is gone, and the leases with it
    auto released = in_write_transaction(
        (*db)->get(), DEFAULT_PUT_BACK_BUDGET,
        [token](sqlite3* handle) { return change(handle, RELEASE_SQL, token); });
    if (!released) return std::unexpected(std::move(released.error()));
    return static_cast<std::size_t>(*released);
}

std::expected<PutBackResult, SpoolError> put_back_in(SpoolPerch perch,
                                                     const std::filesystem::path& base,
                                                     std::int64_t token,
                                                     std::chrono::milliseconds budget) {
    const auto deadline = SteadyClock::now() + budget;
    auto db = open_for_settling(perch, base, budget);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return PutBackResult{};
    const auto left = std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
    auto returned = in_write_transaction(
        (*db)->get(), left, [token](sqlite3* handle) -> std::expected<std::int64_t, SpoolError> {
            auto made_pending = change(handle, PUT_BACK_SQL, token);
            if (!made_pending) return made_pending;
            auto ended = change(handle, RELEASE_SQL, token);
            if (!ended) return ended;
            return made_pending;
        });
    if (!returned) return std::unexpected(std::move(returned.error()));
    return PutBackResult{static_cast<std::size_t>(*returned), 0};
}

}  // namespace

LeaseHolder current_lease_holder() {
    const std::uint32_t pid = platform::current_process_id();
    return LeaseHolder{pid, platform::process_status(pid).started};
}

Lease::Lease(std::string perch_id, std::filesystem::path base, std::int64_t token,
             std::vector<SpooledMessage> messages)
    : perch_id_(std::move(perch_id)),
      base_(std::move(base)),
      token_(token),
      messages_(std::move(messages)),
      settled_(messages_.empty()) {}

Lease::Lease(Lease&& other) noexcept
    : perch_id_(std::move(other.perch_id_)),
      base_(std::move(other.base_)),
      token_(other.token_),
      messages_(std::move(other.messages_)),
      settled_(other.settled_) {
    other.messages_.clear();
    other.settled_ = true;
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this == &other) return *this;
    if (!settled_) (void)put_back();
    perch_id_ = std::move(other.perch_id_);
    base_ = std::move(other.base_);
    token_ = other.token_;
    messages_ = std::move(other.messages_);
    settled_ = other.settled_;
    other.messages_.clear();
    other.settled_ = true;
    return *this;
}

Lease::~Lease() {
    if (!settled_) (void)put_back();
}

std::expected<std::size_t, SpoolError> Lease::release() {
    if (messages_.empty()) return 0;
    settled_ = true;
    return release_in(SpoolPerch::checked_before(perch_id_), base_, token_);
}

std::expected<PutBackResult, SpoolError> Lease::put_back(std::chrono::milliseconds budget) {
    if (messages_.empty()) return PutBackResult{};
    settled_ = true;
    auto back = put_back_in(SpoolPerch::checked_before(perch_id_), base_, token_, budget);
    if (!back) return back;
    const auto count = back->returned;
    return PutBackResult{count, messages_.size() - std::min(count, messages_.size())};
}

std::expected<std::size_t, SpoolError> release_lease(const PerchId& perch,
                                                     const std::filesystem::path& base,
                                                     std::int64_t token) {
    return release_in(perch, base, token);
}

std::expected<PutBackResult, SpoolError> put_back_lease(const PerchId& perch,
                                                        const std::filesystem::path& base,
                                                        std::int64_t token,
                                                        std::chrono::milliseconds budget) {
    return put_back_in(perch, base, token, budget);
}

std::expected<Lease, SpoolError> hand_out(std::string_view perch_id, const HandOutOptions& options,
                                          const std::filesystem::path& base) {
    auto handed = hand_out_rows(SpoolPerch::from_text(perch_id), options, base);
    if (!handed) return std::unexpected(std::move(handed.error()));
    return Lease(std::string(perch_id), base, handed->token, std::move(handed->messages));
}

std::expected<Lease, SpoolError> hand_out(const PerchId& perch, const HandOutOptions& options,
                                          const std::filesystem::path& base) {
    auto handed = hand_out_rows(perch, options, base);
    if (!handed) return std::unexpected(std::move(handed.error()));
    return Lease(perch.str(), base, handed->token, std::move(handed->messages));
}

std::expected<std::size_t, SpoolError> recover_leases(std::string_view perch_id,
                                                      const std::filesystem::path& base) {
    return recover(SpoolPerch::from_text(perch_id), base);
}

std::expected<std::size_t, SpoolError> recover_leases(const PerchId& perch,
                                                      const std::filesystem::path& base) {
    return recover(perch, base);
}

}  // namespace vesk
