// Files and directories: metadata, plain writes, renames, copies, removal and
// listing. The writes that keep files private and never follow a link are in
// platform/private_files.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::platform {

// Metadata of a path, links followed.
struct FileMetadata {
    bool is_directory = false;
    std::uintmax_t size = 0;
    // Creation time; absent when the file system does not report one.
    std::optional<std::chrono::system_clock::time_point> birth_time;
    // Time of the last change to the content; absent when not reported.
    std::optional<std::chrono::system_clock::time_point> modified_time;

    bool operator==(const FileMetadata&) const = default;
};

// Metadata of `path`, following links; the error when the query fails.
[[nodiscard]] std::expected<FileMetadata, std::error_code> metadata(
    const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes`; other processes may
// keep the file open for reading, writing or deletion meanwhile. Follows a
// link at `path`; a file it creates is private (see platform/private_files.hpp).
// Files in the perch directories are written with write_file_no_follow or
// write_new_file instead.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view bytes);

// Appends all of `bytes` to the end of the file at `path` (links followed),
// creating it private when missing; other processes may keep the file open
// meanwhile. Fails with the error of the open, the write or the close; a
// partly appended tail may remain.
[[nodiscard]] std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                               std::string_view bytes);

// Renames `from` to `to`, replacing a file at `to`.
[[nodiscard]] std::expected<void, std::error_code> rename_file(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

// Copies the file `from` to `to`, replacing a file at `to`.
[[nodiscard]] std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// Deletes the file at `path`.
[[nodiscard]] std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

// Canonical absolute form of an existing path (links and relative parts resolved).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> canonical(
    const std::filesystem::path& path);

// The names of the entries of the directory `path` (never "." or ".."), in no
// particular order. Fails with the error of opening or reading the directory.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> list_directory(
    const std::filesystem::path& path);

// Gives the file `to` the mode of the file `from` (links followed): on POSIX
// the permission bits, on Windows the read-only attribute, the one mode a
// Windows file has apart from the access rights it inherits from its folder.
// Fails with the error of the query or the change.
[[nodiscard]] std::expected<void, std::error_code> copy_file_mode(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

// Atomically exchanges the files at `first` and `second` (both must exist):
// no reader sees either name missing, and afterwards `first` holds what was
// at `second` the instant before. Fails with std::errc::not_supported where
// the system or the file system has no such operation (Windows, some network
// file systems); then nothing was changed.
[[nodiscard]] std::expected<void, std::error_code> exchange_files(
    const std::filesystem::path& first, const std::filesystem::path& second);

// The process's working directory; the error when it cannot be read (it was
// removed, say).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> working_directory();

// Makes `path` the process's working directory. Fails with the error of the
// change (missing, not a directory, no access); the old one stays then.
[[nodiscard]] std::expected<void, std::error_code> change_working_directory(
    const std::filesystem::path& path);

// True when `error`, returned by this module, says that the path or one of
// its parents does not exist (a parent that is a file included).
[[nodiscard]] bool is_not_found(const std::error_code& error);

}  // namespace vesk::platform
