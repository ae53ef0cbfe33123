// POSIX implementation of platform/lock.hpp: flock on a descriptor that is
// closed on exec, so the lock dies with the process and is never inherited.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/lock.hpp"
#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;
using posix::PRIVATE_FILE_MODE;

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

std::expected<std::optional<ProcessLock>, std::error_code> ProcessLock::try_acquire(
    const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    // No O_TRUNC: the lock is not held yet, and truncating here would wipe what the present holder
    // wrote.
    state->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                           PRIVATE_FILE_MODE));
    if (state->fd.get() < 0) return std::unexpected(last_error());
    struct stat info {};
    // Asks the descriptor, not the path, so the check covers the very file that gets locked.
    if (::fstat(state->fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    while (::flock(state->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<ProcessLock>();
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return std::optional<ProcessLock>(ProcessLock(std::move(state)));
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
