// What both systems' read_text_file share: the content gathered under the
// cap, and the checks on it. Internal to the platform room: not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace vesk::platform {

// The content of one file as read_text_file reads it, chunk by chunk.
class TextRead {
  public:
    // Takes the size the system reports for the open file before any read:
    // ReadRefusal::TooLarge when it is negative or above MAX_TEXT_FILE_BYTES,
    // otherwise that much room is reserved and nothing is returned.
    [[nodiscard]] std::error_code expect_size(std::int64_t size);

    // Appends what one read returned: ReadRefusal::TooLarge once the content
    // passes the cap, which a file growing while it is read can make it do.
    [[nodiscard]] std::error_code append(const char* bytes, std::size_t count);

    // The content read; std::errc::illegal_byte_sequence when it is not UTF-8.
    [[nodiscard]] std::expected<std::string, std::error_code> finish();

  private:
    std::string content_;
};

}  // namespace vesk::platform
