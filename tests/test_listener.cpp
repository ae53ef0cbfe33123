// The listener's loop on a real spool, delivering into a model pane (the
// multiplexer substituted): the batch, the lease settled after the outcome,
// the record, the lock and the defer under the wrapper. Runs on every system.
#include <gtest/gtest.h>

#include <sstream>

#include "delivery/listener.hpp"
#include "live/wrapper.hpp"
#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"
#include "support/model_pane.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::ModelClock;
using testing::ModelPane;
using testing::ModelQuirks;
using testing::ScopedEnv;
using testing::TempDir;

// The tests call run_listener directly and wait for it, so it returns only once something ends the
// listener: a vanished pane, a lock held elsewhere, the deferral to the wrapper or a stop request.
// A new test has to arrange one of these or it will not finish.
class ListenerTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Unset at the start, because a set variable makes a listener in Live mode defer at once.
    ScopedEnv wrapper{"VESK_UNDER_WRAPPER", std::nullopt};
    ModelClock clock;
    std::ostringstream notes;

    ListenerOptions options() const {
        ListenerOptions o;
        o.perch = "beta";
        o.base = dir.path();
        o.pane = std::string(ModelPane::NAME);
        o.wait_slice = milliseconds(50);
        o.pane_check = milliseconds(0);
        o.retry_pause = milliseconds(10);
        return o;
    }

    void send(std::string_view from, std::string_view body, bool deferred = false) {
        ASSERT_TRUE(
            spool_message_with("beta", from, body, {.deferred = deferred}, dir.path()).has_value());
    }

    std::int64_t pending(bool non_deferred) const {
        // A failed count becomes -1, which no real count can equal.
        return (non_deferred ? pending_count_non_deferred("beta", dir.path())
                             : pending_count("beta", dir.path()))
            .value_or(-1);
    }
};

// The three ordinary messages are joined by newlines into one submission, while the deferred one
// stays in the spool. In the last body the escape byte before "[201~" is dropped and both carriage
// returns become newlines, so the text can neither end the paste early nor press Enter.
TEST_F(ListenerTest, PendingMessagesGoOutAsOneBatchAndStayTaken) {
    send("alpha", "first");
    send("", "no sender\nsecond line");
    send("gamma", "later", true);
    send("alpha", "third \x1b[201~\r/exit\r");
    ModelPane pane(clock, ModelQuirks{.paste_window = milliseconds(150)});
    pane.vanish_after(1);  // ends the listener once the batch is in
    const auto ended = run_listener(options(), pane, clock, notes);
    EXPECT_EQ(ended, (ListenerExit{1, "pane %model does not exist"}));
    ASSERT_EQ(pane.submitted().size(), 1u);
    EXPECT_EQ(pane.submitted().front(),
              "--- [INCOMING] message from alpha ---\nfirst\n"
              "--- [INCOMING] message from  ---\nno sender\nsecond line\n"
              "--- [INCOMING] message from alpha ---\nthird [201~\n/exit\n");
    EXPECT_EQ(pending(true), 0);
    EXPECT_EQ(pending(false), 1);  // the deferred one
    EXPECT_EQ(notes.str(), "");

    const auto record =
        from_json(platform::read_text_file(dir / "beta" / PERCH_RECORD_FILE).value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, PerchState::Listener);
    EXPECT_EQ(record->mode, "listener");
    EXPECT_EQ(record->session_id, "");
    // The listener runs in this process, so the record and the lock file both carry the test's own
    // process id.
    EXPECT_EQ(record->pid, PidValue(platform::current_process_id()));
    EXPECT_EQ(platform::read_text_file(dir / "beta" / LISTENER_LOCK_FILE).value_or(""),
              std::to_string(platform::current_process_id()));
}

TEST_F(ListenerTest, TextThatIsNotSubmittedIsPutBack) {
    send("alpha", "stuck");
    // Enter is never taken, so the first try pastes, gives up after 6 Enters and puts the message
    // back. The second try meets a vanished pane at its paste and ends the listener. The notes
    // keep the first outcome, the exit message tells the second.
    ModelPane pane(clock, ModelQuirks{.ignores_enter = true});
    pane.vanish_at_paste(2);  // the second try finds the pane gone
    const auto ended = run_listener(options(), pane, clock, notes);
    EXPECT_EQ(ended, (ListenerExit{1, "pane %model is gone; 1 message(s) put back"}));
    EXPECT_NE(notes.str().find("vesk: not delivered: pane %model did not take Enter (6 sent); 1 "
                               "message(s) put back"),
              std::string::npos)
        << notes.str();
    EXPECT_TRUE(pane.submitted().empty());
    EXPECT_EQ(pending(true), 1);
}

