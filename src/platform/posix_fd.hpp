// What the POSIX implementation files of this module share: the error of the
// last failed call, the owner of a file descriptor, the modes of private files
// and the write of a whole buffer. Internal to the platform room: not installed.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>
#include <system_error>

namespace vesk::platform::posix {

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

// Closes a file descriptor when it leaves scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Takes `fd` in place of the descriptor held so far, which is closed.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives up the descriptor without closing it: the caller owns it now.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the error of close itself.
    std::error_code close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

  private:
    int fd_;
};

// Makes `fd` closed on exec (`close`) or inherited by the program of the next
// exec. Fails with the system error.
inline std::expected<void, std::error_code> set_close_on_exec(int fd, bool close) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return std::unexpected(last_error());
    const int wanted = close ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (::fcntl(fd, F_SETFD, wanted) != 0) return std::unexpected(last_error());
    return {};
}

// Access rights of what this module creates: the owner alone.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;

// Writes all of `bytes` to `fd`, then closes it and reports the first error.
inline std::expected<void, std::error_code> write_all_and_close(Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (const auto ec = fd.close()) return std::unexpected(ec);
    return {};
}

}  // namespace vesk::platform::posix
