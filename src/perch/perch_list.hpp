// The perches of a home: the scan of the directory that holds them.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "perch/perch_id.hpp"

namespace vesk {

// The perch ids under `base` (the home's veskery directory): the names of the
// directories there (links to directories included) that are perch ids,
// sorted; other names are passed over. Reads nothing inside them. Fails with
// the error of listing `base`.
[[nodiscard]] std::expected<std::vector<PerchId>, std::error_code> list_perches(
    const std::filesystem::path& base);

}  // namespace vesk
