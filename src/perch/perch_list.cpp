/*
 * Turns a directory listing into sorted perch ids. Only a failed listing is an error; a single
 * unusable entry is skipped.
 */
#include "perch/perch_list.hpp"

#include <algorithm>
#include <utility>

#include "platform/platform.hpp"

namespace vesk {

std::expected<std::vector<PerchId>, std::error_code> list_perches(
    const std::filesystem::path& base) {
    const auto names = platform::list_directory(base);
    if (!names) return std::unexpected(names.error());
    std::vector<PerchId> ids;
    for (const auto& name : *names) {
        const auto text = platform::path_to_utf8(name);
        if (!text) continue;
        auto id = PerchId::parse(*text);
        if (!id) continue;
        // Checked after the name, so only possible ids cost this look; an entry whose metadata
        // cannot be read is left out.
        const auto metadata = platform::metadata(base / name);
        if (metadata && metadata->is_directory) ids.push_back(std::move(*id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace vesk
