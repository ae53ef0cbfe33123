// The perches under the home, as the commands that go through all of them
// (list, prune) read them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "perch/perch_id.hpp"

namespace vesk::cli {

// The perch ids under `base` (the home's veskery directory): the names of the
// directories there that are perch ids, sorted; other names are passed over.
// Fails with a message when `base` cannot be listed.
[[nodiscard]] std::expected<std::vector<PerchId>, std::string> perch_ids(
    const std::filesystem::path& base);

}  // namespace vesk::cli
