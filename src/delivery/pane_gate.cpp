#include "delivery/pane_gate.hpp"

#include <algorithm>

namespace vesk {
namespace {

constexpr std::string_view PROMPT_MARKS[] = {"> ", "\u276f ", ">", "\u276f"};
constexpr std::string_view FRAME_VERTICAL = "\u2502";  // │

// True for a blank or a box-drawing character (U+2500..U+257F) at `at`; sets
// `length` to its size in bytes.
bool frame_or_blank(std::string_view row, std::size_t at, std::size_t& length) {
    if (row[at] == ' ') {
        length = 1;
        return true;
    }
    // U+2500..U+257F is E2 94 80 .. E2 95 BF in UTF-8.
    if (at + 2 < row.size() && static_cast<unsigned char>(row[at]) == 0xE2 &&
        (static_cast<unsigned char>(row[at + 1]) == 0x94 ||
         static_cast<unsigned char>(row[at + 1]) == 0x95)) {
        length = 3;
        return true;
    }
    return false;
}

// The row without leading blanks and frame characters.
std::string_view after_frame(std::string_view row) {
    std::size_t at = 0;
    std::size_t length = 0;
    while (at < row.size() && frame_or_blank(row, at, length)) at += length;
    return row.substr(at);
}

// The row without a trailing frame edge and blanks.
std::string_view before_edge(std::string_view row) {
    for (;;) {
        while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
        if (!row.ends_with(FRAME_VERTICAL)) return row;
        row.remove_suffix(FRAME_VERTICAL.size());
    }
}

// The text after a prompt mark at the start of `row` (after the frame), or
// nothing when the row does not begin with one.
std::optional<std::string_view> after_prompt(std::string_view row) {
    const auto rest = after_frame(row);
    for (const auto mark : PROMPT_MARKS) {
        if (rest == mark || (rest.starts_with(mark) && mark.back() == ' ')) {
            return rest.substr(std::min(mark.size(), rest.size()));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string program_name(std::string_view program) {
    if (const auto slash = program.find_last_of("/\\"); slash != std::string_view::npos) {
        program.remove_prefix(slash + 1);
    }
    if (program.starts_with('-')) program.remove_prefix(1);
    std::string name(program);
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

bool is_shell(std::string_view program) {
    const auto name = program_name(program);
    return std::ranges::find(SHELL_NAMES, std::string_view(name)) != std::end(SHELL_NAMES);
}

std::optional<std::string> pane_refusal(const PaneState& state, std::string_view program) {
    if (state.in_mode) return "is in a mode of the multiplexer (copy mode)";
    if (!state.not_ready.empty()) return state.not_ready;
    if (!program.empty()) {
        if (program_name(state.program) != program_name(program)) {
            return "runs " +
                   (state.program.empty() ? std::string("an unknown program") : state.program) +
                   ", not " + std::string(program);
        }
        return std::nullopt;
    }
    if (is_shell(state.program)) return "runs " + state.program + ", a shell";
    return std::nullopt;
}

std::optional<std::string> draft_first_row(const std::vector<std::string>& rows) {
    for (std::size_t i = rows.size(); i-- > 0;) {
        if (const auto first = after_prompt(rows[i])) return std::string(before_edge(*first));
    }
    return std::nullopt;
}

}  // namespace vesk
