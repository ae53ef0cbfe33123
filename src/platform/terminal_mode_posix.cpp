// POSIX implementation of platform/terminal_mode.hpp: termios and TIOCGWINSZ.
#include "platform/terminal_mode.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::last_error;

std::expected<WindowSize, std::error_code> window_size(Stream terminal) {
    winsize size{};
    if (::ioctl(static_cast<int>(terminal.native), TIOCGWINSZ, &size) != 0) {
        return std::unexpected(last_error());
    }
    return WindowSize{size.ws_row, size.ws_col};
}

struct RawMode::Saved {
    int fd = -1;
    termios mode{};
};

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawMode::RawMode(RawMode&& other) noexcept = default;

RawMode& RawMode::operator=(RawMode&& other) noexcept {
    if (this != &other) {
        (void)restore();
        saved_ = std::move(other.saved_);
    }
    return *this;
}

RawMode::~RawMode() {
    (void)restore();
}

std::expected<RawMode, std::error_code> RawMode::enter(Stream terminal) {
    auto saved = std::make_unique<Saved>();
    saved->fd = static_cast<int>(terminal.native);
    if (::tcgetattr(saved->fd, &saved->mode) != 0) return std::unexpected(last_error());
    termios raw = saved->mode;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSADRAIN, not TCSAFLUSH: keys typed ahead are kept for the program.
    while (::tcsetattr(saved->fd, TCSADRAIN, &raw) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return RawMode(std::move(saved));
}

std::expected<void, std::error_code> RawMode::restore() {
    if (!saved_) return {};
    const auto saved = std::move(saved_);
    // TCSADRAIN: what was written in raw mode is shown as it was written.
    while (::tcsetattr(saved->fd, TCSADRAIN, &saved->mode) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

}  // namespace vesk::platform
