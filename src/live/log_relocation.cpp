#include "live/log_relocation.hpp"

#include <string>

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

namespace {

// The `number`th name for `file_name`: itself first, then "-N" before its extension.
std::filesystem::path numbered_name(const std::filesystem::path& file_name, int number) {
    if (number == 1) return file_name;
    auto name = file_name.stem();
    name += "-";
    name += std::to_string(number);
    name += file_name.extension();
    return name;
}

// Takes the first free name for `file_name` in `dest_dir` by creating it.
std::optional<std::filesystem::path> take_free_name(const std::filesystem::path& dest_dir,
                                                    const std::filesystem::path& file_name) {
    for (int number = 1; number <= KEPT_LOG_NAMES_TRIED; ++number) {
        auto candidate = dest_dir / numbered_name(file_name, number);
        const auto made = platform::create_new_private_file(candidate);
        if (made) return candidate;
        if (made.error() != std::errc::file_exists) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> keep_log_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& dest_dir,
                                                   std::string_view file_name) {
    const auto meta = platform::metadata(source);
    if (!meta || meta->size == 0) return std::nullopt;
    // A failure here shows up as no name taken below.
    (void)platform::create_directories(dest_dir);
    const auto destination = take_free_name(dest_dir, platform::path_from_utf8(file_name));
    if (!destination) return std::nullopt;
    // The name is ours now: the copy fills the empty file this process made.
    if (!platform::copy_file(source, *destination)) {
        (void)platform::remove_file(*destination);
        return std::nullopt;
    }
    // Emptied in place rather than deleted, so the file stays where it is.
    (void)platform::write_file(source, "");
    return destination;
}

}  // namespace vesk
