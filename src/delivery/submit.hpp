// Typing a text into an agent's pane and seeing it submitted.
//
// Agent input boxes take an Enter that comes too soon after a paste or a key
// for a line break inside the draft, and go on doing so for every Enter
// within that window; some ignore an Enter on an empty draft, some stop
// reading for a while once they are working, some never turn bracketed paste
// on. So the text is pasted whole from a named buffer, the paste is watched
// until its end shows in the draft, and Enter is sent alone once the draft
// has been still for longer than such a window. The submit counts only when
// the draft no longer holds the text: its end has gone from the screen or
// moved up, with more of the screen below it than while it was the draft. An
// Enter that did not submit (the draft still holds the text) is sent again
// after a longer watch each time; once the text has left the draft, no other
// Enter is sent.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "delivery/multiplexer.hpp"

namespace vesk {

// The time the submit runs on: real time for the listener, a model's time in
// tests.
class SubmitClock {
  public:
    SubmitClock() = default;
    SubmitClock(const SubmitClock&) = delete;
    SubmitClock& operator=(const SubmitClock&) = delete;
    virtual ~SubmitClock() = default;

    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock, sleeping through the platform module.
class SystemSubmitClock final : public SubmitClock {
  public:
    [[nodiscard]] std::chrono::steady_clock::time_point now() override;
    void sleep(std::chrono::milliseconds duration) override;
};

// The pauses of a submit. With the defaults a pane that shows the paste at
// once and never takes Enter is given up on after about 20 s: 0.2 s of
// stillness, then six Enters watched 0.3, 0.6, 1.2, 2.4, 4.8 and 9.6 s. The
// first watch is at least twice the time the paste took to show, so a slow
// pane is watched longer (the bound grows with it: about 2 x 63 times that
// time); a paste that never shows is given up on after paste_limit, with no
// Enter sent.
struct SubmitTiming {
    std::chrono::milliseconds look_interval{25};   // between two captures of the pane
    std::chrono::milliseconds paste_limit{10000};  // for the paste to show in the draft
    // From the paste showing to the Enter: past the 150 ms in which agents
    // take an Enter after a paste for a line break (the agent read the paste
    // before it drew it, so that window began earlier still).
    std::chrono::milliseconds stillness{200};
    std::chrono::milliseconds first_watch{300};  // how long the first Enter is watched
    int enter_attempts = 6;

    bool operator==(const SubmitTiming&) const = default;
};

enum class SubmitOutcome {
    Submitted,    // the draft no longer holds the text
    NotShown,     // the paste never showed in the pane: it may still do so later
    NotAccepted,  // the text stayed in the draft through every Enter
    PaneGone,     // the pane no longer exists
};

// What a submit did: its outcome and the Enters it sent.
struct SubmitReport {
    SubmitOutcome outcome = SubmitOutcome::NotShown;
    int enters = 0;

    bool operator==(const SubmitReport&) const = default;
};

// Pastes `text` (unchanged) into `pane` through the buffer `buffer` and
// submits it as described at the top of this file. Where the end of the text
// cannot be found on the screen (it ends in a control character, or the
// agent shows a long paste as a summary), the lowest row the paste changed
// stands for it once the screen has been still for `stillness`. Fails with
// the multiplexer's error while the pane still exists; a pane that is gone
// is the outcome PaneGone. The buffer is deleted when the paste fails.
[[nodiscard]] std::expected<SubmitReport, MultiplexerError> submit_text(
    Multiplexer& multiplexer, std::string_view pane, std::string_view text, std::string_view buffer,
    const SubmitTiming& timing, SubmitClock& clock);

// Submits `text` that an earlier paste already put in the pane's draft (a
// paste that showed late, or an Enter that was not taken): Enters as
// submit_text sends them once its paste has shown, watched from the screen as
// it is now. NotShown, with no Enter sent, when the text's end does not show
// on the screen. The caller makes sure the text stands in the draft.
[[nodiscard]] std::expected<SubmitReport, MultiplexerError> submit_shown_text(
    Multiplexer& multiplexer, std::string_view pane, std::string_view text,
    const SubmitTiming& timing, SubmitClock& clock);

// As submit_shown_text, for a draft that the screen shows as `mark` rather
// than as the text's end (an agent that draws a long paste as a summary such
// as "[Pasted text #2 +40 lines]"): NotShown, with no Enter sent, when `mark`
// does not show; Submitted once it leaves the draft.
[[nodiscard]] std::expected<SubmitReport, MultiplexerError> submit_shown_mark(
    Multiplexer& multiplexer, std::string_view pane, std::string_view mark,
    const SubmitTiming& timing, SubmitClock& clock);

// The name of SubmitOutcome's value, for messages.
[[nodiscard]] std::string_view outcome_name(SubmitOutcome outcome);

}  // namespace vesk
