// Removing a directory tree without ever following a link: for deleting a
// perch directory, where a link planted inside (or the directory itself being
// one) must never make a removal reach outside the home.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace vesk::platform {

// True when the entry at `path` is itself a symbolic link (on Windows any
// reparse point: a symbolic link or a junction), dangling or not; the link is
// not followed. Fails with the error of the query (a missing entry: not
// found, see is_not_found).
[[nodiscard]] std::expected<bool, std::error_code> is_link(const std::filesystem::path& path);

// Removes the directory `path` and everything below it. A link met inside is
// removed itself; what it points at is left as it is, and removal never
// descends through one. Fails without removing anything when `path` is a link
// (std::errc::too_many_symbolic_link_levels) or not a directory
// (std::errc::not_a_directory); otherwise with the first error of an open, a
// listing or a removal, after which what was removed stays removed. Not
// atomic: another process may see the tree half removed.
[[nodiscard]] std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

}  // namespace vesk::platform
