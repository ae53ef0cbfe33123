// Telling a text the listener pasted in an agent's draft from a person's:
// where the draft holds the text as pasted, and what on the screen stands for
// a paste left over by a listener that ended before its Enter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The shortest start of a text's first line that marks it in a draft.
inline constexpr std::size_t DRAFT_MARK_CHARACTERS = 14;

// How many rows with text an agent draws below its draft (a status line, a
// hint): a left-over paste whose prompt row scrolled off the screen ends
// within them.
inline constexpr std::size_t ROWS_BELOW_DRAFT = 2;

// True when the draft on `rows` holds `text`: the draft's first row (at least
// DRAFT_MARK_CHARACTERS long, or the whole first line of a shorter one) starts
// the text's first line, which may be wider than the pane and wrap, and the
// text's end (text_tail) shows at or below the prompt.
[[nodiscard]] bool draft_holds(const std::vector<std::string>& rows, std::string_view text);

// Whether `row` is the summary an agent draws for a long paste,
// "[Pasted text #N +M lines]", with M the line feeds in `text` (or one more,
// for an agent that counts the lines themselves).
[[nodiscard]] bool is_collapsed_paste_of(std::string_view row, std::string_view text);

// What shows `text`, pasted earlier, still standing in the draft on `rows`:
// the summary row when the agent drew the paste collapsed; the text's end when
// the draft holds it (draft_holds) or when no prompt row shows and the text's
// end stands at most ROWS_BELOW_DRAFT rows above the bottom (the prompt row
// scrolled off the screen). Nothing when the draft does not hold it.
[[nodiscard]] std::optional<std::string> left_over_mark(const std::vector<std::string>& rows,
                                                        std::string_view text);

}  // namespace vesk
