/*
 * Lists the perches under a directory, turning a listing error into a message that names the
 * directory.
 */
#include "cli/perch_scan.hpp"

#include <utility>

#include "cli/escape.hpp"
#include "perch/perch_list.hpp"

namespace vesk::cli {

std::expected<std::vector<PerchId>, std::string> perch_ids(const std::filesystem::path& base) {
    auto ids = list_perches(base);
    if (!ids) return std::unexpected("cannot list " + display(base) + ": " + ids.error().message());
    return std::move(*ids);
}

}  // namespace vesk::cli
