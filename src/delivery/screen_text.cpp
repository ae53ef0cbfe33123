#include "delivery/screen_text.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace vesk {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_right(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_left(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// True when the row holds text: a character that is neither blank nor one of
// the box-drawing and block characters (U+2500..U+259F, three bytes from
// E2 94 80 to E2 96 9F) that input boxes draw their frames with.
bool holds_text(std::string_view row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        const auto c = static_cast<unsigned char>(row[i]);
        if (is_blank(row[i])) continue;
        if (c == 0xE2 && i + 2 < row.size()) {
            const auto second = static_cast<unsigned char>(row[i + 1]);
            if (second >= 0x94 && second <= 0x96) {
                i += 2;
                continue;
            }
        }
        return true;
    }
    return false;
}

}  // namespace

std::string text_tail(std::string_view text) {
    // The last line with anything but blanks in it, a carriage return
    // breaking lines as a line feed does.
    std::string_view line;
    while (!text.empty()) {
        const auto end = text.find_last_of("\r\n");
        const std::string_view last = end == std::string_view::npos ? text : text.substr(end + 1);
        if (!trim_right(last).empty()) {
            line = trim_right(last);
            break;
        }
        if (end == std::string_view::npos) break;
        text = text.substr(0, end);
    }
    std::size_t start = line.size();
    std::size_t characters = 0;
    while (start > 0 && characters < TAIL_CHARACTERS) {
        std::size_t at = start - 1;
        while (at > 0 && is_utf8_continuation(static_cast<unsigned char>(line[at]))) --at;
        if (is_control(static_cast<unsigned char>(line[at]))) break;
        start = at;
        ++characters;
    }
    return std::string(trim_left(line.substr(start)));
}

std::vector<std::string> screen_rows(std::string_view screen) {
    std::vector<std::string> rows;
    while (!screen.empty()) {
        const auto end = screen.find('\n');
        const auto row = end == std::string_view::npos ? screen : screen.substr(0, end);
        rows.emplace_back(trim_right(row));
        if (end == std::string_view::npos) break;
        screen.remove_prefix(end + 1);
    }
    return rows;
}

std::optional<std::size_t> rows_below_last(const std::vector<std::string>& rows,
                                           std::string_view needle) {
    if (needle.empty()) return std::nullopt;
    // True when the needle ends on row i: whole within it, or begun at the
    // end of row i - 1 and finished at the start of row i.
    const auto ends_on = [&](std::size_t i) {
        const std::string_view row = rows[i];
        if (row.find(needle) != std::string_view::npos) return true;
        if (i == 0) return false;
        const std::string_view above = rows[i - 1];
        const std::string_view start_of_row = trim_left(row);
        for (std::size_t split = 1; split < needle.size(); ++split) {
            if (is_utf8_continuation(static_cast<unsigned char>(needle[split]))) continue;
            const auto head = trim_right(needle.substr(0, split));
            const auto rest = trim_left(needle.substr(split));
            if (head.empty() || rest.empty()) continue;
            if (above.ends_with(head) && start_of_row.starts_with(rest)) return true;
        }
        return false;
    };
    for (std::size_t i = rows.size(); i-- > 0;) {
        if (!ends_on(i)) continue;
        const auto below = rows.begin() + static_cast<std::ptrdiff_t>(i) + 1;
        return static_cast<std::size_t>(
            std::count_if(below, rows.end(), [](const std::string& r) { return holds_text(r); }));
    }
    return std::nullopt;
}

std::optional<std::string> last_changed_row(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after) {
    for (std::size_t i = after.size(); i-- > 0;) {
        if (after[i].empty()) continue;
        if (std::find(before.begin(), before.end(), after[i]) != before.end()) continue;
        return std::string(trim_left(after[i]));
    }
    return std::nullopt;
}

}  // namespace vesk
