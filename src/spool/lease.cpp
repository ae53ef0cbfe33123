#include "spool/lease.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include "platform/platform.hpp"
#include "spool/sqlite.hpp"

namespace vesk {
namespace {

// One row per leased message: the message, the lease it belongs to (token),
// the holding process and the Unix second at which the lease ends.
constexpr std::string_view CREATE_LEASES_SQL =
    "CREATE TABLE IF NOT EXISTS leases (message_id INTEGER PRIMARY KEY, token INTEGER NOT NULL, "
    "holder_pid INTEGER NOT NULL, holder_started INTEGER NOT NULL, expires_at INTEGER NOT NULL)";
constexpr std::string_view LEASES_TABLE_EXISTS_SQL =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'leases'";
constexpr std::string_view LIST_LEASES_SQL =
    "SELECT message_id, token, holder_pid, holder_started, expires_at FROM leases";
constexpr std::string_view TOKEN_USED_SQL = "SELECT 1 FROM leases WHERE token = ?1";
// A recovery removes the lease row only while it still belongs to the lease it
// judged ended, and makes the message pending only when that removal changed
// a row: of two recoverers, exactly one takes it back.
constexpr std::string_view END_LEASE_SQL =
    "DELETE FROM leases WHERE message_id = ?1 AND token = ?2";
constexpr std::string_view RETURN_SQL =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1";
constexpr std::string_view LIST_ALL_SQL =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC";
constexpr std::string_view LIST_NON_DEFERRED_SQL =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 AND "
    "deferred = 0 ORDER BY id ASC";
constexpr std::string_view TAKE_SQL =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
// A lease row left by an earlier lease on the same message (the message was
// made pending again by other means) is replaced: the message is this lease's now.
constexpr std::string_view RECORD_LEASE_SQL =
    "INSERT OR REPLACE INTO leases (message_id, token, holder_pid, holder_started, expires_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view RELEASE_SQL = "DELETE FROM leases WHERE token = ?1";
constexpr std::string_view PUT_BACK_SQL =
    "UPDATE messages SET delivered = 0 WHERE delivered = 1 AND "
    "id IN (SELECT message_id FROM leases WHERE token = ?1)";

// Pauses between attempts at the write lock that SQLite refused at once.
constexpr std::chrono::milliseconds RETRY_PAUSE{20};

using SteadyClock = std::chrono::steady_clock;

std::unexpected<SpoolError> fail(sqlite::Failure failure) {
    return std::unexpected(SpoolError{std::move(failure)});
}

// Prepares `sql` and binds the integers `values` to ?1, ?2, ... in order.
std::expected<sqlite::Statement, sqlite::Failure> prepare_with(
    sqlite3* db, std::string_view sql, std::initializer_list<std::int64_t> values) {
    auto statement = sqlite::prepare(db, sql);
    if (!statement) return statement;
    int index = 0;
    for (const std::int64_t value : values) {
        if (auto bound = sqlite::bind(*statement, ++index, value); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }
    return statement;
}

// Runs `sql` with `values` bound; the number of rows it changed.
std::expected<std::int64_t, SpoolError> change(sqlite3* db, std::string_view sql,
                                               std::initializer_list<std::int64_t> values) {
    auto statement = prepare_with(db, sql, values);
    if (!statement) return fail(std::move(statement.error()));
    if (auto done = sqlite::run(*statement); !done) return fail(std::move(done.error()));
    return sqlite::changes(db);
}

// Whether `sql` with `values` bound gives a row.
std::expected<bool, SpoolError> has_row(sqlite3* db, std::string_view sql,
                                        std::initializer_list<std::int64_t> values) {
    auto statement = prepare_with(db, sql, values);
    if (!statement) return fail(std::move(statement.error()));
    auto row = sqlite::step(*statement);
    if (!row) return fail(std::move(row.error()));
    return *row;
}

std::int64_t now_unix() {
    return spool_unix_time(std::chrono::system_clock::now());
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
    if (!select) return fail(std::move(select.error()));
    std::vector<LeaseRow> rows;
    for (;;) {
        auto stepped = sqlite::step(*select);
        if (!stepped) return fail(std::move(stepped.error()));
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
    for (const LeaseRow& row : rows) {
        auto ended = change(db, END_LEASE_SQL, {row.message_id, row.token});
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended == 0) continue;  // another recoverer took it first
        auto returned = change(db, RETURN_SQL, {row.message_id});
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
        auto used = has_row(db, TOKEN_USED_SQL, {token});
        if (!used) return std::unexpected(std::move(used.error()));
        if (!*used) return token;
    }
}

// Reads a listed message (id, from_id, body, created_at, deferred). A
// created_at that is not an integer reads as 0, as the drains take it.
std::expected<SpooledMessage, sqlite::TypeMismatch> read_message(sqlite3_stmt* statement) {
    auto id = sqlite::column_int64(statement, 0);
    if (!id) return std::unexpected(id.error());
    auto from_id = sqlite::column_text(statement, 1);
    if (!from_id) return std::unexpected(from_id.error());
    auto body = sqlite::column_text(statement, 2);
    if (!body) return std::unexpected(body.error());
    SpooledMessage message{*id, std::move(*from_id), std::move(*body),
                           sqlite::column_int64(statement, 3).value_or(0)};
    message.deferred = sqlite::column_int64(statement, 4).value_or(0) != 0;
    return message;
}

// The pending messages of `scope`, within the caller's write transaction.
// Rows that cannot be read are left out and stay pending; One takes the oldest
// readable one.
std::expected<std::vector<SpooledMessage>, SpoolError> list_pending(sqlite3* db, DrainScope scope) {
    auto select = sqlite::prepare(
        db, scope == DrainScope::NonDeferred ? LIST_NON_DEFERRED_SQL : LIST_ALL_SQL);
    if (!select) return fail(std::move(select.error()));
    std::vector<SpooledMessage> messages;
    for (;;) {
        auto stepped = sqlite::step(*select);
        if (!stepped) return fail(std::move(stepped.error()));
        if (!*stepped) return messages;
        if (auto message = read_message(select->get())) {
            messages.push_back(std::move(*message));
            if (scope == DrainScope::One) return messages;
        }
    }
}

// Runs `work` on `db` inside one immediate transaction and commits it. When
// another connection holds the write lock, waits for it, and tries again
// after SQLite refuses at once, until `budget` has passed from the call; the
// last failure is returned then. `work` fails the whole attempt (rolled back).
template <typename Work>
auto in_write_transaction(sqlite3* db, std::chrono::milliseconds budget, Work work)
    -> std::invoke_result_t<Work, sqlite3*> {
    const auto deadline = SteadyClock::now() + budget;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const auto wait_ms = static_cast<int>(
            std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
        if (sqlite3_busy_timeout(db, wait_ms) != SQLITE_OK) {
            return fail(sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "cannot set the busy timeout"});
        }
        std::optional<sqlite::Failure> refused;
        if (auto transaction = sqlite::Transaction::begin_immediate(db)) {
            auto done = work(db);
            if (!done) {
                const auto* failure = std::get_if<sqlite::Failure>(&done.error().kind);
                if (failure == nullptr || !sqlite::is_lock_contention(*failure)) return done;
                refused = *failure;
            } else if (auto committed = transaction->commit(); !committed) {
                if (!sqlite::is_lock_contention(committed.error())) {
                    return fail(std::move(committed.error()));
                }
                refused = std::move(committed.error());
            } else {
                return done;
            }
        } else {
            if (!sqlite::is_lock_contention(transaction.error())) {
                return fail(std::move(transaction.error()));
            }
            refused = std::move(transaction.error());
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) return fail(std::move(*refused));
        platform::sleep_for(std::min(
            RETRY_PAUSE, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                             std::chrono::milliseconds(1)));
    }
}

// Opens the existing spool of a lease, trying again within `budget` while
// another connection's lock refuses the open. Nothing when it is gone.
std::expected<std::optional<sqlite::Connection>, SpoolError> open_for_settling(
    std::string_view perch_id, const std::filesystem::path& base,
    std::chrono::milliseconds budget) {
    const auto deadline = SteadyClock::now() + budget;
    for (;;) {
        auto db = open_existing_spool(perch_id, base);
        if (db) return db;
        const auto* failure = std::get_if<sqlite::Failure>(&db.error().kind);
        if (failure == nullptr || !sqlite::is_lock_contention(*failure) ||
            SteadyClock::now() >= deadline) {
            return db;
        }
        platform::sleep_for(RETRY_PAUSE);
    }
}

}  // namespace

std::expected<bool, SpoolError> has_leases_table(sqlite3* db) {
    return has_row(db, LEASES_TABLE_EXISTS_SQL, {});
}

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
    auto db = open_for_settling(perch_id_, base_, DEFAULT_PUT_BACK_BUDGET);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return 0;  // the spool is gone, and the leases with it
    auto released = in_write_transaction(
        (*db)->get(), DEFAULT_PUT_BACK_BUDGET,
        [this](sqlite3* handle) { return change(handle, RELEASE_SQL, {token_}); });
    if (!released) return std::unexpected(std::move(released.error()));
    return static_cast<std::size_t>(*released);
}

