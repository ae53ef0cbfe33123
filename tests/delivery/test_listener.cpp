// The listener's loop on a real spool, delivering into a model pane (the
// multiplexer substituted): the batch, the lease settled after the outcome,
// the record, the lock and the defer under the wrapper. Runs on every system.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "delivery/listener.hpp"
#include "delivery/listener_files.hpp"
#include "live/wrapper.hpp"
#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"
#include "support/killed_children.hpp"
#include "support/model_pane.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::ModelClock;
using testing::ModelPane;
using testing::ModelQuirks;
using testing::ScopedEnv;
using testing::TempDir;

class ListenerTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv wrapper{"VESK_UNDER_WRAPPER", std::nullopt};
    ModelClock clock;
    std::ostringstream notes;

    ListenerOptions options() const {
        auto o = testing::model_listener_options("beta", dir.path());
        o.retry_pause = milliseconds(10);
        return o;
    }

    void send(std::string_view from, std::string_view body, bool deferred = false) {
        ASSERT_TRUE(
            spool_message_with("beta", from, body, {.deferred = deferred}, dir.path()).has_value());
    }

    std::int64_t pending(bool non_deferred) const {
        return (non_deferred ? pending_count_non_deferred("beta", dir.path())
                             : pending_count("beta", dir.path()))
            .value_or(-1);
    }
};

TEST_F(ListenerTest, PendingMessagesGoOutAsOneBatchAndStayTaken) {
    send("alpha", "first");
    send("", "no sender\nsecond line");
    send("gamma", "later", true);
    send("alpha", "third \x1b[201~\r/exit\r");
    ModelPane pane(clock, ModelQuirks{.paste_window = milliseconds(150)});
    pane.vanish_after(1);  // ends the listener once the batch is in
    const auto ended = run_listener(options(), pane, clock, notes);
    EXPECT_EQ(ended, (ListenerExit{1, "pane %model does not exist; its messages stay pending"}));
    ASSERT_EQ(pane.submitted().size(), 1u);
    EXPECT_EQ(pane.submitted().front(),
              "--- [INCOMING] message from alpha ---\nfirst\n"
              "--- [INCOMING] message from anonymous ---\nno sender\nsecond line\n"
              "--- [INCOMING] message from alpha ---\nthird ^[[201~^M/exit^M");
    EXPECT_EQ(pending(true), 0);
    EXPECT_EQ(pending(false), 1);  // the deferred one
    EXPECT_EQ(notes.str(), "");

    const auto record =
        from_json(platform::read_text_file(dir / "beta" / PERCH_RECORD_FILE).value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, PerchState::Listener);
    EXPECT_EQ(record->mode, "listener");
    EXPECT_EQ(record->session_id, "");
    EXPECT_EQ(record->pid, PidValue(platform::current_process_id()));
    EXPECT_EQ(platform::read_text_file(dir / "beta" / LISTENER_LOCK_FILE).value_or(""),
              std::to_string(platform::current_process_id()));
}

// An Enter that is never taken keeps the lease and the one paste: the pane
// is watched, never pasted into a second time; a stop puts the message back.
TEST_F(ListenerTest, TextThatIsNotSubmittedIsWatchedNotPastedAgain) {
    send("alpha", "stuck");
    ModelPane pane(clock, ModelQuirks{.ignores_enter = true});
    int looks = 0;
    const ListenerControl control{.stop_requested = [&] { return ++looks > 400; },
                                  .may_deliver = {}};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    EXPECT_EQ(pane.draft(), "--- [INCOMING] message from alpha ---\nstuck");
    EXPECT_GT(pane.enters_received(), 6);  // watched and tried again, not given up on
    EXPECT_TRUE(pane.submitted().empty());
    EXPECT_EQ(pending(true), 1);  // put back at the stop
    EXPECT_NE(notes.str().find("vesk: not submitted yet: pane %model did not take Enter (6 sent)"),
              std::string::npos)
        << notes.str();
}

// A listener that finds its batch's text already in the draft (left by one
// that ended before its Enter) submits that draft instead of a second copy.
TEST_F(ListenerTest, DraftHoldingTheBatchIsSubmittedNotPastedAgain) {
    send("alpha", "left behind");
    ModelPane pane(clock, ModelQuirks{.paste_window = milliseconds(150)});
    ASSERT_TRUE(pane.load_buffer("old", pane_text("alpha", "left behind")).has_value());
    ASSERT_TRUE(pane.paste_buffer("old", ModelPane::NAME).has_value());
    clock.sleep(milliseconds(500));
    const ListenerControl control{.stop_requested = [&pane] { return !pane.submitted().empty(); },
                                  .may_deliver = {}};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    ASSERT_EQ(pane.submitted().size(), 1u);
    EXPECT_EQ(pane.submitted().front(), "--- [INCOMING] message from alpha ---\nleft behind");
    EXPECT_EQ(pending(true), 0);
}

