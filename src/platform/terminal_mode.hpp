// The terminal this process was started in, as a relay to a program on a
// terminal of its own uses it: its window size, and raw mode (every key
// passed on as typed, nothing echoed), restored when the guard ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/stream.hpp"

namespace vesk::platform {

// A terminal window's size in character cells.
struct WindowSize {
    std::uint16_t rows = 24;
    std::uint16_t columns = 80;

    bool operator==(const WindowSize&) const = default;
};

// The window size of the terminal `stream` is (on Windows: the console whose
// output `stream` is). A size the terminal reports as 0 (never set) counts as
// the default of WindowSize. Fails when it is no terminal, with the system
// error.
[[nodiscard]] std::expected<WindowSize, std::error_code> window_size(Stream terminal);

// Raw mode on a terminal for as long as the object lives: POSIX, no echo, no
// line editing, no signals from keys (Ctrl-C, Ctrl-Z pass as bytes), no
// translation of input or output; Windows, virtual-terminal input on the
// console input and virtual-terminal processing on its output. The mode it
// found is put back when the object is destroyed or restore() is called,
// whatever the exit path (a thrown exception, a caught stop request).
// Move-only.
class RawMode {
  public:
    // Switches `terminal` to raw mode (on Windows `terminal` is the console
    // input; the output console is standard output). Fails when it is no
    // terminal or the mode cannot be set, with the system error; nothing is
    // changed then.
    [[nodiscard]] static std::expected<RawMode, std::error_code> enter(Stream terminal);

    // Takes over raw mode on `terminal` entered by the process this one
    // replaced by an exec (which put nothing back): the terminal's mode is left
    // as it is, and the mode to put back is `carried`, as carried_mode() gave
    // it there. Fails with invalid_argument when `carried` is no such text, or
    // with the system error when `terminal` is no terminal. Windows, where
    // nothing is carried: not_supported.
    [[nodiscard]] static std::expected<RawMode, std::error_code> adopt(Stream terminal,
                                                                       std::string_view carried);

    RawMode(RawMode&& other) noexcept;
    RawMode& operator=(RawMode&& other) noexcept;
    ~RawMode();

    // Puts the mode found back now; later calls and the destructor do
    // nothing. Fails with the system error (the terminal has gone).
    [[nodiscard]] std::expected<void, std::error_code> restore();

    // The mode to put back, as text for the program that replaces this process
    // by an exec: it inherits the terminal in raw mode and puts this mode back
    // at its end (adopt). Empty once restored, and on Windows.
    [[nodiscard]] std::string carried_mode() const;

  private:
    struct Saved;
    explicit RawMode(std::unique_ptr<Saved> saved);
    std::unique_ptr<Saved> saved_;
};

}  // namespace vesk::platform
