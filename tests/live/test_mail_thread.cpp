// The listener's thread inside the live wrapper: it serves until stopped,
// starts again after a stop, stops when its owner goes, types nothing while
// the agent is down, reports a listener that cannot serve, and logs its notes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "live/live_log.hpp"
#include "live/mail_thread.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"
#include "support/model_pane.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::ModelClock;
using testing::ModelPane;
using testing::ScopedEnv;
using testing::TempDir;

class MailThreadTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv wrapper{"VESK_UNDER_WRAPPER", std::nullopt};
    ModelClock clock;
    ModelPane pane{clock, {}};
    LiveLog log{dir / "live.log", false};
    std::atomic<std::uint32_t> agent_pid{0};

    ListenerOptions options() const { return testing::model_listener_options("beta", dir.path()); }
};

TEST_F(MailThreadTest, ServesUntilStoppedStartsAgainAndStopsWithItsOwner) {
    {
        MailThread mail(options(), pane, log, agent_pid);
        EXPECT_FALSE(mail.ended().has_value());  // not started
        mail.start();
        EXPECT_FALSE(mail.ended_within(milliseconds(300)).has_value());  // serving
        mail.stop();
        ASSERT_TRUE(mail.ended().has_value());
        EXPECT_EQ(mail.ended()->status, 0) << mail.ended()->message;
        mail.stop();  // a second stop does nothing

        // A handoff that could not start the successor serves on.
        mail.start();
        EXPECT_FALSE(mail.ended_within(milliseconds(200)).has_value());
    }  // the owner goes while the listener serves: it is stopped, or this hangs
    EXPECT_EQ(pane.buffers(), 0u);
}

TEST_F(MailThreadTest, AStopEndsALongWaitForMailAtOnce) {
    auto o = options();
    o.wait_slice = std::chrono::minutes(10);
    agent_pid.store(platform::current_process_id());
    MailThread mail(o, pane, log, agent_pid);
    mail.start();
    EXPECT_FALSE(mail.ended_within(milliseconds(300)).has_value());  // waiting for mail
    const auto before = std::chrono::steady_clock::now();
    mail.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    ASSERT_TRUE(mail.ended().has_value());
    EXPECT_EQ(mail.ended()->status, 0);
}

TEST_F(MailThreadTest, TypesOnlyWhileTheAgentRuns) {
    // The pane goes at the first paste: a listener that pastes ends.
    const struct {
        const char* name;
        std::uint32_t agent;
        bool pastes;
    } cases[] = {
        {"agent down", 0, false},
        {"agent running", platform::current_process_id(), true},
    };
    for (const auto& c : cases) {
        TempDir home;
        ModelPane model(clock, {});
        model.vanish_at_paste(1);
        auto o = options();
        o.base = home.path();
        ASSERT_TRUE(spool_message_with("beta", "alpha", "hello", {}, home.path()).has_value());
        agent_pid.store(c.agent);
        MailThread mail(o, model, log, agent_pid);
        mail.start();
        EXPECT_EQ(mail.ended_within(milliseconds(3000)).has_value(), c.pastes) << c.name;
        mail.stop();
        EXPECT_EQ(pending_count("beta", home.path()).value_or(-1), 1) << c.name;
    }
}

TEST_F(MailThreadTest, ReportsAListenerThatCannotServe) {
    pane.vanish_after(0);
    MailThread mail(options(), pane, log, agent_pid);
    mail.start();
    const auto ended = mail.ended_within(milliseconds(5000));
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(ended->status, 0);
    EXPECT_FALSE(ended->message.empty());
}

TEST_F(MailThreadTest, TheListenersNotesGoIntoTheLogLineByLine) {
    LogLines lines(log);
    std::ostream notes(&lines);
    notes << "first note\nsecond" << std::flush;
    const auto before = platform::read_text_file(dir / "live.log");
    ASSERT_TRUE(before.has_value());
    EXPECT_NE(before->find("delivery: first note\n"), std::string::npos) << *before;
    EXPECT_EQ(before->find("second"), std::string::npos) << *before;  // not a line yet
    notes << " half\n" << std::flush;
    const auto after = platform::read_text_file(dir / "live.log");
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->find("delivery: second half\n"), std::string::npos) << *after;
    EXPECT_FALSE(log.first_failure());
}

}  // namespace
}  // namespace vesk
