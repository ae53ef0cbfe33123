// What a perch's spool holds, read without changing anything: for tools that
// list perches or wait for mail, where a read must not create a spool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/spool.hpp"

namespace vesk {

struct SpoolSummary {
    std::int64_t pending = 0;                       // as pending_count
    std::int64_t pending_non_deferred = 0;          // as pending_count_non_deferred
    std::optional<std::int64_t> newest_pending_at;  // created_at of the newest pending message

    bool operator==(const SpoolSummary&) const = default;
};

// The pending counts and the newest pending time of base/perch_id/spool.db, read
// in one statement without purging or marking anything. A spool that does not
// exist gives zeros and nothing is created (no directory, no file). Fails on a
// perch id that is not one plain path component (nothing touched), or with the
// error of opening or reading an existing spool.
[[nodiscard]] std::expected<SpoolSummary, SpoolError> spool_summary(
    std::string_view perch_id, const std::filesystem::path& base);

}  // namespace vesk
