// The link to the psmux terminal multiplexer: where its executable is
// expected, and the framing of a message delivered into a pane.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vesk {

// Every framed message begins with this line start.
inline constexpr std::string_view INCOMING_SENTINEL = "--- [INCOMING]";

// An I/O error: its kind (here always std::errc::no_such_file_or_directory)
// and a message naming the path that was looked for.
struct PsmuxError {
    std::error_code kind;
    std::string message;

    bool operator==(const PsmuxError&) const = default;
};

// Handle to a located psmux.exe; holding one means the executable was present
// when it was made.
class Psmux {
  public:
    // The handle to bin_dir()/"psmux.exe" when that entry exists; otherwise a
    // not-found error "psmux.exe not found at <path>". Creates the home and
    // bin directories if missing (and stops the process if they cannot be).
    [[nodiscard]] static std::expected<Psmux, PsmuxError> make();

    // Full path of psmux.exe.
    const std::filesystem::path& path() const { return path_; }

    bool operator==(const Psmux&) const = default;

  private:
    explicit Psmux(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// The text delivered into a pane: INCOMING_SENTINEL, " message from ", the
// sender, " ---", a line feed and the body, all unchanged.
[[nodiscard]] std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace vesk
