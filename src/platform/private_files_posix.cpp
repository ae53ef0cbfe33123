// POSIX implementation of platform/private_files.hpp: modes set whatever the
// umask, and O_NOFOLLOW at the final component.
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "platform/posix_fd.hpp"
#include "platform/private_files.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;
using posix::PRIVATE_DIRECTORY_MODE;
using posix::PRIVATE_FILE_MODE;
using posix::write_all_and_close;

namespace {

// The error of the last failed call in the generic category, as
// std::filesystem reports directory creation.
std::error_code generic_error() {
    return {errno, std::generic_category()};
}

// Makes one directory private to its owner. mkdir's mode can only lose bits to
// the umask, never gain group or other ones; a umask that takes owner bits
// too is undone on the directory itself, opened without following a link.
std::error_code restrict_directory(const std::filesystem::path& dir);

std::error_code make_private_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), PRIVATE_DIRECTORY_MODE) != 0) {
        const std::error_code error = generic_error();
        // It exists already, or another process made it meanwhile.
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        if (error == std::errc::file_exists) {
            return std::make_error_code(std::errc::not_a_directory);
        }
        return error;
    }
    return restrict_directory(dir);
}

// Gives the directory just made the private mode, whatever the umask took.
std::error_code restrict_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return generic_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return generic_error();
    if ((info.st_mode & 0777) != PRIVATE_DIRECTORY_MODE &&
        ::fchmod(fd.get(), PRIVATE_DIRECTORY_MODE) != 0) {
        return generic_error();
    }
    if (fd.close()) return generic_error();  // close leaves errno set
    return {};
}

}  // namespace

std::expected<void, std::error_code> create_directories(const std::filesystem::path& path) {
    if (path.empty()) {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Walk up to the nearest directory that exists, then create downwards.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path dir = path;;) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return std::unexpected(std::make_error_code(std::errc::not_a_directory));
            }
            break;
        }
        if (errno != ENOENT) return std::unexpected(generic_error());
        missing.push_back(dir);
        std::filesystem::path parent = dir.parent_path();
        // A relative path ends at the working directory, an absolute one at the root.
        if (parent.empty() || parent == dir) break;
        dir = std::move(parent);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        if (const auto error = make_private_directory(*dir)) return std::unexpected(error);
    }
    return {};
}

std::expected<bool, std::error_code> create_new_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), PRIVATE_DIRECTORY_MODE) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(generic_error());
    }
    if (const auto error = restrict_directory(path)) return std::unexpected(error);
    return true;
}

std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 PRIVATE_FILE_MODE));
    if (fd.get() < 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(last_error());
    }
    if (const auto ec = fd.close()) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> create_new_private_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 PRIVATE_FILE_MODE));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (const auto ec = fd.close()) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> write_file_no_follow(const std::filesystem::path& path,
                                                          std::string_view bytes) {
    // O_NOFOLLOW refuses a final link (ELOOP); O_NONBLOCK keeps a planted pipe
    // without a reader from blocking the open (ENXIO). Neither is written into.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 PRIVATE_FILE_MODE));
    if (fd.get() < 0) {
        if (errno != ELOOP && errno != ENXIO) return std::unexpected(last_error());
        return write_new_file(path, bytes);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    // A second hard link would let the truncation reach another name's file.
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
        if (const auto ec = fd.close()) return std::unexpected(ec);
        return write_new_file(path, bytes);
    }
    // Truncated in place, not replaced: the file keeps its creation time.
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 PRIVATE_FILE_MODE));
    if (fd.get() < 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

}  // namespace vesk::platform
