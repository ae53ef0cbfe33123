// Private files and link-safe writes.
//
// Private: on POSIX a directory this module creates gets mode 0700 and a file
// 0600 whatever the umask, so no other local account reads them; existing
// files and directories keep their modes. On Windows new files and directories
// inherit the access rights of their parent, which below the per-user
// application-data folder admit the user alone.
//
// Link-safe: the writes below never follow a symbolic link (or, on Windows, a
// reparse point) at the final component of `path`, so a link planted there
// cannot make them change another file. Links in the directories above are
// followed.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk::platform {

// Creates `path` with all missing parents; succeeds when it exists already or
// appears meanwhile. Every directory it creates is private; an existing one
// keeps its access rights. Fails when the path or a parent is not a
// directory, or with the error of a creation.
[[nodiscard]] std::expected<void, std::error_code> create_directories(
    const std::filesystem::path& path);

// Creates the one directory `path` (its parent must exist), private, unless
// something is there already: true when this call made it, false when it was
// there (a directory, a file or a link, left as it is). Of several processes
// that create the same path at once exactly one gets true, so the creation
// claims a name. Fails with the error of the creation (no parent, no access).
[[nodiscard]] std::expected<bool, std::error_code> create_new_directory(
    const std::filesystem::path& path);

// Creates an empty private file at `path` unless something (a file, a
// directory, a link, dangling or not) is there already, which is left as it
// is. Fails with the error of the creation (missing directory, no access).
[[nodiscard]] std::expected<void, std::error_code> create_private_file(
    const std::filesystem::path& path);

// Creates an empty private file at `path` when nothing (a file, a directory,
// a link, dangling or not) is there; the check and the creation are one step,
// so of two processes creating the same path exactly one succeeds. Fails with
// std::errc::file_exists when something is there, else with the error of the
// creation (missing directory, no access).
[[nodiscard]] std::expected<void, std::error_code> create_new_private_file(
    const std::filesystem::path& path);

// Makes the file at `path` hold exactly `bytes`. A regular file there with no
// other hard link is truncated and written in place, keeping its creation
// time and mode; anything else that is not a directory (a symbolic link, a
// hard-linked file, a pipe) is removed and replaced by a new private file, so
// whatever it pointed at stays unchanged; a missing file is created private.
// Fails on a directory, and with the error of the open, removal, write or close.
[[nodiscard]] std::expected<void, std::error_code> write_file_no_follow(
    const std::filesystem::path& path, std::string_view bytes);

// Removes the file or link at `path` (never what a link points at), then
// creates `path` exclusively as a new private file and writes all of `bytes`.
// Fails with the error of the removal (a missing file is no error; a directory
// is), of the creation (something appeared there meanwhile), of the write or
// of the close; a partly written file may remain.
[[nodiscard]] std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

}  // namespace vesk::platform
