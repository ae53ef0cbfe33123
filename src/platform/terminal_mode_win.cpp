// Windows implementation of platform/terminal_mode.hpp: console modes and the
// console screen buffer's window.
#include "platform/terminal_mode.hpp"

#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::last_error;

std::expected<WindowSize, std::error_code> window_size(Stream terminal) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(terminal.native), &info)) {
        return std::unexpected(last_error());
    }
    // The window's edges are inclusive, hence the + 1: Top 10 and Bottom 39 are 30 rows. The
    // visible window is measured, not the whole screen buffer, which can be far longer.
    return WindowSize{static_cast<std::uint16_t>(info.srWindow.Bottom - info.srWindow.Top + 1),
                      static_cast<std::uint16_t>(info.srWindow.Right - info.srWindow.Left + 1)};
}

// Both console handles are borrowed and not closed here. The two modes are kept apart because
// input and output are switched and put back separately.
struct RawMode::Saved {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    DWORD input_mode = 0;
    DWORD output_mode = 0;
};

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawMode::RawMode(RawMode&& other) noexcept = default;

RawMode& RawMode::operator=(RawMode&& other) noexcept {
    // The guard's own modes go back before it takes over the other's; on self-assignment that
    // would end raw mode, so it is skipped.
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
    saved->input = reinterpret_cast<HANDLE>(terminal.native);
    saved->output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // Both modes are read before either is set, so a handle that is no console fails here with
    // nothing changed.
    if (!::GetConsoleMode(saved->input, &saved->input_mode)) return std::unexpected(last_error());
    if (!::GetConsoleMode(saved->output, &saved->output_mode)) {
        return std::unexpected(last_error());
    }
    // This replaces the whole input mode instead of adding a flag: line input, echo and processed
    // input are switched off by being absent.
    if (!::SetConsoleMode(saved->input, ENABLE_VIRTUAL_TERMINAL_INPUT)) {
        return std::unexpected(last_error());
    }
    // On output the flags are added to the mode found, so its other settings stay.
    if (!::SetConsoleMode(saved->output, saved->output_mode | ENABLE_PROCESSED_OUTPUT |
                                             ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                                             DISABLE_NEWLINE_AUTO_RETURN)) {
        // Kept before the input mode is rolled back, as that call can overwrite the thread's last
        // error.
        const auto error = last_error();
        ::SetConsoleMode(saved->input, saved->input_mode);
        return std::unexpected(error);
    }
    return RawMode(std::move(saved));
}

std::expected<void, std::error_code> RawMode::restore() {
    if (!saved_) return {};
    // Emptying the member first makes any later call a no-op, even after a failure.
    const auto saved = std::move(saved_);
    const bool input = ::SetConsoleMode(saved->input, saved->input_mode);
    // Read at once, before the second call can replace it, and used only if the first call failed.
    // The output is restored even when the input could not be; if both fail, the output's error is
    // returned.
    const auto input_error = last_error();
    if (!::SetConsoleMode(saved->output, saved->output_mode)) return std::unexpected(last_error());
    if (!input) return std::unexpected(input_error);
    return {};
}

std::expected<RawMode, std::error_code> RawMode::adopt(Stream, std::string_view) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

std::string RawMode::carried_mode() const {
    return {};
}

}  // namespace vesk::platform
