#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/prune.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/spool_fixture.hpp"
#include "support/statement_log.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class SpoolLeaseTest : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv ruq_home{"RUQ_HOME", home.path().string()};
    TempDir scratch;
    std::filesystem::path base = scratch.path();

    void send(std::string_view body, bool deferred = false) {
        ASSERT_TRUE(
            spool_message_with("alpha", "beta", body, EnqueueOptions{.deferred = deferred}, base)
                .has_value());
    }

    Lease take(DrainScope scope = DrainScope::All, std::chrono::seconds lease = 3600s) {
        auto taken = hand_out("alpha", HandOutOptions{scope, lease}, base);
        EXPECT_TRUE(taken.has_value()) << taken.error();
        if (!taken) std::abort();
        return std::move(*taken);
    }

    sqlite::Connection connect() { return testing::connect_spool("alpha", base); }

    static void exec(sqlite3* db, const std::string& sql) { testing::exec_sql(db, sql); }

    // First column of every row of `sql`, as integers.
    std::vector<std::int64_t> ints(const std::string& sql) {
        return testing::column_ints(connect(), sql);
    }

    std::vector<std::int64_t> pending_ids() {
        return ints("SELECT id FROM messages WHERE delivered = 0 ORDER BY id");
    }
    std::vector<std::int64_t> leased_ids() {
        return ints("SELECT message_id FROM leases ORDER BY message_id");
    }

    // Makes every lease look held by a later process that reuses its holder's
    // id: the holder as recorded is gone.
    void forge_reused_holder() {
        const auto db = connect();
        exec(db.get(), "UPDATE leases SET holder_started = holder_started + 1");
    }
};

std::vector<std::int64_t> ids_of(const Lease& lease) {
    std::vector<std::int64_t> ids;
    for (const auto& m : lease.messages()) ids.push_back(m.id);
    return ids;
}

using Ids = std::vector<std::int64_t>;

