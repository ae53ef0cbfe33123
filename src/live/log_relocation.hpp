// Log relocation: the previous run's log moves aside when the live wrapper
// starts afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk {

// Moves the content of the log file `source` into `dest_dir`/`file_name`
// (directory created with parents, an existing file replaced) and leaves
// `source` in place with length 0. Does nothing when `source` is missing or
// empty; a failed copy leaves `source` untouched; a source that cannot be
// emptied after a good copy keeps its content. Reports nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name);

// The most names keep_log_file tries.
inline constexpr int KEPT_LOG_NAMES_TRIED = 1000;

// Like relocate_log_file, but never over a file already kept: the content
// goes under the first name in `dest_dir` that nothing holds yet, `file_name`
// and then the same with "-2", "-3" … before its extension, up to
// KEPT_LOG_NAMES_TRIED names. Each name is taken by creating it exclusively
// (create_new_private_file), so two starts in the same second, in one
// process or in two, keep two files. Returns the file the content went to;
// nothing when `source` is missing or empty, or when no name could be taken
// or the copy failed (then `source` keeps its content and no new file stays).
std::optional<std::filesystem::path> keep_log_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& dest_dir,
                                                   std::string_view file_name);

}  // namespace vesk
