// Finding a pasted text on a captured pane: where its end shows, and how much
// of the screen lies below it. An agent's input box is drawn at the bottom of
// its screen, so the pasted text's end sits close above the bottom while it
// is a draft, and moves up (or away) once it has been submitted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// How many characters of a text's end are looked for on the screen: enough to
// tell it from other text, few enough to stay on one or two screen rows.
inline constexpr std::size_t TAIL_CHARACTERS = 12;

// The end of `text` as a terminal would show it: up to TAIL_CHARACTERS
// characters of its last line that holds anything but blanks, trailing blanks
// left out, taken back to the first control character (escape, tab, ...),
// which agents draw in ways of their own. Empty when that line ends in a
// control character or the text holds nothing but blanks.
[[nodiscard]] std::string text_tail(std::string_view text);

// The screen split into rows, each without its line feed or trailing blanks.
[[nodiscard]] std::vector<std::string> screen_rows(std::string_view screen);

// Where `needle` ends last on the screen: the number of rows below that row
// that hold text (anything but blanks and the box-drawing characters
// U+2500..U+259F that frame input boxes). The needle may be split over two rows (a
// program that wraps its own lines), with blanks around the split. Nothing
// when it does not show, or when `needle` is empty.
[[nodiscard]] std::optional<std::size_t> rows_below_last(const std::vector<std::string>& rows,
                                                         std::string_view needle);

// The lowest row of `after` that holds anything but blanks and is none of the
// rows of `before` (rows that only moved do not count), with its leading
// blanks left out; nothing when no such row exists.
[[nodiscard]] std::optional<std::string> last_changed_row(const std::vector<std::string>& before,
                                                          const std::vector<std::string>& after);

}  // namespace vesk