std::expected<PutBackResult, SpoolError> Lease::put_back(std::chrono::milliseconds budget) {
    if (messages_.empty()) return PutBackResult{};
    settled_ = true;
    const auto deadline = SteadyClock::now() + budget;
    auto db = open_for_settling(perch_id_, base_, budget);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return PutBackResult{0, messages_.size()};
    const auto left = std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
    auto returned = in_write_transaction(
        (*db)->get(), left, [this](sqlite3* handle) -> std::expected<std::int64_t, SpoolError> {
            auto made_pending = change(handle, PUT_BACK_SQL, {token_});
            if (!made_pending) return made_pending;
            auto ended = change(handle, RELEASE_SQL, {token_});
            if (!ended) return ended;
            return made_pending;
        });
    if (!returned) return std::unexpected(std::move(returned.error()));
    const auto count = static_cast<std::size_t>(*returned);
    return PutBackResult{count, messages_.size() - std::min(count, messages_.size())};
}

std::expected<Lease, SpoolError> hand_out(std::string_view perch_id, const HandOutOptions& options,
                                          const std::filesystem::path& base) {
    if (options.lease.count() <= 0) {
        return std::unexpected(SpoolError{SpoolInvalidLease{options.lease.count()}});
    }
    auto db = open_existing_spool(perch_id, base);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return Lease(std::string(perch_id), base, 0, {});
    sqlite3* handle = (*db)->get();
    const LeaseHolder holder = current_lease_holder();

    auto transaction = sqlite::Transaction::begin_immediate(handle);
    if (!transaction) return fail(std::move(transaction.error()));
    if (auto created = sqlite::execute(handle, CREATE_LEASES_SQL); !created) {
        return fail(std::move(created.error()));
    }
    const std::int64_t now = now_unix();
    auto rows = list_leases(handle);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto recovered = take_back(handle, ended_leases(*rows, now)); !recovered) {
        return std::unexpected(std::move(recovered.error()));
    }
    if (auto purged = purge_expired(handle); !purged) return std::unexpected(purged.error());

    auto listed = list_pending(handle, options.scope);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (options.max_messages && listed->size() > *options.max_messages) {
        listed->resize(*options.max_messages);
    }
    std::vector<SpooledMessage> taken;
    std::int64_t token = 0;
    if (!listed->empty()) {
        auto drawn = new_token(handle);
        if (!drawn) return std::unexpected(std::move(drawn.error()));
        token = *drawn;
        const std::int64_t seconds = options.lease.count();
        const std::int64_t ends = now > std::numeric_limits<std::int64_t>::max() - seconds
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : now + seconds;
        for (SpooledMessage& message : *listed) {
            auto marked = change(handle, TAKE_SQL, {message.id});
            if (!marked) return std::unexpected(std::move(marked.error()));
            if (*marked == 0) continue;
            auto recorded = change(
                handle, RECORD_LEASE_SQL,
                {message.id, token, static_cast<std::int64_t>(holder.pid), holder.started, ends});
            if (!recorded) return std::unexpected(std::move(recorded.error()));
            taken.push_back(std::move(message));
        }
    }
    if (auto committed = transaction->commit(); !committed) {
        return fail(std::move(committed.error()));
    }
    return Lease(std::string(perch_id), base, token, std::move(taken));
}

std::expected<std::size_t, SpoolError> recover_leases(std::string_view perch_id,
                                                      const std::filesystem::path& base) {
    auto db = open_existing_spool(perch_id, base);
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
    const auto ended = ended_leases(*rows, now_unix());
    if (ended.empty()) return 0;

    auto transaction = sqlite::Transaction::begin_immediate(handle);
    if (!transaction) return fail(std::move(transaction.error()));
    auto recovered = take_back(handle, ended);
    if (!recovered) return recovered;
    if (auto committed = transaction->commit(); !committed) {
        return fail(std::move(committed.error()));
    }
    return recovered;
}

}  // namespace vesk