TEST_F(ListenerTest, SecondListenerIsRefused) {
    ASSERT_TRUE(platform::create_directories(dir / "beta").has_value());
    // The lock is held through a handle of the test's own with an invented process id written into
    // it. The refusal names that number, so it must come from the lock file's content.
    auto held = platform::ProcessLock::try_acquire(dir / "beta" / LISTENER_LOCK_FILE);
    ASSERT_TRUE(held.has_value() && held->has_value());
    ASSERT_TRUE((*held)->write("4242").has_value());
    ModelPane pane(clock, {});
    const auto ended = run_listener(options(), pane, clock, notes);
    EXPECT_EQ(ended, (ListenerExit{1, "perch beta is already served by process 4242"}));
    // No record appears, so the lock has to be won before the perch record is written.
    EXPECT_FALSE(platform::metadata(dir / "beta" / PERCH_RECORD_FILE).has_value());
}

TEST_F(ListenerTest, LiveUnderTheWrapperDefersTouchingNothing) {
    send("alpha", "for the wrapper");
    // This setting lies over the fixture's unset one until the test ends. With Live mode it yields
    // the defer status, and the missing lock file shows that the decision comes before the lock.
    ScopedEnv under("VESK_UNDER_WRAPPER", "1");
    ModelPane pane(clock, {});
    auto live = options();
    live.mode = ListenerMode::Live;
    EXPECT_EQ(run_listener(live, pane, clock, notes), (ListenerExit{POLL_EXIT_DEFER, ""}));
    EXPECT_FALSE(platform::metadata(dir / "beta" / LISTENER_LOCK_FILE).has_value());
    EXPECT_TRUE(pane.submitted().empty());
    EXPECT_EQ(pending(true), 1);
}

TEST_F(ListenerTest, ExistingRecordIsKeptAndPsycheMarkerRemovedAtTheEnd) {
    ASSERT_TRUE(platform::create_directories(dir / "beta").has_value());
    const std::string record =
        R"({"vesk_id":"beta","started":"x","mode":"m","pid":"7","session_id":"s","state":"live"})";
    testing::write_bytes(dir / "beta" / PERCH_RECORD_FILE, record);
    ModelPane pane(clock, {});
    pane.vanish_after(0);
    auto psyche = options();
    psyche.mode = ListenerMode::Psyche;
    // The pane is gone at the first idle look: the marker was there and is gone again.
    EXPECT_EQ(run_listener(psyche, pane, clock, notes).status, 1);
    // The comparison is on bytes, so even a rewrite with equal values in another layout would fail
    // here.
    EXPECT_EQ(testing::read_bytes(dir / "beta" / PERCH_RECORD_FILE), record);
    EXPECT_FALSE(platform::metadata(dir / "beta" / COMPANION_READY).has_value());
}

TEST(PaneText, FramedTextWithPasteMarkersAndCarriageReturnsDisarmed) {
    EXPECT_EQ(pane_text("a", "x"), "--- [INCOMING] message from a ---\nx");
    // "\r\n" and a lone "\r" each become one newline. The escape byte is dropped only in front of
    // the paste markers "[200~" and "[201~"; the colour code "\x1b[31m" keeps its own.
    EXPECT_EQ(pane_text("a", "1\r\n2\r3\x1b[200~4\x1b[201~5\x1b[31m"),
              "--- [INCOMING] message from a ---\n1\n2\n3[200~4[201~5\x1b[31m");
}

// A caller's control: nothing is typed while it forbids delivery, the
// messages stay pending, and its stop request ends the listener with 0.
TEST_F(ListenerTest, HeldByItsControlItTypesNothingAndStopsWhenAsked) {
    send("alpha", "held");
    ModelPane pane(clock, ModelQuirks{});
    int looks = 0;
    // The sixth look asks for the stop, so the listener has passed five looks with delivery
    // forbidden before it ends.
    ListenerControl control{.stop_requested = [&looks] { return ++looks > 5; },
                            .may_deliver = [] { return false; }};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    EXPECT_TRUE(pane.submitted().empty());
    EXPECT_EQ(pending(true), 1);

    // Allowed again, the same message goes in once.
    looks = 0;
    control.may_deliver = [] { return true; };
    // Now the stop waits for the first submission, so the listener cannot end before it has
    // delivered.
    control.stop_requested = [&pane] { return !pane.submitted().empty(); };
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    ASSERT_EQ(pane.submitted().size(), 1u);
    EXPECT_EQ(pane.submitted().front(), "--- [INCOMING] message from alpha ---\nheld");
    EXPECT_EQ(pending(true), 0);
}

}  // namespace
}  // namespace vesk
