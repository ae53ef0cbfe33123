// The listener's thread inside the live wrapper: it serves until stopped,
// starts again after a stop, stops when its owner goes, types nothing while
// the agent is down, and reports a listener that cannot serve.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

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

    ListenerOptions options() const {
        ListenerOptions o(PerchId::parse("beta").value());
        o.base = dir.path();
        o.pane = std::string(ModelPane::NAME);
        o.wait_slice = milliseconds(50);
        o.pane_check = milliseconds(0);
        return o;
    }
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

TEST_F(MailThreadTest, TypesNothingWhileTheAgentIsDown) {
    ASSERT_TRUE(spool_message_with("beta", "alpha", "hello", {}, dir.path()).has_value());
    MailThread mail(options(), pane, log, agent_pid);
    mail.start();
    EXPECT_FALSE(mail.ended_within(milliseconds(500)).has_value());
    mail.stop();
    EXPECT_EQ(pending_count("beta", dir.path()).value_or(-1), 1);
    EXPECT_EQ(pane.buffers(), 0u);
    EXPECT_TRUE(pane.submitted().empty());
}

TEST_F(MailThreadTest, ReportsAListenerThatCannotServeAndLogsItsNotes) {
    pane.vanish_after(0);
    MailThread mail(options(), pane, log, agent_pid);
    mail.start();
    const auto ended = mail.ended_within(milliseconds(5000));
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(ended->status, 0);
    EXPECT_FALSE(ended->message.empty());
    const auto text = platform::read_text_file(dir / "live.log");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("delivery: "), std::string::npos) << *text;
}

}  // namespace
}  // namespace vesk
