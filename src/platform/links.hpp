// Symbolic links as such: what is at a path itself, without following it.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace vesk::platform {

// True when `path` is a symbolic link (on Windows, any reparse point) whose
// target does not exist: a dangling link. False for anything else, a missing
// path included. Fails with the error of looking at the link itself (no
// access to its directory) or at its target for another reason than its
// absence (a loop of links counts as dangling).
[[nodiscard]] std::expected<bool, std::error_code> is_dangling_link(
    const std::filesystem::path& path);

}  // namespace vesk::platform
