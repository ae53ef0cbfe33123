// Leased hand-outs: messages taken from a perch's spool for an output that the
// library does not control (a pipe, a terminal pane, an agent host's hook).
// They stop being pending for good only when the holder confirms that the
// output took them.
//
// A hand-out marks its messages delivered in one immediate transaction, as a
// drain does (so every reader of the file sees them taken and overlapping
// hand-outs and drains stay exclusive), and in that same transaction records a
// lease on each in the table "leases" of spool.db: the holding process (its id
// and start time, so that a later process reusing the id is not taken for it)
// and the time the lease ends. The holder then either releases the lease (the
// output took the messages: they stay delivered) or puts them back (pending
// again, lease gone, in one transaction). Every hand-out first recovers the
// messages whose holder has died or whose lease has ended, so a holder that is
// killed at any point loses nothing: its messages are handed out again.
//
// Delivery is therefore exactly once when nothing fails, and at least once
// when something does: a reader that took part of an output before the holder
// died sees those messages again.
//
// The leases table is additive: the messages table, its CREATE text and its
// rows are unchanged, and a reader that does not know the table is not
// affected. A spool without the table simply has no leases.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace vesk {

// How long a hand-out's lease lasts when the caller does not say: long enough
// for a live holder whose reader is slow (a pipe read ten minutes later) never
// to be robbed. A holder that dies is recovered at once, whatever the length.
inline constexpr std::chrono::seconds DEFAULT_LEASE_DURATION{3600};

// How long a put-back keeps trying to get the write lock by default.
inline constexpr std::chrono::milliseconds DEFAULT_PUT_BACK_BUDGET{60000};

// A process that holds leases, told apart from a later process that reuses
// its id by the time the system says it started (0 where that is unknown).
struct LeaseHolder {
    std::uint32_t pid = 0;
    std::int64_t started = 0;

    bool operator==(const LeaseHolder&) const = default;
};

// What a hand-out takes and for how long.
struct HandOutOptions {
    DrainScope scope = DrainScope::All;
    std::chrono::seconds lease = DEFAULT_LEASE_DURATION;  // > 0
    // At most this many of them, the oldest (a reader that takes whole
    // messages up to a size finds the count with a look first); nothing: all.
    std::optional<std::size_t> max_messages = std::nullopt;
    // The process that holds the lease, and whose end lets it be recovered;
    // nothing: the calling process. A reader whose own end is the sign that
    // the output took the messages (the wake hook) leaves them to a watcher
    // that outlives it and settles the lease by its token.
    std::optional<LeaseHolder> holder = std::nullopt;

    bool operator==(const HandOutOptions&) const = default;
};

// What a put-back did: how many messages are pending again, and how many of
// the lease's messages were no longer under this lease (recovered by another
// process after the lease ended): those are not claimed as put back.
struct PutBackResult {
    std::size_t returned = 0;
    std::size_t not_held = 0;

    bool operator==(const PutBackResult&) const = default;
};

// Messages handed out under one lease, which the holder settles once: release
// when the output took them, put_back when it did not. A lease on which
// neither has been called is put back when it is destroyed or assigned over
// (once, within the default budget; a failure is ignored there, and the lease
// is then recovered when it ends or its holder dies). After a failed release
// or put_back the destructor does nothing; put_back may be called again.
// Move-only.
class Lease {
  public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The messages, ascending id, with `deferred` filled in.
    [[nodiscard]] const std::vector<SpooledMessage>& messages() const { return messages_; }

    // True when the hand-out found nothing: there is nothing to settle.
    [[nodiscard]] bool empty() const { return messages_.empty(); }

    // The number that names this lease's records (0 for an empty lease): what
    // release_lease and put_back_lease take in another process.
    [[nodiscard]] std::int64_t token() const { return token_; }

    // Leaves the lease to be settled elsewhere (release_lease or put_back_lease
    // by its token, or recovery once its holder has ended): this object
    // settles nothing any more, on destruction neither. Changes no record.
    void leave() { settled_ = true; }

    // The output took the messages: removes this lease's records, leaving the
    // messages delivered, in one immediate transaction that waits for the write
    // lock as put_back does, within DEFAULT_PUT_BACK_BUDGET. Returns how many
    // were still under this lease (fewer when the lease ended and another
    // process recovered some meanwhile: those are pending again and will be
    // handed out again). Fails with the SQLite failure, leaving the lease in
    // place (it is recovered when it ends or its holder dies, and the messages
    // handed out again). Nothing to do, 0, for an empty lease.
    [[nodiscard]] std::expected<std::size_t, SpoolError> release();

