// POSIX implementation of platform/lock.hpp: flock on a descriptor that is
// closed on exec, so the lock dies with the process and is never inherited,
// unless it is kept open across one exec: flock belongs to the open file, which
// the replacing program then holds from the first instant.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <climits>

#include "platform/lock.hpp"
#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;
using posix::PRIVATE_FILE_MODE;
using posix::set_close_on_exec;

// Takes an exclusive flock on a regular file and lets its holder rewrite the content. try_acquire
// keeps the descriptor in a State from the start and hands it to a ProcessLock only once flock
// succeeds, so an earlier return drops both. write goes through that same descriptor.
struct ProcessLock::State {
    Fd fd{-1};
};

ProcessLock::ProcessLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessLock::ProcessLock(ProcessLock&& other) noexcept = default;
ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept = default;
ProcessLock::~ProcessLock() = default;  // closing the descriptor releases the lock

namespace {

// Takes the lock on `fd` without waiting: true when held now, false when held
// through another open file.
std::expected<bool, std::error_code> lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return true;
}

}  // namespace

std::expected<std::optional<ProcessLock>, std::error_code> ProcessLock::try_acquire(
    const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                           PRIVATE_FILE_MODE));
    if (state->fd.get() < 0) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(state->fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto locked = lock_now(state->fd.get());
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::optional<ProcessLock>();
    return std::optional<ProcessLock>(ProcessLock(std::move(state)));
}

std::expected<ProcessLock, std::error_code> ProcessLock::adopt(std::int64_t descriptor) {
    if (descriptor <= STDERR_FILENO || descriptor > INT_MAX)
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const int fd = static_cast<int>(descriptor);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto state = std::make_unique<State>();
    state->fd.reset(fd);  // ours from here on: closed on every failure below
    if (auto closing = set_close_on_exec(fd, true); !closing) {
        return std::unexpected(closing.error());
    }
    const auto locked = lock_now(fd);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    return ProcessLock(std::move(state));
}

std::expected<std::int64_t, std::error_code> ProcessLock::keep_across_exec() {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (auto kept = set_close_on_exec(state_->fd.get(), false); !kept) {
        return std::unexpected(kept.error());
    }
    return state_->fd.get();
}

void ProcessLock::close_on_exec() {
    if (state_) (void)set_close_on_exec(state_->fd.get(), true);
}

bool ProcessLock::is_lock_of(const std::filesystem::path& path) const {
    if (!state_) return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(state_->fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::expected<void, std::error_code> ProcessLock::write(std::string_view bytes) {
    // A moved-from lock has no state.
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const int fd = state_->fd.get();
    if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
    off_t at = 0;
    while (!bytes.empty()) {
        // ftruncate leaves the descriptor's position alone, so the offset is passed explicitly. If
        // 4 of 10 bytes are taken, the next pass writes the other 6 at offset 4.
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return {};
}

}  // namespace vesk::platform