// Another connection holding the write lock for `hold`, from a thread of its own.
class LockHolder {
  public:
    LockHolder(const std::filesystem::path& db_path, std::chrono::milliseconds hold) {
        std::promise<void> locked;
        auto ready = locked.get_future();
        thread_ = std::thread([db_path, hold, promise = std::move(locked)]() mutable {
            sqlite3* db = nullptr;
            sqlite3_open(db_path.string().c_str(), &db);
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            promise.set_value();
            std::this_thread::sleep_for(hold);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        ready.wait();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { thread_.join(); }

  private:
    std::thread thread_;
};

// --- hand-out, release, put back ---------------------------------------------

TEST_F(SpoolLeaseTest, ReleaseLeavesTheMessagesDeliveredForGood) {
    send("one");
    send("two", true);
    Lease lease = take();
    ASSERT_EQ(lease.messages().size(), 2u);
    EXPECT_EQ(lease.messages()[0].body, "one");
    EXPECT_FALSE(lease.messages()[0].deferred);
    EXPECT_EQ(lease.messages()[1].body, "two");
    EXPECT_TRUE(lease.messages()[1].deferred);
    EXPECT_EQ(lease.messages()[0].from_id, "beta");
    EXPECT_GT(lease.messages()[0].created_at, 0);
    // Taken as a drain takes them: no other reader sees them pending.
    EXPECT_EQ(pending_count("alpha", base).value(), 0);
    EXPECT_EQ(leased_ids(), ids_of(lease));

    EXPECT_EQ(lease.release().value(), 2u);
    EXPECT_EQ(leased_ids(), Ids{});
    EXPECT_EQ(pending_ids(), Ids{});
    EXPECT_TRUE(take().empty());
    // Nothing left for recovery either, however the holder ends.
    forge_reused_holder();
    EXPECT_EQ(recover_leases("alpha", base).value(), 0u);
}

TEST_F(SpoolLeaseTest, PutBackMakesExactlyTheLeasedMessagesPendingAgain) {
    send("one");
    send("two");
    Lease first = take(DrainScope::One);
    ASSERT_EQ(ids_of(first), Ids{1});
    Lease second = take();
    ASSERT_EQ(ids_of(second), Ids{2});

    EXPECT_EQ(first.put_back().value(), (PutBackResult{1, 0}));
    EXPECT_EQ(pending_ids(), Ids{1});
    EXPECT_EQ(leased_ids(), Ids{2});  // the other lease is untouched
    // Handed out again, whole.
    Lease again = take();
    ASSERT_EQ(again.messages().size(), 1u);
    EXPECT_EQ(again.messages()[0].body, "one");
    EXPECT_EQ(second.release().value(), 1u);
    EXPECT_EQ(again.release().value(), 1u);
}

TEST_F(SpoolLeaseTest, ScopesTakeWhatTheDrainsTake) {
    send("deferred", true);
    send("ordinary");
    send("later");
    Lease ordinary = take(DrainScope::NonDeferred);
    EXPECT_EQ(ids_of(ordinary), (Ids{2, 3}));
    EXPECT_EQ(pending_ids(), Ids{1});
    Lease oldest = take(DrainScope::One);
    EXPECT_EQ(ids_of(oldest), Ids{1});
    EXPECT_TRUE(oldest.messages()[0].deferred);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(ordinary.release().has_value());
    EXPECT_TRUE(oldest.release().has_value());
}

TEST_F(SpoolLeaseTest, AnUnsettledLeaseIsPutBackWhenDestroyed) {
    send("one");
    {
        Lease lease = take();
        ASSERT_FALSE(lease.empty());
        Lease moved = std::move(lease);  // only the last owner puts back
    }
    EXPECT_EQ(pending_ids(), Ids{1});
    EXPECT_EQ(leased_ids(), Ids{});
}

TEST_F(SpoolLeaseTest, NothingIsCreatedForAMissingSpoolAndABadLengthOpensNothing) {
    auto empty = hand_out("alpha", HandOutOptions{}, base);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(empty->release().value(), 0u);
    EXPECT_EQ(recover_leases("alpha", base).value(), 0u);
    EXPECT_FALSE(std::filesystem::exists(base / "alpha"));

    for (const auto length : {0s, -5s}) {
        const auto refused = hand_out("alpha", HandOutOptions{DrainScope::All, length}, base);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), SpoolError{SpoolInvalidLease{length.count()}});
    }
    EXPECT_FALSE(hand_out("../x", HandOutOptions{}, base).has_value());
    EXPECT_FALSE(std::filesystem::exists(base / "alpha"));
}

TEST_F(SpoolLeaseTest, TheMessagesTableKeepsItsTextAndTheLeasesTableIsAdded) {
    send("one");
    // A spool without the table has no leases: recovery creates nothing.
    EXPECT_EQ(recover_leases("alpha", base).value(), 0u);
    EXPECT_EQ(ints("SELECT COUNT(*) FROM sqlite_master WHERE name = 'leases'"), Ids{0});
    Lease lease = take();
    const auto db = connect();
    auto schema = sqlite::prepare(db.get(),
                                  "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND "
                                  "name IN ('messages', 'leases') ORDER BY name");
    ASSERT_TRUE(schema.has_value());
    std::map<std::string, std::string> tables;
    while (sqlite::step(*schema).value_or(false)) {
        tables[sqlite::column_text(schema->get(), 0).value()] =
            sqlite::column_text(schema->get(), 1).value();
    }
    EXPECT_EQ(tables["messages"], testing::MESSAGES_TABLE_SQL);
    EXPECT_EQ(tables["leases"],
              "CREATE TABLE leases (message_id INTEGER PRIMARY KEY, token INTEGER NOT NULL, "
              "holder_pid INTEGER NOT NULL, holder_started INTEGER NOT NULL, expires_at INTEGER "
              "NOT NULL)");
    // The specified operations read on as before.
    EXPECT_EQ(peek_all("alpha", base).value().size(), 0u);
    EXPECT_TRUE(lease.put_back().has_value());
    EXPECT_EQ(drain_all("alpha", base).value(), std::vector<std::string>{"__REPLY_TO__:beta\none"});
}

// --- recovery ------------------------------------------------------------------

TEST_F(SpoolLeaseTest, ALeaseOfADeadHolderIsRecoveredByTheNextHandOut) {
    if (!testing::fork_available()) GTEST_SKIP() << "needs fork";
    send("one");
    send("two");
    // The child takes a lease and ends without settling it.
    const long child = testing::fork_child([&]() -> int {
        auto lease = hand_out("alpha", HandOutOptions{}, base);
        std::_Exit(lease && lease->messages().size() == 2 ? 0 : 1);
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(testing::wait_child(child, true), 0);
    EXPECT_EQ(pending_ids(), Ids{});
    EXPECT_EQ(leased_ids(), (Ids{1, 2}));

    Lease lease = take();
    EXPECT_EQ(ids_of(lease), (Ids{1, 2}));
    EXPECT_EQ(lease.release().value(), 2u);
}

TEST_F(SpoolLeaseTest, AHolderWhoseIdWasReusedIsTakenForDead) {
    send("one");
    Lease lease = take();
    EXPECT_TRUE(take().empty());  // this process lives: nothing to recover
    forge_reused_holder();
    EXPECT_EQ(recover_leases("alpha", base).value(), 1u);
    EXPECT_EQ(pending_ids(), Ids{1});
    // The old holder no longer holds it and says so; nothing is claimed.
    EXPECT_EQ(lease.put_back().value(), (PutBackResult{0, 1}));
    EXPECT_EQ(pending_ids(), Ids{1});
}

TEST_F(SpoolLeaseTest, AnEndedLeaseIsRecoveredAndItsHolderReleasesNothing) {
    send("one");
    Lease lease = take(DrainScope::All, 1s);
    EXPECT_EQ(recover_leases("alpha", base).value(), 0u);
    std::this_thread::sleep_for(2100ms);
    Lease again = take();
    EXPECT_EQ(ids_of(again), Ids{1});
    EXPECT_EQ(lease.release().value(), 0u);  // no longer its lease
    EXPECT_EQ(leased_ids(), Ids{1});         // the new lease's row stays
    EXPECT_EQ(again.release().value(), 1u);
}

TEST_F(SpoolLeaseTest, ASlowLiveHolderIsNeverRobbedWithinItsLease) {
    if (!testing::fork_available()) GTEST_SKIP() << "needs fork";
    send("one");
    // The child takes the lease and then sits on it, as a reader that reads
    // its pipe ten minutes later would.
    const long child = testing::fork_child([&]() -> int {
        auto lease = hand_out("alpha", HandOutOptions{}, base);
        if (!lease || lease->empty()) std::_Exit(1);
        platform::sleep_for(60s);
        std::_Exit(0);
    });
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pending_count("alpha", base).value_or(1) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(leased_ids(), Ids{1});
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(recover_leases("alpha", base).value(), 0u);
    }
    testing::kill_and_reap_child(child);
    EXPECT_EQ(ids_of(take()), Ids{1});
}

TEST_F(SpoolLeaseTest, RecoverersAtOnceTakeEachLeaseBackOnce) {
    constexpr int MESSAGES = 200;
    for (int i = 0; i < MESSAGES; ++i) send("m" + std::to_string(i));
    Lease lease = take();
    ASSERT_EQ(lease.messages().size(), static_cast<std::size_t>(MESSAGES));
    forge_reused_holder();

    std::atomic<std::size_t> recovered = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const auto taken = recover_leases("alpha", base);
            if (taken) {
                recovered += *taken;
            } else {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(recovered, static_cast<std::size_t>(MESSAGES));
    EXPECT_EQ(pending_ids().size(), static_cast<std::size_t>(MESSAGES));
    EXPECT_EQ(leased_ids(), Ids{});
}

// A lease whose end is set `offset` seconds from the current second, then
// judged by a recovery within that same second: how many messages it
// recovered, or nothing when the second turned meanwhile (the caller tries again).
class LeaseEndTest : public SpoolLeaseTest {
  protected:
    std::optional<std::size_t> recover_with_end_at(std::int64_t offset) {
        const auto before = spool_unix_time(std::chrono::system_clock::now());
        {
            const auto db = connect();
            exec(db.get(), "UPDATE leases SET expires_at = " + std::to_string(before + offset));
        }
        const auto recovered = recover_leases("alpha", base);
        EXPECT_TRUE(recovered.has_value()) << recovered.error();
        if (spool_unix_time(std::chrono::system_clock::now()) != before) return std::nullopt;
        return recovered.value_or(0);
    }
};

TEST_F(LeaseEndTest, ALeaseHoldsThroughTheSecondItEndsAndEndsAfterIt) {
    send("one");
    Lease lease = take();
    struct Case {
        std::int64_t offset;
        std::size_t recovered;
    };
    // In this order: only the last one ends the lease.
    for (const Case c : {Case{1, 0}, Case{0, 0}, Case{-1, 1}}) {
        std::optional<std::size_t> recovered;
        for (int attempt = 0; attempt < 5 && !recovered; ++attempt) {
            // An attempt during which the second turned may have ended the
            // lease already: take the message again so the next one judges a
            // lease, not an empty table.
            if (attempt > 0 && pending_ids() == Ids{1}) lease = take();
            recovered = recover_with_end_at(c.offset);
        }
        ASSERT_TRUE(recovered.has_value()) << "the second turned at every attempt";
        EXPECT_EQ(*recovered, c.recovered) << "lease ending " << c.offset << " s from now";
    }
    EXPECT_EQ(pending_ids(), Ids{1});
}

TEST_F(SpoolLeaseTest, ADefaultLeaseLastsAnHour) {
    send("one");
    const auto before = spool_unix_time(std::chrono::system_clock::now());
    auto lease = hand_out("alpha", HandOutOptions{}, base);
    ASSERT_TRUE(lease.has_value()) << lease.error();
    const auto ends = ints("SELECT expires_at FROM leases");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_GE(ends.front() - before, 3600);
}

// A recoverer judges the leases without the write lock, and then waits for
// it: meanwhile another recoverer takes the ended lease back and a drain
// takes the message again. The late recoverer must leave it delivered.
TEST_F(SpoolLeaseTest, ALeaseTakenBackMeanwhileIsLeftToWhoeverHasItNow) {
    send("one");
    Lease lease = take();
    forge_reused_holder();
    auto other = connect();  // opened before the log: its statements are not seen
    exec(other.get(), "BEGIN IMMEDIATE");

    testing::StatementLog log;
    auto late = std::async(std::launch::async, [&] { return recover_leases("alpha", base); });
    // Wait until the late recoverer has judged and asks for the write lock.
    bool asking = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!asking && std::chrono::steady_clock::now() < deadline) {
        for (const auto& statement : log.take()) asking = asking || statement == "BEGIN IMMEDIATE";
        if (!asking) std::this_thread::sleep_for(2ms);
    }
    // The other recoverer and the drain, in the transaction that held the lock.
    exec(other.get(), "DELETE FROM leases");
    exec(other.get(), "COMMIT");
    ASSERT_TRUE(asking) << "the recoverer never asked for the write lock";

    const auto recovered = late.get();
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_EQ(*recovered, 0u);
    EXPECT_EQ(pending_ids(), Ids{});
}

// --- prune and locks -----------------------------------------------------------

TEST_F(SpoolLeaseTest, PruneSparesLeasedMessages) {
    send("leased");
    send("drained");
    Lease lease = take(DrainScope::One);
    ASSERT_EQ(drain_messages("alpha", DrainScope::All, base).value().size(), 1u);
    for (const std::optional<std::int64_t> before :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{INT64_MAX}}) {
        EXPECT_EQ(prune_delivered("alpha", before, base).value(), before ? 0 : 1);
    }
    EXPECT_EQ(ints("SELECT id FROM messages"), Ids{1});
    // Put back after the prune: nothing was lost.
    EXPECT_EQ(lease.put_back().value(), (PutBackResult{1, 0}));
    EXPECT_EQ(drain_all("alpha", base).value(),
              std::vector<std::string>{"__REPLY_TO__:beta\nleased"});
    // Once released, the message is history like any other.
    EXPECT_EQ(prune_delivered("alpha", std::nullopt, base).value(), 1);
}

TEST_F(SpoolLeaseTest, PutBackWaitsOutALockHeldLongerThanTheBusyTimeout) {
    send("one");
    send("two");
    Lease lease = take();
    const auto started = std::chrono::steady_clock::now();
    PutBackResult result;
    {
        LockHolder holder(base / "alpha" / SPOOL_FILE, 8s);
        auto back = lease.put_back(20s);
        ASSERT_TRUE(back.has_value()) << back.error();
        result = *back;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 7s);
    EXPECT_EQ(result, (PutBackResult{2, 0}));
    EXPECT_EQ(pending_ids(), (Ids{1, 2}));
    EXPECT_EQ(leased_ids(), Ids{});
}

TEST_F(SpoolLeaseTest, APutBackThatCannotGetTheLockLeavesTheLeaseForRecovery) {
    send("one");
    Lease lease = take();
    {
        LockHolder holder(base / "alpha" / SPOOL_FILE, 3s);
        const auto started = std::chrono::steady_clock::now();
        const auto back = lease.put_back(500ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        ASSERT_FALSE(back.has_value());
        const auto* failure = std::get_if<sqlite::Failure>(&back.error().kind);
        ASSERT_NE(failure, nullptr) << back.error();
        EXPECT_TRUE(sqlite::is_lock_contention(*failure)) << back.error();
    }
    // Nothing was claimed: still leased and delivered.
    EXPECT_EQ(leased_ids(), Ids{1});
    EXPECT_EQ(pending_ids(), Ids{});
    // Once its holder is gone, the next hand-out recovers it.
    forge_reused_holder();
    EXPECT_EQ(ids_of(take()), Ids{1});
}

// Release waits for the write lock like a put-back: a lock held by another
// connection for a moment does not make it fail.
TEST_F(SpoolLeaseTest, ReleaseWaitsOutALockHeldForAMoment) {
    send("one");
    Lease lease = take();
    std::expected<std::size_t, SpoolError> released = 0;
    {
        LockHolder holder(base / "alpha" / SPOOL_FILE, 300ms);
        released = lease.release();
    }
    ASSERT_TRUE(released.has_value()) << released.error();
    EXPECT_EQ(*released, 1u);
    EXPECT_EQ(leased_ids(), Ids{});
    EXPECT_EQ(pending_ids(), Ids{});
}

// --- overlapping hand-outs and drains ------------------------------------------

TEST_F(SpoolLeaseTest, HandOutsAndDrainsOverlappingStayExclusive) {
    constexpr int MESSAGES = 400;
    std::mutex seen_lock;
    std::map<std::int64_t, int> seen;
    std::atomic<bool> sending = true;
    std::atomic<int> failures = 0;
    const auto record = [&](const std::vector<SpooledMessage>& messages) {
        const std::lock_guard guard(seen_lock);
        for (const auto& m : messages) ++seen[m.id];
    };
    std::thread sender([&] {
        for (int i = 0; i < MESSAGES; ++i) {
            if (!spool_message("alpha", "beta", "m" + std::to_string(i), base)) ++failures;
        }
        sending = false;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (;;) {
                const bool last = !sending;
                if (r % 2 == 0) {
                    auto lease = hand_out("alpha", HandOutOptions{}, base);
                    if (!lease) {
                        ++failures;
                    } else {
                        record(lease->messages());
                        if (!lease->release()) ++failures;
                    }
                } else {
                    auto drained = drain_messages("alpha", DrainScope::All, base);
                    if (!drained) {
                        ++failures;
                    } else {
                        record(*drained);
                    }
                }
                if (last) break;
            }
        });
    }
    sender.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures, 0);
    // Whatever the last rounds left is taken now.
    record(take().messages());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(MESSAGES));
    for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << "message " << id;
}

}  // namespace
}  // namespace vesk
