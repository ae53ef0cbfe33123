// POSIX implementation of platform/paths.hpp: a path is its bytes.
#include "base/utf8.hpp"
#include "platform/paths.hpp"

namespace vesk::platform {

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (!is_valid_utf8(native)) return std::nullopt;
    return native;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string path_display(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace vesk::platform
