// Symbolic links on POSIX systems: lstat for the link, stat for its target.
#include <sys/stat.h>

#include <cerrno>

#include "platform/links.hpp"

namespace vesk::platform {

std::expected<bool, std::error_code> is_dangling_link(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (!S_ISLNK(info.st_mode)) return false;
    if (::stat(path.c_str(), &info) == 0) return false;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace vesk::platform