    // The output did not take them: makes each message still under this lease
    // pending again and removes its lease record, in one immediate transaction,
    // waiting for the write lock (also past the spool's 5 s busy timeout) and
    // trying again after SQLite refuses at once, until `budget` has passed.
    // Never claims a message it did not put back: `not_held` counts the rest
    // (recovered by another process after the lease ended, or deleted by
    // expiry meanwhile). Fails with the last SQLite failure when the lock could
    // not be had within the budget, leaving the lease in place. A spool that
    // has gone meanwhile puts nothing back: {0, all}.
    [[nodiscard]] std::expected<PutBackResult, SpoolError> put_back(
        std::chrono::milliseconds budget = DEFAULT_PUT_BACK_BUDGET);

  private:
    friend std::expected<Lease, SpoolError> hand_out(std::string_view perch_id,
                                                     const HandOutOptions& options,
                                                     const std::filesystem::path& base);
    friend std::expected<Lease, SpoolError> hand_out(const PerchId& perch,
                                                     const HandOutOptions& options,
                                                     const std::filesystem::path& base);
    Lease(std::string perch_id, std::filesystem::path base, std::int64_t token,
          std::vector<SpooledMessage> messages);

    std::string perch_id_;
    std::filesystem::path base_;
    std::int64_t token_ = 0;  // names this lease's records
    std::vector<SpooledMessage> messages_;
    bool settled_ = false;
};

// The identity of the calling process as a lease holder.
[[nodiscard]] LeaseHolder current_lease_holder();

// Creates the leases table when missing, recovers ended leases (see
// recover_leases), purges expired rows, then marks the pending messages of
// `options.scope` delivered under a new lease held by `options.holder` (by
// default the calling process), all
// in one immediate transaction, and returns them in ascending id. Rows that
// cannot be read are left pending, as the drains leave them; One takes the
// oldest readable one. The lease is named by a random 63-bit token that no
// lease in the table has. Exclusive with every overlapping hand-out and drain.
// Finding nothing is an empty lease. Creates nothing for a spool that does not
// exist: it has nothing to hand out (an empty lease). Fails on a perch id that
// is not one plain path component or a lease length that is not positive
// (SpoolInvalidLease; nothing opened either way), or with the SQLite failure
// (nothing marked, nothing recovered).
[[nodiscard]] std::expected<Lease, SpoolError> hand_out(std::string_view perch_id,
                                                        const HandOutOptions& options,
                                                        const std::filesystem::path& base);
// The PerchId form (see spool/spool.hpp).
[[nodiscard]] std::expected<Lease, SpoolError> hand_out(const PerchId& perch,
                                                        const HandOutOptions& options,
                                                        const std::filesystem::path& base);

// Lease::release and Lease::put_back for the lease named `token` in the
// spool of `perch`, from a process that has only its token (the holder
// named in HandOutOptions::holder). Each does what the method does, in one
// immediate transaction within DEFAULT_PUT_BACK_BUDGET (put_back_lease:
// `budget`); the put-back's `not_held` is 0, the count handed out being
// unknown here. A token under which nothing is held, or a spool that is gone,
// changes nothing: 0. Fails with the SQLite failure, leaving the lease.
[[nodiscard]] std::expected<std::size_t, SpoolError> release_lease(
    const PerchId& perch, const std::filesystem::path& base, std::int64_t token);
[[nodiscard]] std::expected<PutBackResult, SpoolError> put_back_lease(
    const PerchId& perch, const std::filesystem::path& base, std::int64_t token,
    std::chrono::milliseconds budget = DEFAULT_PUT_BACK_BUDGET);

// Makes pending again every message whose lease has ended or whose holder is
// no longer running, and removes those leases; each is taken back by exactly
// one recoverer, however many run at once (the lease row is deleted by message
// and token, and the message made pending only when that deleted a row). The
// leases are judged without a lock; the write lock is taken only when one has
// ended. Returns how many messages were recovered. Creates nothing: a spool or
// leases table that does not exist has nothing to recover (0).
[[nodiscard]] std::expected<std::size_t, SpoolError> recover_leases(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::size_t, SpoolError> recover_leases(
    const PerchId& perch, const std::filesystem::path& base);

}  // namespace vesk
