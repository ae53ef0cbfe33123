// Marking chosen messages delivered while saying which of them were pending:
// for a caller (the tool's mark command) that must tell its user about ids
// that named no pending message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace vesk {

// Marks delivered those of the given ids that name a pending message (not
// delivered, not expired) in one immediate transaction: all or none. Returns
// the ids it marked, in the order given, each once; an id that is unknown,
// delivered already or expired is left out and is no error. A spool that does
// not exist is not created: nothing is marked. An empty list opens nothing.
// Fails on a perch id that is not one plain path component, or with the
// SQLite failure of a statement or the commit (nothing marked then).
[[nodiscard]] std::expected<std::vector<std::int64_t>, SpoolError> mark_pending_delivered(
    std::string_view perch_id, std::span<const std::int64_t> ids,
    const std::filesystem::path& base);
// The PerchId form (see spool/spool.hpp).
[[nodiscard]] std::expected<std::vector<std::int64_t>, SpoolError> mark_pending_delivered(
    const PerchId& perch, std::span<const std::int64_t> ids, const std::filesystem::path& base);

}  // namespace vesk
