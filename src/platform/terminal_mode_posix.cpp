// POSIX implementation of platform/terminal_mode.hpp: termios and TIOCGWINSZ.
#include "platform/terminal_mode.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hex.hpp"
#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::last_error;

std::expected<WindowSize, std::error_code> window_size(Stream terminal) {
    winsize size{};
    if (::ioctl(static_cast<int>(terminal.native), TIOCGWINSZ, &size) != 0) {
        return std::unexpected(last_error());
    }
    // A terminal whose size was never set (a pseudo-terminal made without
    // one) reports 0: it counts as the default size, as a screen of no rows
    // could never show anything.
    const WindowSize fallback;
    // Each dimension falls back on its own: a reported 0 rows by 132 columns becomes 24 by 132.
    return WindowSize{size.ws_row == 0 ? fallback.rows : size.ws_row,
                      size.ws_col == 0 ? fallback.columns : size.ws_col};
}

// What restore() needs to undo raw mode. The descriptor is borrowed and never closed here, so it
// must stay open for as long as the guard lives. A guard whose saved_ is null has nothing left to
// put back.
struct RawMode::Saved {
    int fd = -1;
    termios mode{};
};

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawMode::RawMode(RawMode&& other) noexcept = default;

RawMode& RawMode::operator=(RawMode&& other) noexcept {
    // Assigning a guard to itself must not reach restore(), which would end raw mode and empty it.
    // For another guard, the mode held here is put back first, since overwriting saved_ would lose
    // it.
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
    // Also the check that this is a terminal: on anything else it fails before a setting has been
    // touched.
    if (::tcgetattr(saved->fd, &saved->mode) != 0) return std::unexpected(last_error());
    termios raw = saved->mode;
    ::cfmakeraw(&raw);
    // With one byte as the minimum and no timer, a blocking read returns as soon as a single key
    // arrives and never returns empty just because time passed.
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
    // Taken out of the member before the call, so the guard is empty even if the call fails: a
    // second restore() then returns success without trying again.
    const auto saved = std::move(saved_);
    // TCSADRAIN: what was written in raw mode is shown as it was written.
    while (::tcsetattr(saved->fd, TCSADRAIN, &saved->mode) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

std::string RawMode::carried_mode() const {
    std::string text;
    if (!saved_) return text;
    // The text is the memory image of the termios, two digits a byte, so it only means something
    // to a program built with the same termios layout.
    unsigned char bytes[sizeof(termios)];
    std::memcpy(bytes, &saved_->mode, sizeof bytes);
    for (const unsigned char byte : bytes) append_hex(text, byte, 2);
    return text;
}

std::expected<RawMode, std::error_code> RawMode::adopt(Stream terminal, std::string_view carried) {
    unsigned char bytes[sizeof(termios)];
    if (carried.size() != 2 * sizeof bytes)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Only lower-case digits are accepted, so the writer in carried_mode() has to produce lower
    // case.
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        const int high = digit(carried[2 * i]);
        const int low = digit(carried[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    auto saved = std::make_unique<Saved>();
    saved->fd = static_cast<int>(terminal.native);
    // Read only to prove that the descriptor is a terminal. Its value is dropped, because the
    // current mode is already the raw one and must not become the mode to put back.
    termios now{};
    if (::tcgetattr(saved->fd, &now) != 0) return std::unexpected(last_error());
    std::memcpy(&saved->mode, bytes, sizeof bytes);
    return RawMode(std::move(saved));
}

}  // namespace vesk::platform
