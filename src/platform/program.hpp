// Running another program to its end and collecting what it wrote.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::platform {

// What a program run to its end left: its exit status (-1 when a signal ended
// it) and everything it wrote to standard output and standard error.
struct ProgramResult {
    int exit_status = 0;
    std::string output;
    std::string errors;

    bool operator==(const ProgramResult&) const = default;
};

// Runs the program command[0] (searched for in PATH when it names no
// directory) with the arguments command[1..] passed as they are, never through
// a shell; writes `input` to its standard input and closes it, and collects
// its standard output and error until it ends. The program gets a process
// group of its own, so a Ctrl-C at the terminal reaches the caller alone.
// Fails with std::errc::timed_out when it has not ended within `limit` (it is
// killed then), std::errc::invalid_argument for an empty command, or the
// system error when it cannot be started. A program that cannot be found
// fails as not found (no such file or directory).
[[nodiscard]] std::expected<ProgramResult, std::error_code> run_program(
    const std::vector<std::string>& command, std::string_view input,
    std::chrono::milliseconds limit);

// The file that starting `name` would run: `name` itself when it names a
// directory, else the first match in PATH (Windows: where CreateProcess looks,
// ".exe" added when the name has no extension). Nothing when no such file
// exists or it cannot be run (POSIX: not a regular file with execute
// permission). Changes nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace vesk::platform
