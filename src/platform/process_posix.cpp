// Linux implementation of platform/process.hpp: /proc tells about processes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/posix_fd.hpp"
#include "platform/process.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;

std::uint32_t parent_process_id() {
    return static_cast<std::uint32_t>(::getppid());
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
    std::string name(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", name.data(), name.size());
        if (n < 0) return std::unexpected(last_error());
        // A result that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(n) < name.size()) {
            name.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(name);
        }
        name.resize(name.size() * 2);
    }
}

namespace {

// The text of /proc/<pid>/stat, or nothing when it cannot be read.
std::optional<std::string> read_proc_stat(std::uint32_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    // The line is well below 1 KiB: a command name of at most 16 bytes and
    // some fifty numbers.
    std::string text(4096, '\0');
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used == text.size()) break;
    }
    text.resize(used);
    return text;
}

// The status from the text of /proc/<pid>/stat. The command name in
// parentheses may hold anything, spaces and parentheses included, so the
// fields are counted from the last ')': the state (field 3) first, the start
// time (field 22) twentieth.
ProcessStatus parse_proc_stat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return {true, 0};
    std::string_view rest = text.substr(close + 1);
    ProcessStatus status{true, 0};
    for (int field = 3; field <= 22; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return status;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        rest.remove_prefix(end);
        // Z: ended, not yet waited for; X: being removed.
        if (field == 3 && (value == "Z" || value == "X")) return {false, 0};
        if (field == 22) {
            std::int64_t started = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), started);
            if (parsed.ec == std::errc() && parsed.ptr == value.data() + value.size()) {
                status.started = started;
            }
        }
    }
    return status;
}

}  // namespace

ProcessStatus process_status(std::uint32_t pid) {
    // 0 and ids beyond pid_t would name a process group or nothing.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return {};
    if (const auto text = read_proc_stat(pid)) return parse_proc_stat(*text);
    // No /proc entry: asking the process itself tells whether it exists.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return {true, 0};
    return {};
}

void stop_process(std::string_view message, std::string_view description) {
    std::string line;
    line.reserve(STOP_LINE_PREFIX.size() + message.size() + description.size() + 3);
    line.append(STOP_LINE_PREFIX).append(message).append(": ").append(description).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace vesk::platform
