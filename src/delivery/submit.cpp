#include "delivery/submit.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "delivery/screen_text.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::chrono::steady_clock::time_point SystemSubmitClock::now() {
    return std::chrono::steady_clock::now();
}

void SystemSubmitClock::sleep(std::chrono::milliseconds duration) {
    platform::sleep_for(duration);
}

std::string_view outcome_name(SubmitOutcome outcome) {
    switch (outcome) {
        case SubmitOutcome::Submitted:
            return "Submitted";
        case SubmitOutcome::NotShown:
            return "NotShown";
        case SubmitOutcome::NotAccepted:
            return "NotAccepted";
        case SubmitOutcome::PaneGone:
            return "PaneGone";
    }
    return "?";
}

namespace {

using Rows = std::vector<std::string>;

// The text's mark in the draft: what stands for it on the screen, and how
// many rows with text lay below it while it was the draft.
struct DraftMark {
    std::string needle;
    std::size_t rows_below = 0;
    // From the paste to the first look that saw it: how slowly the pane
    // reads and draws, at the most.
    std::chrono::milliseconds latency{0};
};

// One submit in progress.
class Submit {
  public:
    Submit(Multiplexer& multiplexer, std::string_view pane, const SubmitTiming& timing,
           SubmitClock& clock)
        : multiplexer_(multiplexer), pane_(pane), timing_(timing), clock_(clock) {}

    std::expected<SubmitReport, MultiplexerError> run(std::string_view text,
                                                      std::string_view buffer) {
        const auto before = look();
        if (!before) return failed(before.error());
        const std::string tail = text_tail(text);
        if (auto loaded = multiplexer_.load_buffer(buffer, text); !loaded) {
            return failed(loaded.error());
        }
        if (auto pasted = multiplexer_.paste_buffer(buffer, pane_); !pasted) {
            (void)multiplexer_.delete_buffer(buffer);
            return failed(pasted.error());
        }
        auto mark = wait_for_paste(*before, tail);
        if (!mark) return failed(mark.error());
        if (!*mark) return report(SubmitOutcome::NotShown);
        clock_.sleep(timing_.stillness);
        // Still the draft? Then that is where it stands before the first Enter.
        const auto settled = look();
        if (!settled) return failed(settled.error());
        const auto below = rows_below_last(*settled, (*mark)->needle);
        // The text left the draft on its own (a carriage return in it, typed
        // into a pane without bracketed paste): no Enter may follow it.
        if (!below) return report(SubmitOutcome::Submitted);
        (*mark)->rows_below = *below;
        return press_enter(**mark);
    }

    // As run, for a text already in the draft: no paste, Enters at once.
    // `needle` is what stands for the text on the screen.
    std::expected<SubmitReport, MultiplexerError> run_shown(const std::string& needle) {
        const auto rows = look();
        if (!rows) return failed(rows.error());
        const auto below = rows_below_last(*rows, needle);
        if (!below) return report(SubmitOutcome::NotShown);
        return press_enter(DraftMark{needle, *below, std::chrono::milliseconds(0)});
    }

  private:
    std::expected<Rows, MultiplexerError> look() {
        const auto screen = multiplexer_.capture(pane_);
        if (!screen) return std::unexpected(screen.error());
        return screen_rows(*screen);
    }

    SubmitReport report(SubmitOutcome outcome) const { return {outcome, enters_}; }

    // A call failed: the outcome PaneGone when the pane has gone, else the error.
    std::expected<SubmitReport, MultiplexerError> failed(const MultiplexerError& error) {
        const auto exists = multiplexer_.pane_exists(pane_);
        if (exists && !*exists) return report(SubmitOutcome::PaneGone);
        return std::unexpected(error);
    }

    // Watches the pane until the paste shows: the text's end below where it
    // stood before (a copy higher up is an earlier message), or, where the
    // end cannot be found, the lowest changed row once the screen is still.
    // Nothing when neither happens within the paste limit.
    std::expected<std::optional<DraftMark>, MultiplexerError> wait_for_paste(
        const Rows& before, const std::string& tail) {
        const auto before_below = rows_below_last(before, tail);
        const auto pasted = clock_.now();
        const auto deadline = pasted + timing_.paste_limit;
        const auto latency = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - pasted);
        };
        Rows last = before;
        auto still_since = clock_.now();
        for (;;) {
            auto rows = look();
            if (!rows) return std::unexpected(rows.error());
            if (*rows != last) {
                last = *rows;
                still_since = clock_.now();
            }
            const auto below = rows_below_last(*rows, tail);
            if (below && (!before_below || *below < *before_below)) {
                return DraftMark{tail, *below, latency()};
            }
            if (*rows != before && clock_.now() - still_since >= timing_.stillness) {
                if (auto changed = last_changed_row(before, *rows)) {
                    const auto changed_below = rows_below_last(*rows, *changed);
                    return DraftMark{*changed, changed_below.value_or(0), latency()};
                }
            }
            if (clock_.now() >= deadline) return std::optional<DraftMark>();
            clock_.sleep(timing_.look_interval);
        }
    }

    // Sends Enter, each time alone, until the draft no longer holds the text.
    // An Enter is watched at least twice as long as the paste took to show,
    // so that a pane slow to read it is not sent another meanwhile.
    std::expected<SubmitReport, MultiplexerError> press_enter(const DraftMark& mark) {
        auto watch = std::max(timing_.first_watch, 2 * mark.latency);
        for (int attempt = 0; attempt < timing_.enter_attempts; ++attempt) {
            if (auto sent = multiplexer_.send_key(pane_, "Enter"); !sent) {
                return failed(sent.error());
            }
            ++enters_;
            const auto until = clock_.now() + watch;
            for (;;) {
                clock_.sleep(timing_.look_interval);
                const auto rows = look();
                if (!rows) return failed(rows.error());
                const auto below = rows_below_last(*rows, mark.needle);
                if (!below || *below > mark.rows_below) return report(SubmitOutcome::Submitted);
                if (clock_.now() >= until) break;
            }
            watch *= 2;
        }
        return report(SubmitOutcome::NotAccepted);
    }

    Multiplexer& multiplexer_;
    std::string pane_;
    const SubmitTiming& timing_;
    SubmitClock& clock_;
    int enters_ = 0;
};

}  // namespace

std::expected<SubmitReport, MultiplexerError> submit_shown_text(Multiplexer& multiplexer,
                                                                std::string_view pane,
                                                                std::string_view text,
                                                                const SubmitTiming& timing,
                                                                SubmitClock& clock) {
    return Submit(multiplexer, pane, timing, clock).run_shown(text_tail(text));
}

std::expected<SubmitReport, MultiplexerError> submit_shown_mark(Multiplexer& multiplexer,
                                                                std::string_view pane,
                                                                std::string_view mark,
                                                                const SubmitTiming& timing,
                                                                SubmitClock& clock) {
    return Submit(multiplexer, pane, timing, clock).run_shown(std::string(mark));
}

std::expected<SubmitReport, MultiplexerError> submit_text(
    Multiplexer& multiplexer, std::string_view pane, std::string_view text, std::string_view buffer,
    const SubmitTiming& timing, SubmitClock& clock) {
    return Submit(multiplexer, pane, timing, clock).run(text, buffer);
}

}  // namespace vesk
