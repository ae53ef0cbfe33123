// Log relocation: the previous run's log moves aside when the live wrapper
// starts afresh.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk {

// Moves the content of the log file `source` into `dest_dir`/`file_name`
// (directory created with parents, an existing file replaced) and leaves
// `source` in place with length 0. Does nothing when `source` is missing or
// empty; a failed copy leaves `source` untouched; a source that cannot be
// emptied after a good copy keeps its content. Reports nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name);

}  // namespace vesk
