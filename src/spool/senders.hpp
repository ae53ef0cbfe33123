// Who has written to a perch: the newest message of anyone but one sender,
// for the live wrapper's bound on waking the companion (a perch that hears
// only from its companion is not woken again and again).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace vesk {

// The highest message id in the perch's spool whose sender is not `sender`,
// delivered or not; 0 when there is none or no spool (nothing is created).
// Read only. Fails with the error of the open or the query.
[[nodiscard]] std::expected<std::int64_t, SpoolError> newest_message_not_from(
    std::string_view perch_id, std::string_view sender, const std::filesystem::path& base);
// The PerchId form (see spool/spool.hpp).
[[nodiscard]] std::expected<std::int64_t, SpoolError> newest_message_not_from(
    const PerchId& perch, std::string_view sender, const std::filesystem::path& base);

}  // namespace vesk
