// The parts of the platform module that the standard library already makes
// the same on every system.
#include "platform/platform.hpp"

namespace vesk::platform {
namespace {

// Gives read refusals their own error category, so they travel as std::error_code beside system
// errors. Also forwards an error code's message to the text form of stop_process, and lists a
// directory's entries.
class ReadRefusalCategory final : public std::error_category {
  public:
    [[nodiscard]] const char* name() const noexcept override { return "vesk.read"; }
    [[nodiscard]] std::string message(int value) const override {
        switch (static_cast<ReadRefusal>(value)) {
            case ReadRefusal::NotRegularFile:
                return "not a regular file";
            case ReadRefusal::TooLarge:
                return "larger than " + std::to_string(MAX_TEXT_FILE_BYTES / (1024 * 1024)) +
                       " MiB, the most a whole-file read takes";
        }
        // Reached when the code holds a number that matches no enumerator.
        return "unknown read refusal";
    }
};

}  // namespace

std::error_code make_error_code(ReadRefusal refusal) {
    // Categories compare by address and an error_code keeps only a pointer, so one static instance
    // serves every call.
    static const ReadRefusalCategory category;
    return {static_cast<int>(refusal), category};
}

void stop_process(std::string_view message, const std::error_code& error) {
    stop_process(message, error.message());
}

std::expected<std::vector<std::filesystem::path>, std::error_code> list_directory(
    const std::filesystem::path& path) {
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Bare entry names, without the directory in front.
        names.push_back(it->path().filename());
    }
    // An error midway discards the names gathered so far; a partial list is not returned.
    if (ec) return std::unexpected(ec);
    return names;
}

}  // namespace vesk::platform
