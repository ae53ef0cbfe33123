#include "cli/record_read.hpp"

#include <cstdint>

#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vesk::cli {
namespace {

// The longest perch record read; a real one is a few hundred bytes.
constexpr std::uintmax_t MAX_RECORD_BYTES = 64 * 1024;

}  // namespace

std::optional<std::string> missing_record(const std::filesystem::path& perch_dir) {
    const auto path = perch_dir / PERCH_RECORD_FILE;
    const auto metadata = platform::metadata(path);
    if (!metadata) {
        return platform::is_not_found(metadata.error()) ? "no record" : "an unreadable record";
    }
    // Looked at before it is opened: something of no length (a FIFO, a device,
    // an empty file) or far too long is no record, and reading it could block
    // or never end.
    if (metadata->is_directory || metadata->size == 0 || metadata->size > MAX_RECORD_BYTES) {
        return "an unreadable record";
    }
    const auto text = platform::read_text_file(path);
    if (!text || !from_json(*text)) return "an unreadable record";
    return std::nullopt;
}

}  // namespace vesk::cli
