// The confirmed submit against a model of an agent's input box with the
// quirks of real agents: each text must be submitted exactly once, no Enter
// may follow a submit, and a pane that never takes the text is given up on
// within a bound.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "delivery/screen_text.hpp"
#include "delivery/submit.hpp"
#include "support/model_pane.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::ModelClock;
using testing::ModelPane;
using testing::ModelQuirks;

const std::string FRAMED = "--- [INCOMING] message from alpha ---\nplease run the tests";

std::string long_text() {
    std::string text = "--- [INCOMING] message from alpha ---\n";
    for (int i = 0; text.size() < 3000; ++i) text += "word" + std::to_string(i) + ' ';
    return text + "the end";
}

struct Case {
    std::string name;
    ModelQuirks quirks;
    std::string text = FRAMED;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SubmitCase : public ::testing::TestWithParam<Case> {};

// Submits, then lets the model run on for a minute: every Enter sent must
// have been read by then, and the text must have been submitted once, with at
// most the line breaks of swallowed Enters after it.
TEST_P(SubmitCase, SubmittedExactlyOnceAndNothingAfter) {
    const Case& c = GetParam();
    ModelClock clock;
    ModelPane pane(clock, c.quirks);
    const auto report = submit_text(pane, ModelPane::NAME, c.text, "b1", SubmitTiming{}, clock);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->outcome, SubmitOutcome::Submitted) << outcome_name(report->outcome);
    // Confirmed means submitted already, not later.
    ASSERT_EQ(pane.submitted().size(), 1u);
    clock.sleep(milliseconds(60000));
    pane.catch_up();
    ASSERT_EQ(pane.submitted().size(), 1u) << "an Enter after the submit sent another line";
    const std::string& sent = pane.submitted().front();
    ASSERT_TRUE(sent.starts_with(c.text)) << sent;
    EXPECT_EQ(sent.substr(c.text.size()).find_first_not_of('\n'), std::string::npos) << sent;
    EXPECT_EQ(pane.enters_received(), report->enters);
    EXPECT_EQ(pane.draft(), "");
    EXPECT_EQ(pane.buffers(), 0u);
}

ModelQuirks with(void (*change)(ModelQuirks&)) {
    ModelQuirks quirks;
    change(quirks);
    return quirks;
}

INSTANTIATE_TEST_SUITE_P(
    Agents, SubmitCase,
    ::testing::Values(
        Case{"plain", {}}, Case{"enter_window_150ms", with([](ModelQuirks& q) {
                                    q.paste_window = milliseconds(150);
                                })},
        // Longer than the stillness: the first Enters are line breaks.
        Case{"enter_window_2s", with([](ModelQuirks& q) { q.paste_window = milliseconds(2000); })},
        Case{"empty_enter_submits_empty_line",
             with([](ModelQuirks& q) { q.paste_window = milliseconds(600); })},
        Case{"busy_after_submit", with([](ModelQuirks& q) {
                 q.paste_window = milliseconds(150);
                 q.busy = milliseconds(5000);
             })},
        Case{"ignores_empty_enter", with([](ModelQuirks& q) {
                 q.ignore_empty_enter = true;
                 q.paste_window = milliseconds(700);
             })},
        Case{"no_bracketed_paste", with([](ModelQuirks& q) {
                 q.bracketed_paste = false;
                 q.paste_window = milliseconds(150);
             })},
        Case{"slow_reader", with([](ModelQuirks& q) { q.read_delay = milliseconds(900); })},
        // Its Enter takes longer to show than the paste did (less than twice
        // as long): an Enter watched only as long as the paste took is sent
        // again, and submits an empty line.
        Case{"slow_reader_slower_with_keys", with([](ModelQuirks& q) {
                 q.read_delay = milliseconds(900);
                 q.enter_lag = milliseconds(600);
             })},
        // Every Enter within a second of the last input is a line break: only
        // Enters spaced ever wider apart get through.
        Case{"enter_window_restarted_by_each_enter", with([](ModelQuirks& q) {
                 q.paste_window = milliseconds(1000);
                 q.enter_restarts_window = true;
             })},
        Case{"framed_box_with_window", with([](ModelQuirks& q) {
                 q.framed = true;
                 q.paste_window = milliseconds(1500);
             })},
        Case{"long_text_scrolls", with([](ModelQuirks& q) { q.paste_window = milliseconds(150); }),
             long_text()},
        Case{"long_paste_collapsed", with([](ModelQuirks& q) {
                 q.collapse_longer_than = 800;
                 q.paste_window = milliseconds(150);
             }),
             long_text()},
        Case{"key_names_and_markup",
             with([](ModelQuirks& q) { q.paste_window = milliseconds(150); }),
             "--- [INCOMING] message from alpha ---\nEnter\nC-m\n$(rm -rf ~) \"q\" 'x' -n\nhé ✓ "
             "日本"},
        Case{"ends_in_a_control_character", {}, FRAMED + "\x1b"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Submit, SameTextTwiceIsNotConfusedWithItsEarlierCopy) {
    // On a slow reader the earlier copy stays where it was for a while after
    // the paste: it must not be taken for the paste showing.
    for (const auto& quirks : {with([](ModelQuirks& q) { q.paste_window = milliseconds(150); }),
                               with([](ModelQuirks& q) {
                                   q.paste_window = milliseconds(150);
                                   q.read_delay = milliseconds(900);
                               })}) {
        SCOPED_TRACE(quirks.read_delay.count());
        ModelClock clock;
        ModelPane pane(clock, quirks);
        for (int round = 0; round < 2; ++round) {
            const auto report =
                submit_text(pane, ModelPane::NAME, FRAMED, "b", SubmitTiming{}, clock);
            ASSERT_TRUE(report.has_value());
            EXPECT_EQ(report->outcome, SubmitOutcome::Submitted);
        }
        clock.sleep(milliseconds(60000));
        pane.catch_up();
        EXPECT_EQ(pane.submitted(), (std::vector<std::string>{FRAMED, FRAMED}));
    }
}

TEST(Submit, PaneThatNeverSubmitsIsGivenUpWithinTheBound) {
    ModelClock clock;
    ModelPane pane(clock, with([](ModelQuirks& q) { q.ignores_enter = true; }));
    const auto started = clock.now();
    const SubmitTiming timing;
    const auto report = submit_text(pane, ModelPane::NAME, FRAMED, "b", timing, clock);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, SubmitOutcome::NotAccepted);
    EXPECT_EQ(report->enters, timing.enter_attempts);
    EXPECT_LE(clock.now() - started, std::chrono::seconds(25));
    EXPECT_TRUE(pane.submitted().empty());
}

TEST(Submit, PasteThatNeverShowsGetsNoEnter) {
    ModelClock clock;
    ModelPane pane(clock, with([](ModelQuirks& q) { q.frozen = true; }));
    const auto started = clock.now();
    const auto report = submit_text(pane, ModelPane::NAME, FRAMED, "b", SubmitTiming{}, clock);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, SubmitOutcome::NotShown);
    EXPECT_EQ(report->enters, 0);
    EXPECT_LE(clock.now() - started, std::chrono::seconds(11));
}

