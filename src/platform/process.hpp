// Processes by id: this process, its parent, whether another one runs, and
// ending this one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk::platform {

// Process id of this process's parent.
[[nodiscard]] std::uint32_t parent_process_id();

// Process id of this process.
[[nodiscard]] std::uint32_t current_process_id();

// Absolute path of the running executable (on Linux what /proc/self/exe names,
// on Windows the module file name of the process). Fails with the system error.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_executable();

// What the system says about a process id right now.
struct ProcessStatus {
    // A process with that id exists and has not ended (a process that has
    // ended but not been waited for yet counts as ended where the system
    // tells them apart: Linux).
    bool running = false;
    // When it started, as an opaque value that stays the same for the life of
    // the process and differs for a later process given the same id (Linux:
    // field 22 of /proc/<pid>/stat, clock ticks since boot; Windows: the
    // creation time in 100 ns units). 0 when unknown or not running.
    std::int64_t started = 0;

    bool operator==(const ProcessStatus&) const = default;
};

// The status of process `pid`. A process that exists but cannot be looked at
// (another user's) is running with an unknown start. Never fails.
[[nodiscard]] ProcessStatus process_status(std::uint32_t pid);

// What every line the library writes before it ends the process starts
// with, as every error line of the tool does.
inline constexpr std::string_view STOP_LINE_PREFIX = "vesk: ";

// Writes STOP_LINE_PREFIX, "<message>: <description>" and a line feed to
// standard error and ends the process with status 1. The only way the library
// ends the process.
[[noreturn]] void stop_process(std::string_view message, std::string_view description);
[[noreturn]] void stop_process(std::string_view message, const std::error_code& error);

// Ends the process at once with `status`: no destructor, no stream flush and
// no handler runs, so nothing lies between the caller's last step and the end
// (the system closes its files and locks). For a caller whose output is
// already written and flushed.
[[noreturn]] void end_process_now(int status);

}  // namespace vesk::platform
