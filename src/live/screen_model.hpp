// A model of what a program's terminal shows, built from the bytes the
// program writes to it: the visible rows as text, the cursor, whether the
// alternate screen is up and whether the program asked for bracketed paste.
// The live wrapper keeps one for its agent, to read the agent's draft and to
// confirm a submit without asking a multiplexer. Emulated by libvterm.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal_mode.hpp"

namespace vesk {

// A place on the screen, counted from 0 at the top left.
struct ScreenPosition {
    int row = 0;
    int column = 0;

    bool operator==(const ScreenPosition&) const = default;
};

// Move-only. Every call is cheap and cannot fail (a failed allocation throws).
class ScreenModel {
  public:
    // An empty screen of `size`, primary screen, bracketed paste off.
    explicit ScreenModel(platform::WindowSize size);
    ScreenModel(ScreenModel&& other) noexcept;
    ScreenModel& operator=(ScreenModel&& other) noexcept;
    ~ScreenModel();

    // Takes bytes the program wrote, in order, in pieces of any size (an
    // escape sequence or a UTF-8 character may be split between two calls).
    // Answers the terminal would give (to a cursor position request) are
    // dropped: the person's terminal, which sees the same bytes, gives them.
    void feed(std::string_view bytes);

    // The window became `size`: the screen is reflowed as a terminal does.
    void resize(platform::WindowSize size);

    [[nodiscard]] platform::WindowSize size() const;

    // The visible rows, top to bottom, as UTF-8 without trailing blanks; a
    // wide character once.
    [[nodiscard]] std::vector<std::string> rows() const;

    // The visible text as one string: each row of rows() ended by "\n". Rows
    // the terminal wrapped stay apart (libvterm 0.1 does not record a wrap),
    // unlike a multiplexer's joined capture.
    [[nodiscard]] std::string text() const;

    [[nodiscard]] ScreenPosition cursor() const;

    // True while the program shows its alternate screen (DECSET 1049/1047/47).
    [[nodiscard]] bool alternate_screen() const;

    // True while the program has bracketed paste on (DECSET 2004).
    [[nodiscard]] bool bracketed_paste() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesk
