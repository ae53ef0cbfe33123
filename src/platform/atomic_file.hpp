// Whole-file replacement: new content reaches a path only through a rename,
// so a reader sees the old file or the new one, never half of either.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk {

// The extension a state file's temporary sibling takes in place of its own.
inline constexpr std::string_view TEMPORARY_EXTENSION = "json.tmp";

// The temporary sibling of a state file: its extension replaced by "json.tmp"
// ("wrapper-state.json" -> "wrapper-state.json.tmp", "state" -> "state.json.tmp").
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`: writes the temporary sibling
// temporary_path(path) (removed first, created exclusively, private to its
// owner, never through a link), then renames it over `path`, so readers see the
// old file or the new one, whole. A link at `path` is replaced, not followed.
// Fails with the error of the write or the rename; the temporary may remain
// after a failed rename. One writer per path at a time: the temporary's name
// is fixed.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                std::string_view bytes);

}  // namespace vesk
