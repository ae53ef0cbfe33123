// A model of an agent's input box in a multiplexer pane, on a model clock, for
// the tests of the confirmed submit and the listener. It reads what is pasted
// and typed some milliseconds after it is sent, keeps a draft, submits it on
// Enter and draws the submitted drafts above the draft and a status row, as
// an agent's screen does; each quirk of real agents can be switched on.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/listener.hpp"
#include "delivery/multiplexer.hpp"
#include "delivery/submit.hpp"

namespace vesk::testing {

// Model time: moves only when the code under test sleeps.
class ModelClock final : public SubmitClock {
  public:
    [[nodiscard]] std::chrono::steady_clock::time_point now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override { now_ += duration; }

  private:
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

struct ModelQuirks {
    // An Enter this soon after a paste ends (or 10 ms after a typed key) is
    // a line break in the draft, and so is every Enter inside the window.
    std::chrono::milliseconds paste_window{0};
    bool ignore_empty_enter = false;          // an Enter on an empty draft does nothing
    std::chrono::milliseconds busy{0};        // input waits this long after a submit
    bool bracketed_paste = true;              // false: a paste arrives as typed keys
    bool ignores_enter = false;               // no Enter ever submits
    bool frozen = false;                      // reads no input at all
    std::size_t collapse_longer_than = 0;     // > 0: a longer paste shows as a summary
    bool framed = false;                      // the draft is drawn in a box of its own
    std::chrono::milliseconds read_delay{5};  // from sending to reading
    // An Enter is read this much later than a paste sent at the same time
    // (an agent that takes keys more slowly than pastes).
    std::chrono::milliseconds enter_lag{0};
    // An Enter taken as a line break starts the whole paste window again,
    // not the short window of a typed key: the agent waits for its input to
    // pause for that long.
    bool enter_restarts_window = false;
};

class ModelPane final : public Multiplexer {
  public:
    ModelPane(ModelClock& clock, ModelQuirks quirks, int width = 60, int height = 20);

    std::expected<void, MultiplexerError> load_buffer(std::string_view name,
                                                      std::string_view text) override;
    std::expected<void, MultiplexerError> paste_buffer(std::string_view name,
                                                       std::string_view pane) override;
    std::expected<void, MultiplexerError> delete_buffer(std::string_view name) override;
    std::expected<void, MultiplexerError> send_key(std::string_view pane,
                                                   std::string_view key) override;
    std::expected<std::string, MultiplexerError> capture(std::string_view pane) override;
    std::expected<bool, MultiplexerError> pane_exists(std::string_view pane) override;
    // The pane's existence, program and mode as set below.
    std::expected<std::optional<PaneState>, MultiplexerError> pane_state(
        std::string_view pane) override;

    // The foreground program the pane reports (default "agent") and whether it
    // is in a multiplexer mode.
    void set_program(std::string program) { program_ = std::move(program); }
    void set_in_mode(bool in_mode) { in_mode_ = in_mode; }
    // A person empties the draft.
    void clear_draft() {
        catch_up();
        draft_.clear();
        shown_draft_.clear();
    }
    // The next `count` Enters are taken for nothing, as by a hung agent.
    void ignore_enters(int count) { ignored_enters_ = count; }

    // Reads what has arrived up to the clock's time.
    void catch_up();

    // Every submitted draft, in order.
    [[nodiscard]] const std::vector<std::string>& submitted() const { return submitted_; }
    [[nodiscard]] const std::string& draft() const { return draft_; }
    [[nodiscard]] int enters_received() const { return enters_; }
    [[nodiscard]] std::size_t buffers() const { return buffers_.size(); }

    // Once `count` drafts have been submitted (0: now), the pane is reported
    // missing when asked whether it exists (the other verbs still work).
    void vanish_after(std::size_t count) { vanish_after_ = count; }
    // The pane disappears at the paste `nth` from now (1: the next one).
    void vanish_at_paste(int nth = 1) { vanish_at_paste_ = pastes_sent_ + nth; }

    // The pane's name in this model.
    static constexpr std::string_view NAME = "%model";

  private:
    struct Input {
        std::chrono::steady_clock::time_point arrives;
        bool paste = false;  // else an Enter
        std::string text;
    };

    [[nodiscard]] bool gone() const;
    [[nodiscard]] std::expected<void, MultiplexerError> check_pane(std::string_view pane) const;
    void read(const Input& input, std::chrono::steady_clock::time_point at);
    void enter(std::chrono::steady_clock::time_point at);
    void wrap(std::vector<std::string>& rows, std::string_view text, bool boxed) const;

    ModelClock& clock_;
    ModelQuirks quirks_;
    int width_;
    int height_;
    std::map<std::string, std::string, std::less<>> buffers_;
    std::deque<Input> queue_;
    std::string draft_;
    std::string shown_draft_;  // the draft as drawn (a collapsed paste as its summary)
    std::vector<std::string> transcript_;
    std::vector<std::string> submitted_;
    std::chrono::steady_clock::time_point window_end_{};
    std::chrono::steady_clock::time_point busy_until_{};
    int pastes_ = 0;
    int enters_ = 0;
    std::size_t vanish_after_ = SIZE_MAX;
    int vanish_at_paste_ = 0;
    int pastes_sent_ = 0;
    bool vanished_ = false;
    std::string program_ = "agent";
    bool in_mode_ = false;
    int ignored_enters_ = 0;
};

// Options of a listener for `perch` below `base` that delivers into a model
// pane (ModelPane::NAME): it waits for mail in 50 ms slices and looks at the
// pane at every round.
[[nodiscard]] ListenerOptions model_listener_options(std::string_view perch,
                                                     const std::filesystem::path& base);

}  // namespace vesk::testing
