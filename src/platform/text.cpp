// The parts of platform/text.hpp that are the same on every system: the
// refusal category and the bounded content of a read.
#include "platform/text.hpp"

#include "base/utf8.hpp"
#include "platform/text_read.hpp"

namespace vesk::platform {
namespace {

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
        return "unknown read refusal";
    }
};

}  // namespace

std::error_code make_error_code(ReadRefusal refusal) {
    static const ReadRefusalCategory category;
    return {static_cast<int>(refusal), category};
}

std::error_code TextRead::expect_size(std::int64_t size) {
    if (size < 0 || static_cast<std::uintmax_t>(size) > MAX_TEXT_FILE_BYTES) {
        return make_error_code(ReadRefusal::TooLarge);
    }
    content_.reserve(static_cast<std::size_t>(size));
    return {};
}

std::error_code TextRead::append(const char* bytes, std::size_t count) {
    content_.append(bytes, count);
    // The file grew while being read: the cap holds for what is read too.
    if (content_.size() > MAX_TEXT_FILE_BYTES) return make_error_code(ReadRefusal::TooLarge);
    return {};
}

std::expected<std::string, std::error_code> TextRead::finish() {
    if (!is_valid_utf8(content_)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return std::move(content_);
}

}  // namespace vesk::platform
