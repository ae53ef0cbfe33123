// What a perch's spool holds, read without changing anything: for tools that
// list perches, count or peek at mail, or wait for it, where a look must not
// create or change a spool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace vesk {

struct SpoolSummary {
    std::int64_t pending = 0;                       // as pending_count
    std::int64_t pending_non_deferred = 0;          // as pending_count_non_deferred
    std::optional<std::int64_t> newest_pending_at;  // created_at of the newest pending message

    bool operator==(const SpoolSummary&) const = default;
};

// The pending counts and the newest pending time of base/perch_id/spool.db, read
// in one statement through open_spool_read_only, without purging or marking
// anything. Where that finds no spool (no file, no messages table) the result
// is zeros, and nothing is created (no directory, no file). Fails on a perch
// id that is not one plain path component (nothing touched), or with the error
// of opening or reading an existing spool.
[[nodiscard]] std::expected<SpoolSummary, SpoolError> spool_summary(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form (see spool/spool.hpp).
[[nodiscard]] std::expected<SpoolSummary, SpoolError> spool_summary(
    const PerchId& perch, const std::filesystem::path& base);

// How many messages of base/perch_id/spool.db are handed out under a lease
// that has not been released (see spool/lease.hpp) and have not expired: taken
// for an output that has not confirmed them, so they come back as pending
// once the lease ends or its holder dies. Read through open_spool_read_only:
// nothing is recovered, purged or created. No spool, or one without the
// leases table: 0. Fails like spool_summary.
[[nodiscard]] std::expected<std::int64_t, SpoolError> leased_count(
    std::string_view perch_id, const std::filesystem::path& base);

// The pending messages of base/perch_id/spool.db in ascending id, with
// `deferred` filled in, read through open_spool_read_only: the list peek_all
// gives, but expired rows are left out by the query instead of being purged,
// so nothing is written. Rows that cannot be read are left out, and an SQLite
// failure while stepping ends the list, as in peek_all. No spool: an empty
// list, nothing created. Fails like spool_summary.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, SpoolError> pending_messages(
    std::string_view perch_id, const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, SpoolError> pending_messages(
    const PerchId& perch, const std::filesystem::path& base);

// Those of `ids` that base/perch_id/spool.db still holds as rows (pending,
// delivered or expired but not yet purged), in the order given, read through
// open_spool_read_only: nothing is purged, marked or created. No spool: none
// of them. Fails like spool_summary, or with the SQLite failure of a look.
[[nodiscard]] std::expected<std::vector<std::int64_t>, SpoolError> stored_message_ids(
    std::string_view perch_id, std::span<const std::int64_t> ids,
    const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<std::vector<std::int64_t>, SpoolError> stored_message_ids(
    const PerchId& perch, std::span<const std::int64_t> ids, const std::filesystem::path& base);

}  // namespace vesk