// A paste that a killed listener left in the draft, drawn as pasted or
// collapsed as "[Pasted text #N +M lines]": with the record of that paste it
// is submitted once as it stands, its messages marked delivered and the record
// removed, and a message sent since follows in a paste of its own; without a
// record it is a person's draft and is left alone.
TEST_F(ListenerTest, LeftOverIsSubmittedOnlyWithItsRecord) {
    for (const auto& [recorded, collapse] :
         {std::pair{true, std::size_t{40}}, std::pair{false, std::size_t{40}},
          std::pair{true, std::size_t{0}}, std::pair{false, std::size_t{0}}}) {
        SCOPED_TRACE(std::string(recorded ? "recorded" : "no record") +
                     (collapse > 0 ? ", collapsed" : ", as pasted"));
        TempDir perch_dir;
        auto o = options();
        o.base = perch_dir.path();
        for (const auto& [from, body] : {std::pair{"alpha", "left behind, first"},
                                         std::pair{"gamma", "left behind\nsecond, two lines"}}) {
            ASSERT_TRUE(spool_message_with("beta", from, body, {}, o.base).has_value());
        }
        const auto left = peek_all("beta", o.base);
        ASSERT_TRUE(left.has_value());
        ASSERT_EQ(left->size(), 2u);
        const std::string text = pane_text("alpha", "left behind, first") + "\n" +
                                 pane_text("gamma", "left behind\nsecond, two lines");
        if (recorded) {
            ASSERT_TRUE(platform::create_directories(o.base / "beta").has_value());
            const nlohmann::json record{
                {"pane", ModelPane::NAME}, {"ids", {(*left)[0].id, (*left)[1].id}}, {"text", text}};
            ASSERT_TRUE(
                platform::write_file_no_follow(o.base / "beta" / LISTENER_PASTE_FILE, record.dump())
                    .has_value());
        }
        ModelPane pane(clock, ModelQuirks{.collapse_longer_than = collapse});
        ASSERT_TRUE(pane.load_buffer("old", text).has_value());
        ASSERT_TRUE(pane.paste_buffer("old", ModelPane::NAME).has_value());
        clock.sleep(milliseconds(500));
        ASSERT_TRUE(spool_message_with("beta", "delta", "sent since", {}, o.base).has_value());
        int looks = 0;
        const ListenerControl control{
            .stop_requested = [&] { return pane.submitted().size() == 2 || ++looks > 200; },
            .may_deliver = {}};
        EXPECT_EQ(run_listener(o, pane, clock, notes, control), (ListenerExit{0, ""}));
        if (recorded) {
            EXPECT_EQ(pane.submitted(),
                      (std::vector<std::string>{
                          text, "--- [INCOMING] message from delta ---\nsent since"}));
            EXPECT_EQ(pending_count("beta", o.base).value_or(-1), 0);
            EXPECT_FALSE(platform::metadata(o.base / "beta" / LISTENER_PASTE_FILE).has_value());
        } else {
            EXPECT_TRUE(pane.submitted().empty());
            EXPECT_EQ(pane.draft(), text);  // not added to
            EXPECT_EQ(pending_count("beta", o.base).value_or(-1), 3);
        }
    }
}

// A person's draft is never submitted or added to: the messages wait, one
// note says why, and go in once the draft is empty. A draft whose end matches
// our text's end but that does not start with our text is still a person's.
TEST_F(ListenerTest, PersonsDraftIsLeftAloneUntilItIsCleared) {
    for (const std::string draft :
         {"my half-typed draft ", "a note of my own, then\nafter the draft"}) {
        SCOPED_TRACE(draft);
        TempDir perch_dir;
        auto o = options();
        o.base = perch_dir.path();
        std::ostringstream said;
        ASSERT_TRUE(spool_message_with("beta", "alpha", "after the draft", {}, o.base).has_value());
        ModelPane pane(clock, ModelQuirks{});
        ASSERT_TRUE(pane.load_buffer("person", draft).has_value());
        ASSERT_TRUE(pane.paste_buffer("person", ModelPane::NAME).has_value());
        clock.sleep(milliseconds(50));  // the pane has read it
        int looks = 0;
        const ListenerControl control{
            .stop_requested =
                [&] {
                    if (++looks == 30) {
                        EXPECT_EQ(pending_count_non_deferred("beta", o.base).value_or(-1), 1);
                        EXPECT_EQ(pane.draft(), draft);
                        EXPECT_TRUE(pane.submitted().empty());
                        pane.clear_draft();
                    }
                    return !pane.submitted().empty() || looks > 400;
                },
            .may_deliver = {}};
        EXPECT_EQ(run_listener(o, pane, clock, said, control), (ListenerExit{0, ""}));
        ASSERT_EQ(pane.submitted().size(), 1u);
        EXPECT_EQ(pane.submitted().front(),
                  "--- [INCOMING] message from alpha ---\nafter the draft");
        const auto text = said.str();
        const std::string waiting = "its input box holds a draft that is not ours";
        ASSERT_NE(text.find(waiting), std::string::npos) << text;
        EXPECT_EQ(text.find(waiting), text.rfind(waiting)) << text;  // said once
    }
}

