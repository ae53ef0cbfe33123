// Maintenance of a perch's spool that its owner asks for explicitly: deleting
// delivered history and giving the freed space back to the file system.
// Neither ever touches a pending message, and neither creates a spool that
// does not exist yet.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace vesk {

// Deletes delivered rows of the spool, never a pending one nor one under a
// lease of a hand-out (spool/lease.hpp), whatever its holder's state; with
// `created_before`, only rows whose created_at is less than it. One immediate
// transaction. Returns the number deleted. A spool that does not exist is
// neither created nor an error: 0. Fails on a perch id that is not one plain
// path component, or with the SQLite failure (nothing deleted then).
[[nodiscard]] std::expected<std::int64_t, SpoolError> prune_delivered(
    std::string_view perch_id, std::optional<std::int64_t> created_before,
    const std::filesystem::path& base);
// The PerchId form (see spool/spool.hpp).
[[nodiscard]] std::expected<std::int64_t, SpoolError> prune_delivered(
    const PerchId& perch, std::optional<std::int64_t> created_before,
    const std::filesystem::path& base);

// Gives the free pages of an existing spool back to the file system (VACUUM);
// nothing when the spool does not exist. Rows are unchanged. Fails like
// prune_delivered; a failed VACUUM leaves the file as it was.
[[nodiscard]] std::expected<void, SpoolError> vacuum_spool(std::string_view perch_id,
                                                           const std::filesystem::path& base);
// The PerchId form.
[[nodiscard]] std::expected<void, SpoolError> vacuum_spool(const PerchId& perch,
                                                           const std::filesystem::path& base);

}  // namespace vesk
