// The per-perch message spool: an SQLite database "spool.db" in the directory
// named by the perch id below a base directory chosen by the caller. Every
// operation opens its own connection, runs its statements and closes it
// before returning; any number of processes may use one spool at once.
//
// Overlapping drains are exclusive: however many drains of one spool run at
// the same time, in one process or several, every message is returned by
// exactly one of them. A drain lists the pending rows without a lock, then
// marks them under one immediate transaction, each only while it is still
// pending, and returns just the rows it marked itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "perch/home.hpp"
#include "perch/perch_id.hpp"
#include "spool/sqlite_error.hpp"

namespace vesk {

// Busy timeout of every spool connection the operations open, in
// milliseconds: a statement that meets another connection's lock retries for
// this long before it fails.
inline constexpr int SPOOL_BUSY_TIMEOUT_MS = 5000;

// One pending message as peek_all lists it.
struct SpooledMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;  // Unix seconds
    // Filled by the listings that select it (leased hand-outs and the
    // read-only looks); false from peek_all and the drains.
    bool deferred = false;

    bool operator==(const SpooledMessage&) const = default;
};

// SQLite refused a statement (result code, extended result code, message).
using SpoolSqliteFailure = sqlite::Failure;

// A stored value could not be read as the type an operation expects
// (column index and the type found; text that is not valid UTF-8 included).
using SpoolWrongType = sqlite::TypeMismatch;

// The database path cannot be handed to SQLite: it is not valid UTF-8.
struct SpoolInvalidPath {
    std::filesystem::path path;

    bool operator==(const SpoolInvalidPath&) const = default;
};

// The perch directory (or the base) could not be created.
struct SpoolDirectoryFailure {
    std::filesystem::path path;
    std::error_code error;

    bool operator==(const SpoolDirectoryFailure&) const = default;
};

// The perch directory or its spool.db could not be looked at for a reason
// other than not existing (a loop of symbolic links, no access).
struct SpoolUnreachable {
    std::filesystem::path path;
    std::error_code error;

    bool operator==(const SpoolUnreachable&) const = default;
};

// A message argument that is not valid UTF-8 and was therefore not stored;
// `argument` is "from_id" or "body".
struct SpoolInvalidText {
    std::string argument;

    bool operator==(const SpoolInvalidText&) const = default;
};

// A message lifetime below zero, refused before anything was stored.
struct SpoolInvalidLifetime {
    std::int64_t ttl_seconds = 0;

    bool operator==(const SpoolInvalidLifetime&) const = default;
};

// A lease length that is not positive, refused before anything was opened.
struct SpoolInvalidLease {
    std::int64_t seconds = 0;

    bool operator==(const SpoolInvalidLease&) const = default;
};

// The error of every spool operation. A perch id that is not one plain path
// component is refused as InvalidPerchId before anything is touched.
struct SpoolError {
    std::variant<SpoolSqliteFailure, SpoolWrongType, SpoolInvalidPath, SpoolDirectoryFailure,
                 InvalidPerchId, SpoolInvalidText, SpoolInvalidLifetime, SpoolUnreachable,
                 SpoolInvalidLease>
        kind;

    // A readable one-line description of what went wrong.
    [[nodiscard]] std::string describe() const;

    bool operator==(const SpoolError&) const = default;
};

// Writes describe().
std::ostream& operator<<(std::ostream& out, const SpoolError& error);

// Unix time in whole seconds of `now`; stops the process with "System clock
// before UNIX epoch" when it lies before 1970.
[[nodiscard]] std::int64_t spool_unix_time(std::chrono::system_clock::time_point now);