// A paste record that cannot be written (a directory stands where its new
// copy is written) means nothing is pasted: the batch is put back, and goes
// in once the record can be written.
TEST_F(ListenerTest, UnwritablePasteRecordPastesNothing) {
    send("alpha", "recorded first");
    const auto blocker = temporary_path(dir / "beta" / LISTENER_PASTE_FILE);
    ASSERT_TRUE(platform::create_directories(blocker).has_value());
    ModelPane pane(clock, ModelQuirks{});
    int looks = 0;
    const ListenerControl control{.stop_requested =
                                      [&] {
                                          if (++looks == 30) {
                                              pane.catch_up();
                                              EXPECT_TRUE(pane.submitted().empty());
                                              EXPECT_EQ(pane.draft(), "");
                                              EXPECT_EQ(pane.buffers(), 0u);
                                              EXPECT_EQ(pending(true), 1);
                                              std::filesystem::remove(blocker);
                                          }
                                          return !pane.submitted().empty() || looks > 400;
                                      },
                                  .may_deliver = {}};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    EXPECT_EQ(pane.submitted(),
              std::vector<std::string>{"--- [INCOMING] message from alpha ---\nrecorded first"});
    EXPECT_EQ(pending(true), 0);
    EXPECT_NE(notes.str().find("vesk: not delivered: cannot write "), std::string::npos)
        << notes.str();
    EXPECT_NE(notes.str().find("1 message put back to pending"), std::string::npos) << notes.str();
}

