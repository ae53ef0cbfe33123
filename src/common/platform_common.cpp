// The parts of the platform module that the standard library already makes
// the same on every system.
#include <filesystem>

#include "common/platform.hpp"

namespace vesk::platform {

std::expected<void, std::error_code> create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Another process may have created it between our check and our mkdir.
    std::error_code probe;
    if (std::filesystem::is_directory(path, probe)) return {};
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(ec);
}

void stop_process(std::string_view message, const std::error_code& error) {
    stop_process(message, error.message());
}

std::expected<std::vector<std::filesystem::path>, std::error_code> list_directory(
    const std::filesystem::path& path) {
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename());
    }
    if (ec) return std::unexpected(ec);
    return names;
}

}  // namespace vesk::platform
