/*
 * Recognises a pasted text on the screen by its two ends: the first draft row against the text's
 * first line, and the text's tail against the rows below. left_over_mark tries the collapsed
 * summary, then the whole draft, then the tail alone. No state is kept between calls.
 */
#include "delivery/draft_marks.hpp"

#include <algorithm>
#include <charconv>

#include "delivery/pane_gate.hpp"
#include "delivery/screen_text.hpp"

namespace vesk {
namespace {

// Reads the number at the start of `text` into `value`; the rest of `text`,
// or nothing when no digit starts it.
std::optional<std::string_view> read_number(std::string_view text, std::size_t& value) {
    // A blank or a sign before the digits, or a number too large for size_t, is an error here, so
    // such a row is no summary.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return text.substr(static_cast<std::size_t>(end - text.data()));
}

}  // namespace

bool draft_holds(const std::vector<std::string>& rows, std::string_view text) {
    const auto first = draft_first_row(rows);
    if (!first || first->empty()) return false;
    // A first line wider than the pane shows wrapped: the row holds its start.
    const auto line = text.substr(0, text.find('\n'));
    // Sizes are in bytes. A first line of 6 needs all 6 in the row; one of 40 needs at least 14.
    if (first->size() < std::min(DRAFT_MARK_CHARACTERS, line.size()) || !line.starts_with(*first)) {
        return false;
    }
    return rows_below_last(rows, text_tail(text)).has_value();
}

bool is_collapsed_paste_of(std::string_view row, std::string_view text) {
    constexpr std::string_view HEAD = "[Pasted text #";
    if (!row.starts_with(HEAD)) return false;
    std::size_t number = 0;
    auto rest = read_number(row.substr(HEAD.size()), number);
    if (!rest || !rest->starts_with(" +")) return false;
    std::size_t lines = 0;
    rest = read_number(rest->substr(2), lines);
    if (!rest || (*rest != " lines]" && *rest != " line]")) return false;
    // For "a\nb\nc" feeds is 2, so both +2 and +3 match.
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return lines == feeds || lines == feeds + 1;
}

std::optional<std::string> left_over_mark(const std::vector<std::string>& rows,
                                          std::string_view text) {
    const auto first = draft_first_row(rows);
    if (first && is_collapsed_paste_of(*first, text)) return *first;
    if (draft_holds(rows, text)) return text_tail(text);
    // A visible prompt row that failed both tests rules the text out, even if its tail shows
    // elsewhere on the screen.
    if (first) return std::nullopt;
    const auto tail = text_tail(text);
    const auto below = rows_below_last(rows, tail);
    if (below && *below <= ROWS_BELOW_DRAFT) return tail;
    return std::nullopt;
}

}  // namespace vesk