// Nothing is typed while the pane runs a shell, is in a mode or (with a
// program named) runs another program; delivery resumes when the agent is back.
TEST_F(ListenerTest, NothingIsTypedUntilTheAgentRunsAgain) {
    struct Case {
        std::string program;
        bool in_mode;
        std::string named;
        std::string reason;
    };
    const Case cases[] = {
        {"bash", false, "", "it runs bash, a shell"},
        {"-zsh", false, "", "it runs -zsh, a shell"},
        {"/usr/bin/fish", false, "", "it runs /usr/bin/fish, a shell"},
        {"agent", true, "", "it is in a mode of the multiplexer (copy mode)"},
        {"vim", false, "agent", "it runs vim, not agent"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        notes.str("");
        ASSERT_TRUE(spool_message_with("beta", "alpha", "touch PWNED", {}, fresh.path()));
        ModelPane pane(clock, ModelQuirks{});
        pane.set_program(c.program);
        pane.set_in_mode(c.in_mode);
        auto o = options();
        o.base = fresh.path();
        o.program = c.named;
        int looks = 0;
        const ListenerControl control{.stop_requested =
                                          [&] {
                                              if (++looks == 30) {
                                                  EXPECT_TRUE(pane.draft().empty()) << c.program;
                                                  pane.set_program("agent");
                                                  pane.set_in_mode(false);
                                              }
                                              return !pane.submitted().empty() || looks > 400;
                                          },
                                      .may_deliver = {}};
        EXPECT_EQ(run_listener(o, pane, clock, notes, control), (ListenerExit{0, ""})) << c.program;
        ASSERT_EQ(pane.submitted().size(), 1u) << c.program;
        EXPECT_EQ(pane.submitted().front(), "--- [INCOMING] message from alpha ---\ntouch PWNED");
        const auto text = notes.str();
        const auto line =
            "vesk: not typing into pane %model for now: " + c.reason + "; messages stay pending\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.find(line), text.rfind(line)) << text;  // once, not at every look
    }
}

// A listener that died holding messages: its lease is recovered while this
// listener idles, not only when one starts.
TEST_F(ListenerTest, DeadHoldersLeaseIsRecoveredWhileIdle) {
    if (const auto why = testing::killing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ModelPane pane(clock, ModelQuirks{});
    int looks = 0;
    const ListenerControl control{
        .stop_requested =
            [&] {
                if (++looks == 10) {
                    send("alpha", "held by the dead");
                    testing::ReportPipe pipe;
                    const auto child = testing::spawn_reporter(pipe, [&](int) {
                        auto lease = hand_out(
                            "beta", HandOutOptions{.scope = DrainScope::NonDeferred}, dir.path());
                        // Ends holding the lease: no destructor puts it back.
                        testing::exit_child(lease && lease->messages().size() == 1 ? 0 : 3);
                    });
                    EXPECT_EQ(testing::reap_child(child), 0);
                    EXPECT_EQ(pending(true), 0);  // taken by the dead holder
                }
                return !pane.submitted().empty() || looks > 100;
            },
        .may_deliver = {}};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    ASSERT_EQ(pane.submitted().size(), 1u);
    EXPECT_EQ(pane.submitted().front(), "--- [INCOMING] message from alpha ---\nheld by the dead");
}

// The pause after a failed submit grows with each failure and starts short
// again after a good delivery: one failure after a long run of them waits the
// shortest pause, not the longest.
TEST_F(ListenerTest, RetryPauseStartsShortAgainAfterAGoodDelivery) {
    send("alpha", "first");
    ModelPane pane(clock, ModelQuirks{});
    pane.ignore_enters(6 * 14);  // fourteen rounds of Enters: the pause reaches its longest
    std::chrono::steady_clock::time_point second_sent{};
    const ListenerControl control{
        .stop_requested =
            [&] {
                if (pane.submitted().size() == 1 && second_sent == decltype(second_sent){}) {
                    send("alpha", "second");
                    pane.ignore_enters(6);  // one round fails
                    second_sent = clock.now();
                }
                return pane.submitted().size() == 2;
            },
        .may_deliver = {}};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    ASSERT_EQ(pane.submitted().size(), 2u);
    // One round of six Enters takes about 19 s; the longest pause would add 60 s.
    EXPECT_LT(clock.now() - second_sent, std::chrono::seconds(40));
}

TEST_F(ListenerTest, SecondListenerIsRefused) {
    ASSERT_TRUE(platform::create_directories(dir / "beta").has_value());
    auto held = platform::ProcessLock::try_acquire(dir / "beta" / LISTENER_LOCK_FILE);
    ASSERT_TRUE(held.has_value() && held->has_value());
    ASSERT_TRUE((*held)->write("4242").has_value());
    ModelPane pane(clock, {});
    const auto ended = run_listener(options(), pane, clock, notes);
    EXPECT_EQ(ended, (ListenerExit{1, "perch beta is already served by process 4242"}));
    EXPECT_FALSE(platform::metadata(dir / "beta" / PERCH_RECORD_FILE).has_value());
}

TEST_F(ListenerTest, LiveUnderTheWrapperDefersTouchingNothing) {
    send("alpha", "for the wrapper");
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
    EXPECT_EQ(testing::read_bytes(dir / "beta" / PERCH_RECORD_FILE), record);
    EXPECT_FALSE(platform::metadata(dir / "beta" / COMPANION_READY).has_value());
}

// Every control character but LF and TAB is shown, wherever it stands: no
// byte of a body acts as a key or ends a bracketed paste.
TEST(PaneText, ControlCharactersAreShownAsText) {
    const std::string frame = "--- [INCOMING] message from a ---\n";
    const std::pair<std::string, std::string> cases[] = {
        {"x", "x"},
        {"1\r\n2\r3", "1\n2^M3"},
        {"\x1b\x1b[201~rest", "^[^[[201~rest"},
        {"a\x1b[200~b\x1b[201~c\x1b[31m", "a^[[200~b^[[201~c^[[31m"},
        {"kill\x03\x03then\x04", "kill^C^Cthen^D"},
        {"del\x7f\x08x", "del^?^Hx"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 ^[[31m"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"\xe2\x94\x82 box \xf0\x9f\x99\x82", "\xe2\x94\x82 box \xf0\x9f\x99\x82"},
        {std::string("nul\0x", 5), "nul^@x"},
    };
    for (const auto& [body, shown] : cases) EXPECT_EQ(pane_text("a", body), frame + shown) << body;
    EXPECT_EQ(pane_text("", "x"), "--- [INCOMING] message from anonymous ---\nx");
    EXPECT_EQ(pane_text("a\x1b", "x"), "--- [INCOMING] message from a^[ ---\nx");
}

// A caller's control: nothing is typed while it forbids delivery, the
// messages stay pending, and its stop request ends the listener with 0.
TEST_F(ListenerTest, HeldByItsControlItTypesNothingAndStopsWhenAsked) {
    send("alpha", "held");
    ModelPane pane(clock, ModelQuirks{});
    int looks = 0;
    ListenerControl control{.stop_requested = [&looks] { return ++looks > 5; },
                            .may_deliver = [] { return false; }};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    EXPECT_TRUE(pane.submitted().empty());
    EXPECT_EQ(pending(true), 1);

    // Allowed again, the same message goes in once.
    looks = 0;
    control.may_deliver = [] { return true; };
    control.stop_requested = [&pane] { return !pane.submitted().empty(); };
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    ASSERT_EQ(pane.submitted().size(), 1u);
    EXPECT_EQ(pane.submitted().front(), "--- [INCOMING] message from alpha ---\nheld");
    EXPECT_EQ(pending(true), 0);
}

// A paste sent while the agent is busy for longer than a paste is waited for:
// a finish lets the listener end only once the paste was submitted, a stop
// puts it back. Either way a caller that keeps the locks still holds them
// when the listener has ended.
TEST_F(ListenerTest, AFinishEndsOnlyOnceThePasteInFlightWasSubmittedAndKeepsTheLocks) {
    for (const bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finish" : "stop");
        TempDir perches;
        auto o = options();
        o.base = perches.path();
        ASSERT_TRUE(spool_message("beta", "alpha", "first", perches.path()).has_value());
        ModelPane pane(clock, ModelQuirks{.busy = milliseconds(30000)});
        bool sent = false;
        ListenerLocks kept;
        const auto in_flight = [&] {
            return notes.str().find("not submitted yet") != std::string::npos;
        };
        ListenerControl control{
            .stop_requested = [&] { return !finish && in_flight(); },
            // The second message comes while the agent is busy with the first.
            .may_deliver =
                [&] {
                    if (!sent && pane.submitted().size() == 1) {
                        sent = spool_message("beta", "alpha", "second", perches.path()).has_value();
                    }
                    return true;
                },
            .finish_requested = [&] { return finish && in_flight(); },
            .kept_locks = &kept};
        notes.str("");
        EXPECT_EQ(run_listener(o, pane, clock, notes, control), (ListenerExit{0, ""}));
        ASSERT_TRUE(sent);
        if (finish) {
            ASSERT_EQ(pane.submitted().size(), 2u) << notes.str();
            EXPECT_EQ(pane.submitted()[1], "--- [INCOMING] message from alpha ---\nsecond");
            EXPECT_EQ(pending_count("beta", perches.path()).value_or(-1), 0);
            EXPECT_FALSE(std::filesystem::exists(perches / "beta" / LISTENER_PASTE_FILE));
        } else {
            EXPECT_EQ(pane.submitted().size(), 1u);
            EXPECT_EQ(pending_count("beta", perches.path()).value_or(-1), 1);
        }
        ASSERT_TRUE(kept.perch && kept.pane);
        EXPECT_TRUE(kept.perch->is_lock_of(perches / "beta" / LISTENER_LOCK_FILE));
        const auto again =
            platform::ProcessLock::try_acquire(perches / "beta" / LISTENER_LOCK_FILE);
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->has_value()) << "the perch lock was let go";
    }
}

// A kept lock is used only when it is the lock of the file the listener needs
// (the pane may have changed across a handoff): any other is let go.
TEST_F(ListenerTest, AKeptLockOfAnotherFileIsLetGoAndTheRightOneTaken) {
    const auto elsewhere = dir / "elsewhere.lock";
    auto other = platform::ProcessLock::try_acquire(elsewhere);
    ASSERT_TRUE(other && *other);
    ListenerLocks kept;
    kept.perch = std::move(**other);
    ModelPane pane(clock, ModelQuirks{});
    int looks = 0;
    const ListenerControl control{
        .stop_requested = [&] { return ++looks > 1; }, .may_deliver = {}, .kept_locks = &kept};
    EXPECT_EQ(run_listener(options(), pane, clock, notes, control), (ListenerExit{0, ""}));
    ASSERT_TRUE(kept.perch.has_value());
    EXPECT_TRUE(kept.perch->is_lock_of(dir / "beta" / LISTENER_LOCK_FILE));
    EXPECT_TRUE(kept.pane.has_value());
    const auto freed = platform::ProcessLock::try_acquire(elsewhere);
    ASSERT_TRUE(freed.has_value());
    EXPECT_TRUE(freed->has_value()) << "the other file's lock is still held";
}

}  // namespace
}  // namespace vesk
