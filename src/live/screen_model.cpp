#include "live/screen_model.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "base/utf8.hpp"

namespace vesk {
namespace {

// Where the emulated terminal's answers go: kept only while bracketed paste
// is probed, dropped otherwise.
struct Answers {
    bool keep = false;
    std::string kept;
};

int on_property(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_ALTSCREEN) *static_cast<bool*>(user) = value->boolean != 0;
    return 1;
}

void on_output(const char* bytes, std::size_t length, void* user) {
    auto* answers = static_cast<Answers*>(user);
    if (answers->keep) answers->kept.append(bytes, length);
}

const VTermScreenCallbacks SCREEN_CALLBACKS = {nullptr, nullptr, nullptr, on_property,
                                               nullptr, nullptr, nullptr, nullptr};

// Row `row` of `screen` as UTF-8, blanks as spaces, trailing ones kept; a
// wide character once.
std::string row_text(const VTermScreen* screen, int row, int width) {
    std::string text;
    for (int column = 0; column < width; ++column) {
        VTermScreenCell cell{};
        if (!vterm_screen_get_cell(screen, {row, column}, &cell)) continue;
        // The cell right of a wide character holds (uint32_t)-1: skipped.
        if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue;
        if (cell.chars[0] == 0) {
            text.push_back(' ');
            continue;
        }
        for (const std::uint32_t c : cell.chars) {
            if (c == 0) break;
            append_utf8(text, static_cast<char32_t>(c));
        }
    }
    return text;
}

// The bytes at the end of `bytes` that begin a UTF-8 character without its
// last continuation bytes; empty when it ends whole.
std::string incomplete_end(std::string_view bytes) {
    const std::size_t look = std::min<std::size_t>(bytes.size(), 3);
    for (std::size_t back = 1; back <= look; ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? std::string(bytes.substr(bytes.size() - back)) : std::string();
    }
    return {};
}

}  // namespace

struct ScreenModel::State {
    VTerm* terminal = nullptr;
    VTermScreen* screen = nullptr;
    bool alternate = false;
    Answers answers;
    // The start of a UTF-8 character cut off at the end of the last feed:
    // libvterm would take it for an invalid character.
    std::string cut;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (terminal != nullptr) vterm_free(terminal);
    }
};

ScreenModel::ScreenModel(platform::WindowSize size) : state_(std::make_unique<State>()) {
    state_->terminal = vterm_new(size.rows, size.columns);
    if (state_->terminal == nullptr) throw std::bad_alloc();
    vterm_set_utf8(state_->terminal, 1);
    vterm_output_set_callback(state_->terminal, on_output, &state_->answers);
    state_->screen = vterm_obtain_screen(state_->terminal);
    vterm_screen_set_callbacks(state_->screen, &SCREEN_CALLBACKS, &state_->alternate);
    vterm_screen_enable_altscreen(state_->screen, 1);
    vterm_screen_reset(state_->screen, 1);
}

ScreenModel::ScreenModel(ScreenModel&& other) noexcept = default;
ScreenModel& ScreenModel::operator=(ScreenModel&& other) noexcept = default;
ScreenModel::~ScreenModel() = default;

void ScreenModel::feed(std::string_view bytes) {
    std::string joined = std::exchange(state_->cut, std::string());
    joined.append(bytes);
    state_->cut = incomplete_end(joined);
    joined.resize(joined.size() - state_->cut.size());
    vterm_input_write(state_->terminal, joined.data(), joined.size());
}

void ScreenModel::resize(platform::WindowSize size) {
    vterm_set_size(state_->terminal, size.rows, size.columns);
}

platform::WindowSize ScreenModel::size() const {
    int rows = 0;
    int columns = 0;
    vterm_get_size(state_->terminal, &rows, &columns);
    return {static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(columns)};
}

std::vector<std::string> ScreenModel::rows() const {
    const auto [height, width] = size();
    std::vector<std::string> rows;
    for (int row = 0; row < height; ++row) {
        std::string text = row_text(state_->screen, row, width);
        text.erase(text.find_last_not_of(' ') + 1);
        rows.push_back(std::move(text));
    }
    return rows;
}

std::string ScreenModel::text() const {
    std::string text;
    for (const auto& row : rows()) {
        text += row;
        text.push_back('\n');
    }
    return text;
}

ScreenPosition ScreenModel::cursor() const {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(state_->terminal), &position);
    return {position.row, position.col};
}

bool ScreenModel::alternate_screen() const {
    return state_->alternate;
}

bool ScreenModel::bracketed_paste() const {
    // The emulated terminal keeps the mode to itself; a paste started on it
    // shows it: it sends the paste's opening marker only with the mode on.
    auto& answers = state_->answers;
    answers.keep = true;
    answers.kept.clear();
    vterm_keyboard_start_paste(state_->terminal);
    vterm_keyboard_end_paste(state_->terminal);
    answers.keep = false;
    return answers.kept.find("\x1b[200~") != std::string::npos;
}

}  // namespace vesk
