// POSIX implementation of platform/file_tree.hpp: every step works relative
// to a descriptor of the directory it is in, opened without following a
// link, so a directory swapped for a link meanwhile is never descended into.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_tree.hpp"

namespace vesk::platform {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Owns a directory stream, and with it the descriptor it was made from.
class DirStream {
  public:
    explicit DirStream(DIR* dir) : dir_(dir) {}
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

// The names in the directory open at `fd` (never "." or ".."). The stream
// gets a descriptor of its own, so `fd` stays open for the caller.
std::expected<std::vector<std::string>, std::error_code> entry_names(int fd) {
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::unexpected(last_error());
    const DirStream stream(::fdopendir(own));
    if (stream.get() == nullptr) {
        const auto error = last_error();
        ::close(own);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) return std::unexpected(last_error());
    return names;
}

// Removes everything in the directory open at `fd`, descending into
// directories only through descriptors opened without following a link.
std::expected<void, std::error_code> remove_contents(int fd) {
    auto names = entry_names(fd);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return std::unexpected(last_error());
        }
        if (S_ISDIR(info.st_mode)) {
            const int child =
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) return std::unexpected(last_error());
            auto removed = remove_contents(child);
            ::close(child);
            if (!removed) return removed;
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                return std::unexpected(last_error());
            }
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(last_error());
        }
    }
    return {};
}

}  // namespace

std::expected<bool, std::error_code> is_link(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    return S_ISLNK(info.st_mode);
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        // O_NOFOLLOW on a link fails with ELOOP, or with ENOTDIR where
        // O_DIRECTORY is looked at first: tell the link apart.
        if ((error == ELOOP || error == ENOTDIR) && ::lstat(path.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode)) {
                return std::unexpected(
                    std::make_error_code(std::errc::too_many_symbolic_link_levels));
            }
            if (!S_ISDIR(info.st_mode)) {
                return std::unexpected(std::make_error_code(std::errc::not_a_directory));
            }
        }
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    auto removed = remove_contents(fd);
    ::close(fd);
    if (!removed) return removed;
    if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace vesk::platform
