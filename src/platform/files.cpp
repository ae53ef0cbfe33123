// The parts of platform/files.hpp that the standard library already makes the
// same on every system.
#include "platform/files.hpp"

namespace vesk::platform {

// Wraps the error_code overloads of std::filesystem, so that a file-system failure comes back as
// the unexpected value and not as an exception. The functions share only the process's working
// directory: changing it changes where a relative path given to list_directory leads.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_directory(
    const std::filesystem::path& path) {
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename());
    }
    // Reached by a failed open and a failed increment alike; names gathered before the failure are
    // dropped, never returned as a partial list.
    if (ec) return std::unexpected(ec);
    return names;
}

std::expected<std::filesystem::path, std::error_code> working_directory() {
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec);
    return path;
}

std::expected<void, std::error_code> change_working_directory(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::current_path(path, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

}  // namespace vesk::platform
