// Waiting for a pending message: at once when one is there, woken by a send
// from another process, never consuming, never creating a spool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "perch/home.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/sqlite.hpp"
#include "spool/wait.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/statement_log.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Far beyond any wake or re-check; reaching it means the wait hung.
constexpr auto HANG = std::chrono::milliseconds(30s);
// Long enough for a wrong wake to show, short enough to keep the suite fast.
constexpr auto QUIET = std::chrono::milliseconds(400ms);
// A wait woken by the marker returns well within this; one that missed the
// marker returns at its next re-check, no sooner than WAIT_RECHECK_INTERVAL.
constexpr auto WAKE = WAIT_RECHECK_INTERVAL / 2;

// Runs `send` after `delay` in a forked process where there is fork, in a
// thread otherwise; the destructor waits for it and checks that it succeeded.
class SendLater {
  public:
    SendLater(std::chrono::milliseconds delay, std::function<bool()> send) {
        if (testing::fork_available()) {
            child_ = testing::fork_child([=] {
                std::this_thread::sleep_for(delay);
                return send() ? 0 : 1;
            });
            EXPECT_GT(child_, 0) << "cannot fork the sender";
        } else {
            thread_.emplace([=, this] {
                std::this_thread::sleep_for(delay);
                thread_ok_ = send();
            });
        }
    }
    SendLater(const SendLater&) = delete;
    SendLater& operator=(const SendLater&) = delete;
    ~SendLater() {
        if (thread_) {
            thread_->join();
            EXPECT_TRUE(thread_ok_) << "the sender failed";
        } else if (child_ > 0) {
            EXPECT_EQ(testing::wait_child(child_, true), std::optional<int>(0))
                << "the sender failed";
        }
    }

  private:
    long child_ = -1;
    std::optional<std::thread> thread_;
    bool thread_ok_ = false;
};

class WaitTest : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv ruq_home{"RUQ_HOME", home.path().string()};
    fs::path base = veskery_dir();

    static std::function<bool()> send(const fs::path& base, std::string perch,
                                      bool deferred = false) {
        return [=] {
            const auto sent = deferred ? spool_message_deferred(perch, "alice", "later", base)
                                       : spool_message(perch, "alice", "hello", base);
            return sent.has_value();
        };
    }

    WaitOutcome wait(std::string_view perch, std::chrono::milliseconds timeout,
                     bool non_deferred = false) {
        const auto outcome = wait_for_pending(perch, base, timeout, non_deferred);
        EXPECT_TRUE(outcome.has_value()) << outcome.error();
        return outcome.value_or(WaitOutcome::TimedOut);
    }

    // As wait, and fails the test unless the wait returned within WAKE: woken
    // by the marker, not found by a re-check.
    WaitOutcome wait_woken(std::string_view perch, bool non_deferred = false) {
        const auto start = std::chrono::steady_clock::now();
        const WaitOutcome outcome = wait(perch, HANG, non_deferred);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_LT(took, WAKE) << perch << ": found by a re-check, not woken by the marker";
        return outcome;
    }
};

TEST_F(WaitTest, ReturnsAtOnceWhenAMessageIsAlreadyPending) {
    ASSERT_TRUE(spool_message("beta", "alice", "hello", base));
    // A zero timeout leaves room for one look only: that look must find it.
    EXPECT_EQ(wait("beta", 0ms), WaitOutcome::Pending);
    const auto forever = wait_for_pending("beta", base, std::nullopt, false);
    ASSERT_TRUE(forever.has_value()) << forever.error();
    EXPECT_EQ(*forever, WaitOutcome::Pending);
}

TEST_F(WaitTest, TimesOutOnAnEmptySpoolAndConsumesNothing) {
    ASSERT_TRUE(spool_message("beta", "alice", "hello", base));
    ASSERT_TRUE(drain_all("beta", base));
    EXPECT_EQ(wait("beta", 0ms), WaitOutcome::TimedOut);
    EXPECT_EQ(wait("beta", QUIET), WaitOutcome::TimedOut);
}

TEST_F(WaitTest, WakesOnASendFromAnotherProcess) {
    // Once with the perch's spool in place, once with no perch directory at
    // all: the first send creates it while the wait is already running.
    for (const std::string perch : {"beta", "late"}) {
        if (perch == "beta") {
            ASSERT_TRUE(spool_message(perch, "alice", "old", base));
            ASSERT_TRUE(drain_all(perch, base));
        }
        SendLater sender(200ms, send(base, perch));
        EXPECT_EQ(wait_woken(perch), WaitOutcome::Pending) << perch;
    }
}

// A send that lands after the wait's first look found nothing, before the
// wait goes to sleep, still wakes it: the watch is in place before the look.
// The send runs as the look's connection to the spool closes.
TEST_F(WaitTest, WakesOnASendBetweenItsFirstLookAndItsSleep) {
    ASSERT_TRUE(spool_message("beta", "alice", "old", base));
    ASSERT_TRUE(drain_all("beta", base));
    testing::StatementLog log;
    bool sent = false;
    log.on_next_close([&] { sent = spool_message("beta", "alice", "hello", base).has_value(); });
    EXPECT_EQ(wait_woken("beta"), WaitOutcome::Pending);
    EXPECT_TRUE(sent) << "the send after the first look failed";
}

