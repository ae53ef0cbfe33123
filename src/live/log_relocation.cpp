#include "live/log_relocation.hpp"

#include "platform/platform.hpp"

namespace vesk {

void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name) {
    const auto meta = platform::metadata(source);
    if (!meta || meta->size == 0) return;
    // A failure here shows up as a failed copy below.
    (void)platform::create_directories(dest_dir);
    const auto destination = dest_dir / platform::path_from_utf8(file_name);
    if (!platform::copy_file(source, destination)) return;
    // Emptied in place rather than deleted, so the file stays where it is.
    (void)platform::write_file(source, "");
}

}  // namespace vesk
