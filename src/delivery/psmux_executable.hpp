// The psmux terminal multiplexer's executable: its name and where it is
// expected, in the home's bin directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vesk {

// The terminal multiplexer's executable in the home's bin directory.
inline constexpr std::string_view PSMUX_EXE = "psmux.exe";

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

}  // namespace vesk
