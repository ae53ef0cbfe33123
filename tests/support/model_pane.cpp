/*
 * Simulates an agent's input box on a model clock: pastes and Enter keys are queued with an
 * arrival time, then read in order into a draft that an Enter submits. Nothing happens between
 * calls; the pane catches up with the clock when it is pasted to, sent a key, captured or asked
 * whether it exists, while submitted() and draft() show only what was read by then. The draft is
 * kept twice, as the real text that gets submitted and as the text drawn on screen, and the two
 * must change together. Drawing wraps the transcript and the drawn draft into rows and cuts or
 * pads them to the pane's height.
 */
#include "support/model_pane.hpp"

#include <algorithm>
#include <cstdint>

namespace vesk::testing {

namespace {

// How long a typed key, or an Enter taken as a line break, keeps the next Enter from submitting.
// It matters only when paste_window is above 0, since enter() skips the window check otherwise.
constexpr std::chrono::milliseconds KEY_WINDOW{10};

// Always yields at least one line: "" gives one empty line and "a\n" gives "a" and "", so a draft
// ending in a line break is drawn with an empty row below it.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", two bytes, counts as
// 1.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

ModelPane::ModelPane(ModelClock& clock, ModelQuirks quirks, int width, int height)
    : clock_(clock), quirks_(quirks), width_(width), height_(height) {}

// A submit count of 0 makes this true at once, and the default SIZE_MAX is never reached. Only
// pane_exists() asks this; check_pane() looks at vanished_ alone, so pastes and keys still work
// after such a vanishing.
bool ModelPane::gone() const {
    return vanished_ || submitted_.size() >= vanish_after_;
}

std::expected<void, MultiplexerError> ModelPane::check_pane(std::string_view pane) const {
    if (pane != NAME || vanished_) return std::unexpected(MultiplexerError{"can't find pane"});
    return {};
}

std::expected<void, MultiplexerError> ModelPane::load_buffer(std::string_view name,
                                                             std::string_view text) {
    buffers_[std::string(name)] = std::string(text);
    return {};
}

std::expected<void, MultiplexerError> ModelPane::paste_buffer(std::string_view name,
                                                              std::string_view pane) {
    catch_up();
    // Counted before the pane is checked, so failed pastes count too. The first paste makes the
    // count 1, so the default 0 never matches. The paste that makes the pane vanish fails itself
    // and leaves its buffer loaded.
    if (++pastes_sent_ == vanish_at_paste_) vanished_ = true;
    if (auto ok = check_pane(pane); !ok) return ok;
    const auto found = buffers_.find(name);
    if (found == buffers_.end()) return std::unexpected(MultiplexerError{"no buffer"});
    queue_.push_back({clock_.now() + quirks_.read_delay, true, found->second});
    // A successful paste uses the buffer up; pasting or deleting the same name again reports "no
    // buffer".
    buffers_.erase(found);
    return {};
}

std::expected<void, MultiplexerError> ModelPane::delete_buffer(std::string_view name) {
    if (buffers_.erase(std::string(name)) == 0) {
        return std::unexpected(MultiplexerError{"no buffer"});
    }
    return {};
}

std::expected<void, MultiplexerError> ModelPane::send_key(std::string_view pane,
                                                          std::string_view key) {
    catch_up();
    if (auto ok = check_pane(pane); !ok) return ok;
    if (key != "Enter") return std::unexpected(MultiplexerError{"unknown key"});
    queue_.push_back({clock_.now() + quirks_.read_delay + quirks_.enter_lag, false, {}});
    return {};
}

std::expected<bool, MultiplexerError> ModelPane::pane_exists(std::string_view pane) {
    // The submits due by now must be read first, because gone() depends on their number.
    catch_up();
    return pane == NAME && !gone();
}

void ModelPane::catch_up() {
    while (!queue_.empty() && !quirks_.frozen) {
        // Input is read at its own due time, not at the clock's, so a long sleep gives the same
        // result as many short ones. With a submit at 5 ms and busy at 100 ms, an Enter arriving
        // at 7 ms is read at 105 ms. The queue is strictly first in, first out: a paste sent after
        // a lagging Enter waits behind it.
        const auto at = std::max(queue_.front().arrives, busy_until_);
        if (at > clock_.now()) break;
        const Input input = queue_.front();
        queue_.pop_front();
        read(input, at);
    }
}

void ModelPane::read(const Input& input, std::chrono::steady_clock::time_point at) {
    if (!input.paste) {
        enter(at);
        return;
    }
    if (!quirks_.bracketed_paste) {
        // Typed keys: a carriage return is an Enter, anything else goes in.
        for (const char c : input.text) {
            // All the characters are read at the same instant, so with a paste window set a
            // carriage return right after a character falls inside KEY_WINDOW and becomes a line
            // break. Without one, "a\rb" submits "a" and leaves "b" in the draft.
            if (c == '\r') {
                enter(at);
                continue;
            }
            draft_.push_back(c);
            shown_draft_.push_back(c);
            window_end_ = at + KEY_WINDOW;
        }
        return;
    }
    std::string text = input.text;
    std::replace(text.begin(), text.end(), '\r', '\n');
    draft_ += text;
    ++pastes_;
    // Only the drawn draft is shortened; the real one keeps the whole text. The number counts
    // earlier pastes that were not collapsed too, and the line count is that of line breaks, so
    // "a\nb\nc" shows "+2 lines".
    if (quirks_.collapse_longer_than > 0 && characters(text) > quirks_.collapse_longer_than) {
        shown_draft_ += "[Pasted text #" + std::to_string(pastes_) + " +" +
                        std::to_string(std::count(text.begin(), text.end(), '\n')) + " lines]";
    } else {
        shown_draft_ += text;
    }
    window_end_ = at + quirks_.paste_window;
}

void ModelPane::enter(std::chrono::steady_clock::time_point at) {
    // Counts Enters that are then ignored or taken as line breaks as well.
    ++enters_;
    if (quirks_.ignores_enter) return;
    if (ignored_enters_ > 0) {
        --ignored_enters_;
        return;
    }
    // With a 50 ms window, a paste read at 5 ms holds it open until 55 ms. An Enter at 20 ms
    // becomes a line break and moves the end to 30 ms, or to 70 ms with enter_restarts_window, so
    // a second Enter at 40 ms submits in the first case and adds another break in the second.
    if (quirks_.paste_window.count() > 0 && at < window_end_) {
        draft_.push_back('\n');
        shown_draft_.push_back('\n');
        window_end_ = at + (quirks_.enter_restarts_window ? quirks_.paste_window : KEY_WINDOW);
        return;
    }
    if (draft_.empty() && quirks_.ignore_empty_enter) return;
    submitted_.push_back(draft_);
    transcript_.push_back(shown_draft_);
    draft_.clear();
    shown_draft_.clear();
    busy_until_ = at + quirks_.busy;
}

void ModelPane::wrap(std::vector<std::string>& rows, std::string_view text, bool boxed) const {
    // The frame takes four columns, "│ " and " │". At width 60 a boxed row has 56 columns, 54 of
    // them for text after the two-column prefix.
    const int inner = boxed ? width_ - 4 : width_;
    bool first = true;
    for (const auto& line : lines_of(text)) {
        std::string row = first ? "> " : "  ";
        first = false;
        int column = 2;
        std::size_t i = 0;
        const auto flush = [&] {
            if (boxed) {
                row += std::string(static_cast<std::size_t>(std::max(0, inner - column)), ' ');
                row = "│ " + row + " │";
            }
            rows.push_back(row);
        };
        while (i < line.size()) {
            std::size_t length = 1;
            while (i + length < line.size() &&
                   (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80) {
                ++length;
            }
            // Checked before a character is added, so a line that exactly fills the row leaves no
            // empty row after it. Each UTF-8 character counts as one column.
            if (column + 1 > inner) {
                flush();
                row = "  ";
                column = 2;
            }
            row += line.substr(i, length);
            ++column;
            i += length;
        }
        flush();
    }
}

std::expected<std::optional<PaneState>, MultiplexerError> ModelPane::pane_state(
    std::string_view pane) {
    // The port's default (the pane's existence and id), with what the model knows besides.
    auto state = Multiplexer::pane_state(pane);
    // An error or a missing pane is passed on unchanged.
    if (state && *state) {
        (*state)->program = program_;
        (*state)->in_mode = in_mode_;
    }
    return state;
}

std::expected<std::string, MultiplexerError> ModelPane::capture(std::string_view pane) {
    catch_up();
    if (auto ok = check_pane(pane); !ok) return std::unexpected(ok.error());
    std::vector<std::string> rows;
    for (const auto& entry : transcript_) {
        wrap(rows, entry, false);
        rows.emplace_back();
    }
    const bool busy = clock_.now() < busy_until_;
    if (busy) rows.emplace_back("* working");
    if (quirks_.framed) rows.push_back("╭" + repeat("─", width_ - 2) + "╮");
    wrap(rows, shown_draft_, quirks_.framed);
    if (quirks_.framed) rows.push_back("╰" + repeat("─", width_ - 2) + "╯");
    rows.emplace_back(busy ? "  esc to interrupt" : "  ? for shortcuts");
    std::string screen;
    // Keeps the last rows when there are too many, so the draft and status row stay visible while
    // old transcript scrolls off. With fewer, blank lines follow the status row: 3 rows at height
    // 20 get 17.
    const std::size_t shown = std::min(rows.size(), static_cast<std::size_t>(height_));
    for (std::size_t i = rows.size() - shown; i < rows.size(); ++i) screen += rows[i] + '\n';
    for (std::size_t i = shown; i < static_cast<std::size_t>(height_); ++i) screen += '\n';
    return screen;
}

ListenerOptions model_listener_options(std::string_view perch, const std::filesystem::path& base) {
    ListenerOptions options(PerchId::parse(perch).value());
    options.base = base;
    // check_pane() refuses any other pane name.
    options.pane = std::string(ModelPane::NAME);
    options.wait_slice = std::chrono::milliseconds(50);
    options.pane_check = std::chrono::milliseconds(0);
    return options;
}

}  // namespace vesk::testing