// Stores an ordinary message for `perch_id`, then writes the ".has-messages"
// marker into the home's perch directory of `perch_id` (touch_has_messages),
// whatever the base: peers watch that directory. Fails, storing nothing, when from_id or body is
// not valid UTF-8, or with the open or insert error (no marker then).
[[nodiscard]] std::expected<void, SpoolError> spool_message(std::string_view perch_id,
                                                            std::string_view from_id,
                                                            std::string_view body,
                                                            const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<void, SpoolError> spool_message(const PerchId& perch,
                                                            std::string_view from_id,
                                                            std::string_view body,
                                                            const std::filesystem::path& base);

// As spool_message, but stores a deferred message.
[[nodiscard]] std::expected<void, SpoolError> spool_message_deferred(
    std::string_view perch_id, std::string_view from_id, std::string_view body,
    const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<void, SpoolError> spool_message_deferred(
    const PerchId& perch, std::string_view from_id, std::string_view body,
    const std::filesystem::path& base);

// How an enqueue stores a message.
struct EnqueueOptions {
    bool deferred = false;
    std::int64_t ttl_seconds = 0;  // > 0: expires ttl_seconds after created_at; 0: never
    bool operator==(const EnqueueOptions&) const = default;
};

// Stores a message as spool_message / spool_message_deferred do, with the
// lifetime in ttl_seconds; fails like them, and with SpoolInvalidLifetime
// (nothing opened or stored) for a negative ttl_seconds.
[[nodiscard]] std::expected<void, SpoolError> spool_message_with(std::string_view perch_id,
                                                                 std::string_view from_id,
                                                                 std::string_view body,
                                                                 const EnqueueOptions& options,
                                                                 const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<void, SpoolError> spool_message_with(const PerchId& perch,
                                                                 std::string_view from_id,
                                                                 std::string_view body,
                                                                 const EnqueueOptions& options,
                                                                 const std::filesystem::path& base);

// Number of pending (undelivered, unexpired) messages; purges nothing.
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count(
    const PerchId& perch, const std::filesystem::path& base);

// Number of pending messages that are not deferred; purges nothing.
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count_non_deferred(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count_non_deferred(
    const PerchId& perch, const std::filesystem::path& base);

// Purges expired rows, then lists the pending messages in ascending id
// without marking them. Rows are read as every listing of the spool reads
// them, so peek lists exactly what a drain would hand out: a row whose id,
// sender or body cannot be read is left out (it stays pending), and a
// created_at that is not an integer reads as 0. A failure of SQLite while
// stepping ends the list with the rows read before it.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, SpoolError> peek_all(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, SpoolError> peek_all(
    const PerchId& perch, const std::filesystem::path& base);

// Which pending messages a drain takes.
enum class DrainScope {
    All,          // every pending message (drain_all)
    NonDeferred,  // every pending message that is not deferred (drain_non_deferred)
    One,          // the oldest pending message, deferred or not (drain_one)
};

// Purges expired rows, then marks the pending messages of `scope` delivered and
// returns them, ascending id. Exclusive (see the top of this file): a message
// that an overlapping drain marked first is left to that drain and not
// returned here. All and NonDeferred list the rows with no transaction; a row
// that cannot be read is left out and stays pending. One takes the oldest row
// still pending once the write lock is held, moving past rows other drains
// took meanwhile, and fails when that row cannot be read. The marks of one
// call are one immediate transaction: when a mark fails, the error is returned
// and nothing is marked. Finding nothing pending is an empty list, and no
// transaction is begun for it (the purge alone writes). Rows are read as
// peek_all reads them.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, SpoolError> drain_messages(
    std::string_view perch_id, DrainScope scope, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, SpoolError> drain_messages(
    const PerchId& perch, DrainScope scope, const std::filesystem::path& base);

// Puts the given delivered messages back to pending in one immediate
// transaction (all or none); ids that are unknown or not delivered are left
// alone. For a caller that drained them and could not hand them on.
//
// This keeps drains exclusive: a row that is delivered but not handed on can
// only be one that the calling drain itself marked, since every drain takes
// only rows that are pending; once back to pending, the row belongs to the
// next drain alone. Two windows remain for a caller of the drains in which a
// drained message is lost: a caller killed between its drain's commit and its
// own write never calls this; and should a prune of delivered history delete
// the rows between a failed write and this call, there is nothing left to
// return. A caller that must lose nothing hands out under a lease instead
// (spool/lease.hpp), as the tool's drain does. An empty list opens nothing.
[[nodiscard]] std::expected<void, SpoolError> return_to_pending(std::string_view perch_id,
                                                                std::span<const std::int64_t> ids,
                                                                const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<void, SpoolError> return_to_pending(const PerchId& perch,
                                                                std::span<const std::int64_t> ids,
                                                                const std::filesystem::path& base);

// drain_messages with DrainScope::All, as delivery texts in ascending id.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_all(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_all(
    const PerchId& perch, const std::filesystem::path& base);

// drain_messages with DrainScope::NonDeferred, as delivery texts in ascending
// id; deferred messages stay pending.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(
    const PerchId& perch, const std::filesystem::path& base);

// drain_messages with DrainScope::One, as a delivery text; nothing when no
// message is pending.
[[nodiscard]] std::expected<std::optional<std::string>, SpoolError> drain_one(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::optional<std::string>, SpoolError> drain_one(
    const PerchId& perch, const std::filesystem::path& base);

// Marks the given ids delivered in one immediate transaction: all or none.
// Unknown and repeated ids are no error; an empty list opens nothing.
[[nodiscard]] std::expected<void, SpoolError> mark_delivered(std::string_view perch_id,
                                                             std::span<const std::int64_t> ids,
                                                             const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<void, SpoolError> mark_delivered(const PerchId& perch,
                                                             std::span<const std::int64_t> ids,
                                                             const std::filesystem::path& base);

// Writes the empty ".has-messages" marker into perch_dir(perch_id), the
// home's perch directory, which it does not create; any failure is ignored.
void touch_has_messages(std::string_view perch_id);
// The PerchId form.
void touch_has_messages(const PerchId& perch);

// The text a drained message is delivered as: "__REPLY_TO__:" and the sender,
// a line feed and the body; the body alone when there is no sender.
[[nodiscard]] std::string delivery_text(std::string_view from_id, std::string_view body);

}  // namespace vesk