TEST_F(WaitTest, NonDeferredIgnoresADeferredMessageAndWakesOnAnOrdinaryOne) {
    ASSERT_TRUE(spool_message_deferred("beta", "alice", "later", base));
    EXPECT_EQ(wait("beta", QUIET, true), WaitOutcome::TimedOut);
    EXPECT_EQ(wait("beta", 0ms, false), WaitOutcome::Pending);
    {
        // Another deferred one first: its marker wakes the wait, which must
        // look and go back to sleep.
        SendLater deferred(100ms, send(base, "beta", true));
        SendLater ordinary(600ms, send(base, "beta"));
        EXPECT_EQ(wait_woken("beta", true), WaitOutcome::Pending);
        // Had the deferred one ended the wait, the ordinary one would not be here yet.
        EXPECT_EQ(pending_count_non_deferred("beta", base).value_or(-1), 1)
            << "woke before the ordinary message was sent";
    }
    EXPECT_EQ(pending_count("beta", base).value_or(-1), 3);
}

TEST_F(WaitTest, ConsumesNothing) {
    ASSERT_TRUE(spool_message("beta", "alice", "one", base));
    ASSERT_TRUE(spool_message_deferred("beta", "bob", "two", base));
    const auto before = peek_all("beta", base);
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ(wait("beta", HANG), WaitOutcome::Pending);
    EXPECT_EQ(wait("beta", HANG, true), WaitOutcome::Pending);
    EXPECT_EQ(peek_all("beta", base), before);
    EXPECT_EQ(pending_count("beta", base).value_or(-1), 2);
}

TEST_F(WaitTest, HoldsNoConnectionToTheSpoolWhileItSleeps) {
    ASSERT_TRUE(spool_message("beta", "alice", "old", base));
    ASSERT_TRUE(drain_all("beta", base));
    std::optional<std::expected<WaitOutcome, SpoolError>> outcome;
    std::thread waiter([&] { outcome = wait_for_pending("beta", base, 1500ms, false); });
    std::this_thread::sleep_for(500ms);  // its first look is long done
    {
        // Leaving WAL mode takes the only connection to the database: it
        // fails while any other connection, idle or not, is open.
        auto db = sqlite::open((base / "beta" / SPOOL_FILE).string(), 0);
        ASSERT_TRUE(db.has_value());
        auto mode = sqlite::prepare(db->get(), "PRAGMA journal_mode = DELETE");
        ASSERT_TRUE(mode.has_value());
        const auto stepped = sqlite::step(*mode);
        EXPECT_TRUE(stepped.has_value() && *stepped) << "the wait keeps the spool open";
        if (stepped.has_value() && *stepped) {
            EXPECT_EQ(sqlite::column_text(mode->get(), 0).value_or(""), "delete");
        }
    }
    waiter.join();
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ(**outcome, WaitOutcome::TimedOut);
}

// Each entry of `dir` with its size and modification time, and the
// directory's own modification time, which any file made or removed changes.
std::vector<std::string> entries_with_times(const fs::path& dir) {
    const auto stamp = [](const fs::path& path) {
        return std::to_string(fs::last_write_time(path).time_since_epoch().count());
    };
    std::vector<std::string> found{". " + stamp(dir)};
    for (const auto& entry : fs::directory_iterator(dir)) {
        found.push_back(entry.path().filename().string() + ' ' + std::to_string(entry.file_size()) +
                        ' ' + stamp(entry.path()));
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(WaitTest, WritesNothingInThePerchDirectoryWhileItWaits) {
    ASSERT_TRUE(spool_message("beta", "alice", "old", base));
    ASSERT_TRUE(drain_all("beta", base));
    // Longer than one re-check interval, so that a re-check happens meanwhile.
    const auto timeout = WAIT_RECHECK_INTERVAL + 1500ms;
    std::optional<std::expected<WaitOutcome, SpoolError>> outcome;
    std::thread waiter([&] { outcome = wait_for_pending("beta", base, timeout, false); });
    std::this_thread::sleep_for(1s);  // its first look is long done
    const auto before = entries_with_times(base / "beta");
    waiter.join();
    EXPECT_EQ(entries_with_times(base / "beta"), before);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ(**outcome, WaitOutcome::TimedOut);
}

TEST_F(WaitTest, TimingOutOnAnUnknownPerchCreatesNothing) {
    EXPECT_EQ(wait("ghost", QUIET), WaitOutcome::TimedOut);
    EXPECT_FALSE(fs::exists(base / "ghost"));
    EXPECT_TRUE(fs::is_empty(base));
}

TEST_F(WaitTest, FindsASpoolOutsideTheHomeByItsRechecks) {
    // With its spool below another base and no perch directory, a send writes
    // no marker: only the periodic look can find the message.
    TempDir elsewhere;
    SendLater sender(200ms, send(elsewhere.path(), "beta"));
    const auto outcome = wait_for_pending("beta", elsewhere.path(), HANG, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, WaitOutcome::Pending);
    EXPECT_FALSE(fs::exists(base / "beta"));
}

TEST_F(WaitTest, RefusesIdsThatAreNotOnePathComponent) {
    for (const std::string id : {"", "..", "../beta", "a/b"}) {
        const auto outcome = wait_for_pending(id, base, 0ms, false);
        ASSERT_FALSE(outcome.has_value()) << id;
        EXPECT_EQ(outcome.error(), (SpoolError{InvalidPerchId{id}})) << id;
    }
    EXPECT_TRUE(fs::is_empty(base));
}

TEST_F(WaitTest, ReportsASpoolItCannotRead) {
    ASSERT_TRUE(fs::create_directories(base / "beta" / SPOOL_FILE));
    const auto outcome = wait_for_pending("beta", base, HANG, false);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<SpoolSqliteFailure>(outcome.error().kind))
        << outcome.error();
}

}  // namespace
}  // namespace vesk
