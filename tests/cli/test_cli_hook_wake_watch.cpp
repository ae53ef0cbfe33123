// The wake hook's watcher, `vesk hook wake-watch`, started as the waiter
// starts it (a detached child whose standard input is the waiter's pipe), on
// every system: it settles the lease it holds only once the pipe has ended,
// releasing it when the written byte came and putting the messages back when
// it did not.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/wake.hpp"
#include "perch/home.hpp"
#include "platform/detached_child.hpp"
#include "platform/platform.hpp"
#include "spool/frame.hpp"
#include "spool/lease.hpp"
#include "spool/summary.hpp"
#include "support/cli_runner.hpp"
#include "support/spool_fixture.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(WakeReport, TheTokenLineAndTheByteAreReadStrictly) {
    struct Case {
        std::string received;
        WakeReport report;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"123", {}},  // the line was cut short
        {"\n!", {}},
        {"12x\n!", {}},
        {"99999999999999999999\n!", {}},  // past the token's range
        {"123\n", {123, false}},
        {"123\n!", {123, true}},
        {"123\n?", {123, false}},
        {"123\n!!", {123, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_wake_report(c.received), c.report) << c.received;
    }
}

class WakeWatch : public testing::CliTest {
  protected:
    void SetUp() override {
        ok({"register", "alpha", "--state", "live"});
        ASSERT_EQ(vesk({"send", "alpha", "--from", "bob"}, "one").status, 0);
        ASSERT_EQ(vesk({"send", "alpha", "--from", "bob"}, "two").status, 0);
    }

    // Starts the watcher and hands the pending messages out under a lease it
    // holds, as the waiter does.
    std::pair<platform::DetachedChild, std::int64_t> watched_hand_out() {
        auto watcher = platform::DetachedChild::start(
            {testing::vesk_cli(), "hook", "wake-watch", "--perch", "alpha"});
        EXPECT_TRUE(watcher) << watcher.error().message();
        const auto status = platform::process_status(watcher->pid());
        HandOutOptions options;
        options.holder = LeaseHolder{watcher->pid(), status.started};
        auto lease = hand_out("alpha", options, veskery_dir());
        EXPECT_TRUE(lease && lease->messages().size() == 2);
        lease->leave();
        return {std::move(*watcher), lease->token()};
    }

    static void until_ended(std::uint32_t pid) {
        for (int i = 0; i < 500 && platform::process_status(pid).running; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(platform::process_status(pid).running) << "the watcher did not end";
    }
};

TEST_F(WakeWatch, TheByteAfterTheTokenMarksTheMessagesDelivered) {
    auto [watcher, token] = watched_hand_out();
    const auto pid = watcher.pid();
    ASSERT_TRUE(watcher.send(std::to_string(token) + "\n"));
    // Until the pipe ends nothing is settled, and a recovery leaves the lease.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recover_leases("alpha", veskery_dir()), 0u);
    EXPECT_EQ(ok({"count", "alpha"}), "0\n");
    ASSERT_TRUE(watcher.send(std::string(1, WAKE_WRITTEN_BYTE)));
    { const auto closing = std::move(watcher); }
    until_ended(pid);
    EXPECT_EQ(ok({"count", "alpha"}), "0\n");
    EXPECT_EQ(recover_leases("alpha", veskery_dir()), 0u) << "the lease was left behind";
}

TEST_F(WakeWatch, WithoutTheByteTheMessagesArePendingAgain) {
    auto [watcher, token] = watched_hand_out();
    const auto pid = watcher.pid();
    ASSERT_TRUE(watcher.send(std::to_string(token) + "\n"));
    { const auto closing = std::move(watcher); }
    until_ended(pid);
    EXPECT_EQ(ok({"count", "alpha"}), "2\n");
    EXPECT_EQ(ok({"drain", "alpha"}), "__REPLY_TO__:bob\none\n__REPLY_TO__:bob\ntwo\n");
}

TEST_F(WakeWatch, WithoutTheTokenTheLeaseIsRecoveredOnceTheWatcherHasEnded) {
    auto [watcher, token] = watched_hand_out();
    const auto pid = watcher.pid();
    { const auto closing = std::move(watcher); }
    until_ended(pid);
    EXPECT_EQ(ok({"count", "alpha"}), "0\n");
    EXPECT_EQ(recover_leases("alpha", veskery_dir()), 2u);
    EXPECT_EQ(ok({"count", "alpha"}), "2\n");
}

// The whole waiter on every system: pending mail is written, the waiter ends
// with 2, and its watcher then removes the lease, the messages delivered.
TEST_F(WakeWatch, TheWaiterWritesPendingMailAndItsWatcherMarksItDelivered) {
    testing::ScopedEnv perch{"VESK_PERCH", "alpha"};
    const auto run = platform::run_program({testing::vesk_cli(), "hook", "wake"},
                                           R"({"session_id":"s","hook_event_name":"Stop"})", 30s);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exit_status, 2) << run->errors;
    EXPECT_EQ(run->errors, frame_message("bob", "one") + "\n" + frame_message("bob", "two") + "\n");
    const auto db = testing::connect_spool("alpha", veskery_dir());
    std::vector<std::int64_t> leases{1};
    for (int i = 0; i < 500 && leases != std::vector<std::int64_t>{0}; ++i) {
        std::this_thread::sleep_for(10ms);
        leases = testing::column_ints(db, "SELECT count(*) FROM leases");
    }
    EXPECT_EQ(leases, std::vector<std::int64_t>{0}) << "the watcher did not settle the lease";
    EXPECT_EQ(ok({"count", "alpha"}), "0\n");
    EXPECT_EQ(recover_leases("alpha", veskery_dir()), 0u);
}

}  // namespace
}  // namespace vesk