TEST(Submit, PaneGoneAtThePasteIsReportedAndTheBufferDeleted) {
    ModelClock clock;
    ModelPane pane(clock, {});
    pane.vanish_at_paste();
    const auto report = submit_text(pane, ModelPane::NAME, FRAMED, "b", SubmitTiming{}, clock);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, SubmitOutcome::PaneGone);
    EXPECT_EQ(pane.buffers(), 0u);
}

TEST(Submit, MissingPaneIsReportedAsGone) {
    ModelClock clock;
    ModelPane pane(clock, {});
    const auto report = submit_text(pane, "%nowhere", FRAMED, "b", SubmitTiming{}, clock);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, SubmitOutcome::PaneGone);
}

// ---- finding the text on the screen ----

TEST(ScreenText, TailIsTheEndOfTheLastLineWithText) {
    EXPECT_EQ(text_tail("head\nthe last line of it\n\n  \n"), "t line of it");
    EXPECT_EQ(text_tail("short"), "short");
    EXPECT_EQ(text_tail("a\tbc"), "bc");  // a tab is drawn as the agent pleases
    EXPECT_EQ(text_tail("red\x1b"), "");  // ends in a control character
    EXPECT_EQ(text_tail("  \n\n"), "");
    EXPECT_EQ(text_tail("abc 日本語のテキストですね"), "日本語のテキストですね");
    EXPECT_EQ(text_tail("ok\r"), "ok");
}

TEST(ScreenText, RowsBelowCountOnlyRowsWithText) {
    const auto rows = screen_rows("> hello\n│        │\n╰──────╯\n\n  ? for shortcuts\n");
    EXPECT_EQ(rows_below_last(rows, "hello"), 1u);
    EXPECT_EQ(rows_below_last(rows, "absent"), std::nullopt);
    EXPECT_EQ(rows_below_last(rows, ""), std::nullopt);
    // Frames drawn with box-drawing and block characters, U+2500 to U+259F,
    // from each end of the range and its middle, are not text.
    for (const std::string frame :
         {"│        │", "╰──────╯", "╔══╗", "▀▀▀▀▀▀", "▐ ▌", "▗▄▄▖", "█▓▒░", "▟▙"}) {
        EXPECT_EQ(rows_below_last(screen_rows("> hello\n" + frame + "\n"), "hello"), 0u) << frame;
    }
}

TEST(ScreenText, NeedleSplitOverTwoRowsIsFoundOnTheSecond) {
    const auto rows = screen_rows("> the quick bro\n  wn fox\nstatus\n");
    EXPECT_EQ(rows_below_last(rows, "brown fox"), 1u);
    EXPECT_EQ(rows_below_last(rows, "quick brown"), 1u);
    // The last occurrence counts.
    const auto twice = screen_rows("> fox\n\n> fox\nstatus\n");
    EXPECT_EQ(rows_below_last(twice, "fox"), 1u);
}

TEST(ScreenText, LastChangedRowIgnoresBlankRows) {
    const auto before = screen_rows("a\n> \nstatus\n");
    const auto after = screen_rows("a\n> [Pasted text #1]\n\nstatus\n\n");
    EXPECT_EQ(last_changed_row(before, after), "> [Pasted text #1]");  // status only moved
    EXPECT_EQ(last_changed_row(before, before), std::nullopt);
}

}  // namespace
}  // namespace vesk
