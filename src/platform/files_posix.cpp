// POSIX (Linux) implementation of platform/files.hpp.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/files.hpp"
#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;
using posix::PRIVATE_FILE_MODE;
using posix::write_all_and_close;

std::expected<FileMetadata, std::error_code> metadata(const std::filesystem::path& path) {
    struct statx info {};
    // statx is asked because plain stat has no creation time; the zero flags argument makes it
    // follow links.
    const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_MTIME;
    if (::statx(AT_FDCWD, path.c_str(), 0, mask, &info) != 0) {
        return std::unexpected(last_error());
    }
    FileMetadata result;
    result.is_directory = S_ISDIR(info.stx_mode);
    result.size = static_cast<std::uintmax_t>(info.stx_size);
    // The returned mask says which fields the file system really supplied. Without this test an
    // absent creation time, left as zero, would read as 1970-01-01.
    if ((info.stx_mask & STATX_BTIME) != 0) {
        // The nanoseconds always count forward from the seconds, also before 1970: -1 s with
        // 500'000'000 ns is half a second before the epoch.
        const auto since_epoch = std::chrono::seconds(info.stx_btime.tv_sec) +
                                 std::chrono::nanoseconds(info.stx_btime.tv_nsec);
        result.birth_time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    }
    if ((info.stx_mask & STATX_MTIME) != 0) {
        const auto since_epoch = std::chrono::seconds(info.stx_mtime.tv_sec) +
                                 std::chrono::nanoseconds(info.stx_mtime.tv_nsec);
        result.modified_time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    }
    return result;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
    // O_TRUNC empties an existing file at the open, so a write that fails later leaves it short or
    // empty. The mode counts only for a file created here; an existing one keeps its permissions.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (fd.get() < 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
    // O_APPEND moves to the current end at each write, so data another process appended in the
    // meantime is not overwritten.
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (fd.get() < 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

std::expected<void, std::error_code> rename_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    // rename works only within one file system; across two it fails with EXDEV, and no copy is
    // tried instead.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    std::error_code ec;
    // Without overwrite_existing a file already at the target would be an error. Passing ec
    // selects the overload that reports failures of the copy there instead of throwing.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    // unlink removes the name only: a link at the path goes and its target stays, and a process
    // that has the file open can still use it.
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) {
    std::error_code ec;
    auto result = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return result;
}

std::expected<void, std::error_code> copy_file_mode(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) return std::unexpected(last_error());
    // st_mode also holds the file type, which the mask drops: 0100640 becomes 0640. The
    // set-user-ID, set-group-ID and sticky bits are kept.
    if (::chmod(to.c_str(), info.st_mode & 07777) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> exchange_files(const std::filesystem::path& first,
                                                    const std::filesystem::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    // Kernels and file systems without the exchange say so in these ways.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return std::unexpected(std::make_error_code(std::errc::not_supported));
    }
    // Ordinary failures, such as ENOENT when one of the two files is missing, keep their own code,
    // so a caller can tell them from a missing operation.
    return std::unexpected(last_error());
}

bool is_not_found(const std::error_code& error) {
    // errno numbers can arrive in either of these categories; in another category the same number
    // may mean something else.
    const bool ours =
        error.category() == std::system_category() || error.category() == std::generic_category();
    // ENOTDIR covers a parent that is a file, as when a/b/c is asked for and a/b is a regular
    // file.
    return ours && (error.value() == ENOENT || error.value() == ENOTDIR);
}

}  // namespace vesk::platform
