// POSIX implementation of platform/detached_child.hpp: a double fork. The
// intermediate process starts a new session, forks the program and ends; the
// program, a child of the system's reaper from then on, gets the pipe as its
// standard input, the null device as its output and error, and nothing else.
// A close-on-exec report pipe carries the program's id from the intermediate
// process and, when the exec fails, its error from the program.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/detached_child.hpp"
#include "platform/posix_exec.hpp"
#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;

namespace {

// Writes `value` whole to `fd` from a forked process. Async-signal-safe.
void report(int fd, const void* value, std::size_t size) {
    const auto* bytes = static_cast<const char*>(value);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Closes every descriptor from `from` on but `keep`. Async-signal-safe.
void close_from(int from, int keep) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const int last = limit > 0 && limit < INT_MAX ? static_cast<int>(limit) : 65536;
    if (keep > from) {
        if (::syscall(SYS_close_range, from, keep - 1, 0) != 0) {
            for (int fd = from; fd < keep; ++fd) ::close(fd);
        }
    }
    const int after = std::max(from, keep + 1);
    if (::syscall(SYS_close_range, after, ~0U, 0) != 0) {
        for (int fd = after; fd < last; ++fd) ::close(fd);
    }
}

// In the program's process, before its exec: the pipe's read end as standard
// input, the null device as output and error, nothing else but `report_fd`
// (close-on-exec). Never returns: the exec, or its error reported and 127.
[[noreturn]] void become_program(int read_end, int report_fd, char* const* argv) {
    posix::reset_signals();
    int null_fd = ::open("/dev/null", O_RDWR);
    const bool placed = null_fd >= 0 && ::dup2(read_end, 0) == 0 && ::dup2(null_fd, 1) == 1 &&
                        ::dup2(null_fd, 2) == 2;
    if (placed) {
        close_from(3, report_fd);
        ::execv(argv[0], argv);
    }
    const int error = errno;
    report(report_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::expected<DetachedChild, std::error_code> DetachedChild::start(
    const std::vector<std::string>& command) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::array<int, 2> to_child{};
    if (::pipe2(to_child.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd read_end(to_child[0]);
    Fd write_end(to_child[1]);
    std::array<int, 2> reporting{};
    if (::pipe2(reporting.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd report_read(reporting[0]);
    Fd report_write(reporting[1]);
    std::vector<std::string> texts = command;
    auto argv = posix::pointers(texts);

    const pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(last_error());
    if (middle == 0) {
        // The intermediate process: a session of its own, the program, its id.
        ::close(to_child[1]);
        ::close(reporting[0]);
        if (::setsid() < 0) {
            const int error = errno;
            const pid_t none = 0;
            report(reporting[1], &none, sizeof none);
            report(reporting[1], &error, sizeof error);
            ::_exit(127);
        }
        const pid_t program = ::fork();
        if (program == 0) become_program(to_child[0], reporting[1], argv.data());
        const int error = program < 0 ? errno : 0;
        const pid_t reported = program < 0 ? 0 : program;
        report(reporting[1], &reported, sizeof reported);
        if (program < 0) report(reporting[1], &error, sizeof error);
        ::_exit(program < 0 ? 127 : 0);
    }
    (void)read_end.close();
    (void)report_write.close();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The id, then an error when the start failed; the end of the pipe once
    // the program's exec has closed it.
    std::array<char, sizeof(pid_t) + sizeof(int)> got{};
    std::size_t length = 0;
    while (length < got.size()) {
        const ssize_t n = ::read(report_read.get(), got.data() + length, got.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    pid_t pid = 0;
    if (length >= sizeof pid) std::memcpy(&pid, got.data(), sizeof pid);
    if (length == got.size()) {
        int error = 0;
        std::memcpy(&error, got.data() + sizeof pid, sizeof error);
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    if (pid <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    return DetachedChild(write_end.release(), static_cast<std::uint32_t>(pid));
}

DetachedChild::DetachedChild(DetachedChild&& other) noexcept
    : pipe_(std::exchange(other.pipe_, -1)), pid_(std::exchange(other.pid_, 0)) {}

DetachedChild& DetachedChild::operator=(DetachedChild&& other) noexcept {
    if (this != &other) {
        if (pipe_ >= 0) ::close(static_cast<int>(pipe_));
        pipe_ = std::exchange(other.pipe_, -1);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

DetachedChild::~DetachedChild() {
    if (pipe_ >= 0) ::close(static_cast<int>(pipe_));
}

std::expected<void, std::error_code> DetachedChild::send(std::string_view bytes) const {
    if (pipe_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(pipe_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vesk::platform
