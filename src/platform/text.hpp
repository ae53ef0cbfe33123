// Whole text files read at once, never blocking on what is not a regular file
// and never larger than a bound.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::platform {

// The largest file read_text_file reads: far above any record, state file or
// document of the agent host, small enough that a hostile file cannot make a
// reader run out of memory.
inline constexpr std::uintmax_t MAX_TEXT_FILE_BYTES = std::uintmax_t{16} * 1024 * 1024;

// Why read_text_file refused a file it could open (an error_code of its own
// category, compared as `error == ReadRefusal::TooLarge`).
enum class ReadRefusal {
    NotRegularFile = 1,  // a directory, a pipe, a device, a socket
    TooLarge,            // more than MAX_TEXT_FILE_BYTES
};
[[nodiscard]] std::error_code make_error_code(ReadRefusal refusal);

// Whole content of a file, following a link at `path`. Never blocks on the
// file: it is opened without waiting (a FIFO without a writer, a device) and
// must be a regular file of at most MAX_TEXT_FILE_BYTES, or the read fails at
// once with ReadRefusal::NotRegularFile or ReadRefusal::TooLarge; a file that
// grows past the cap while being read fails as TooLarge. Fails with the error
// of the open or a read otherwise and, with std::errc::illegal_byte_sequence,
// on bytes that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> read_text_file(
    const std::filesystem::path& path);

}  // namespace vesk::platform

template <>
struct std::is_error_code_enum<vesk::platform::ReadRefusal> : std::true_type {};
