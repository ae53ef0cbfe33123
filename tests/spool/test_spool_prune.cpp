/*
 * Exercises deleting delivered messages from a spool and shrinking its file afterwards, and checks
 * that pending messages are not touched by either. Most tests craft rows directly through SQL, so
 * that age and flags are exact, then prune and compare the surviving ids with what the reading
 * operations report. Each prune opens the spool by id below a scratch base, separately from the
 * connections the tests hold, which is what lets one test block it with a lock. The last test runs
 * senders, a pruner and a drainer at once in several processes and accounts for every message by
 * its text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spool/prune.hpp"
#include "spool/spool.hpp"
#include "spool/store.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/spool_fixture.hpp"

namespace vesk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Members are initialised in the order they are declared, so home has to stand before ruq_home and
// scratch before base, which take their paths from them. Spools go below scratch, apart from the
// home directory the environment variable points to.
class SpoolPruneTest : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv ruq_home{"RUQ_HOME", home.path().string()};
    TempDir scratch;
    std::filesystem::path base = scratch.path();

    // Also used to set a spool up: on an id with no spool yet, the connection returned already has
    // the messages table, so rows can be inserted at once.
    sqlite::Connection connect(std::string_view id) { return testing::connect_spool(id, base); }

    static void exec(const sqlite::Connection& db, const std::string& sql) {
        testing::exec_sql(db.get(), sql);
    }

    static std::vector<std::int64_t> ints(const sqlite::Connection& db, const std::string& sql) {
        return testing::column_ints(db, sql);
    }

  public:
    // Public because craft_history, a free function outside the fixture, calls it. The lifetime is
    // fixed at 0, meaning no expiry, so even a row with created_at 0 stays pending and can leave
    // the table only through a prune. A failed ASSERT returns from this helper alone and the
    // caller carries on, with the test marked as failed.
    static void insert_row(const sqlite::Connection& db, std::int64_t created_at,
                           std::int64_t delivered, std::int64_t deferred) {
        auto insert = sqlite::prepare(db.get(),
                                      "INSERT INTO messages (from_id, body, created_at, "
                                      "ttl_seconds, delivered, deferred) VALUES ('s', 'b', ?1, 0, "
                                      "?2, ?3)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 1, created_at).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 2, delivered).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 3, deferred).has_value());
        ASSERT_TRUE(sqlite::run(*insert).has_value());
    }

  protected:
    // What the reading operations report, to compare before and after a prune.
    struct Reading {
        // The counts start at -1 and read() stores -2 for a failed count, so neither can be
        // mistaken for an empty spool.
        std::int64_t count = -1;
        std::int64_t count_non_deferred = -1;
        std::vector<SpooledMessage> peeked;
        bool operator==(const Reading&) const = default;
    };
    // A failed peek is stored as an empty list, so two readings that both failed would compare
    // equal. The caller guards against that by first requiring a count of 4. Peeking deletes
    // expired rows, which changes nothing here because the crafted rows have no lifetime.
    Reading read(std::string_view id) {
        Reading reading;
        reading.count = pending_count(id, base).value_or(-2);
        reading.count_non_deferred = pending_count_non_deferred(id, base).value_or(-2);
        reading.peeked = peek_all(id, base).value_or(std::vector<SpooledMessage>{});
        return reading;
    }
};

// Rows by id, created_at, delivered, deferred:
//   1  1000  delivered          2  1000  pending
//   3  1000  pending, deferred  4  1999  delivered
//   5  2000  delivered          6  2001  delivered
//   7  5000  pending            8  5000  pending, deferred
void craft_history(const sqlite::Connection& db) {
    // The columns are created_at, delivered, deferred. Ids are given by insertion order, so the
    // numbering 1 to 8 holds only when the spool is empty beforehand.
    const std::int64_t rows[][3] = {{1000, 1, 0}, {1000, 0, 0}, {1000, 0, 1}, {1999, 1, 0},
                                    {2000, 1, 0}, {2001, 1, 0}, {5000, 0, 0}, {5000, 0, 1}};
    for (const auto& row : rows) SpoolPruneTest::insert_row(db, row[0], row[1], row[2]);
}

TEST_F(SpoolPruneTest, DeletesDeliveredRowsOnlyAndHonoursTheCutOff) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> created_before;
        std::int64_t deleted;
        std::vector<std::int64_t> left;
    };
    // The delivered rows are 1, 4, 5 and 6, created at 1000, 1999, 2000 and 2001. The cut-off is
    // exclusive: 1000 deletes nothing, 1001 takes row 1, 2000 takes 1 and 4, and 2001 takes 5 as
    // well. Rows 2 and 3 are older than most cut-offs and must stay because they are pending. The
    // two extreme values check that the comparison holds at the top of the range and below zero.
    const Case cases[] = {
        {"all", std::nullopt, 4, {2, 3, 7, 8}},
        {"before-1000", 1000, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"before-1001", 1001, 1, {2, 3, 4, 5, 6, 7, 8}},
        {"before-2000", 2000, 2, {2, 3, 5, 6, 7, 8}},  // created_at 2000 is not before 2000
        {"before-2001", 2001, 3, {2, 3, 6, 7, 8}},
        {"before-far-future", INT64_MAX, 4, {2, 3, 7, 8}},
        {"before-negative", -1, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        // Each case gets a spool named after itself, so ids start at 1 again and no deletion
        // carries over to the next case.
        craft_history(connect(c.name));
        const Reading before = read(c.name);
        // The four pending rows are 2, 3, 7 and 8. This also proves that the reading worked before
        // it serves as the reference for the one after the prune.
        ASSERT_EQ(before.count, 4) << c.name;

        const auto deleted = prune_delivered(c.name, c.created_before, base);
        ASSERT_TRUE(deleted.has_value()) << c.name << ": " << deleted.error();
        EXPECT_EQ(*deleted, c.deleted) << c.name;
        EXPECT_EQ(ints(connect(c.name), "SELECT id FROM messages ORDER BY id"), c.left) << c.name;
        EXPECT_EQ(read(c.name), before) << c.name;
        // Once pruned, nothing further goes.
        EXPECT_EQ(prune_delivered(c.name, c.created_before, base).value_or(-1), 0) << c.name;
    }
}

// Pending rows go nowhere however old they are; after a prune, ids still
// grow from where they were (a later message never takes a pruned id).
TEST_F(SpoolPruneTest, PendingRowsOfAnyAgeSurviveAndIdsAreNotReused) {
    {
        const auto db = connect("alpha");
        // These become id 1, ordinary and pending, id 2, deferred and pending, and id 3, already
        // delivered. All have created_at 0, so age cannot be what separates them.
        insert_row(db, 0, 0, 0);
        insert_row(db, 0, 0, 1);
        insert_row(db, 0, 1, 0);
    }
    ASSERT_TRUE(spool_message("alpha", "s", "later", base).has_value());
    ASSERT_TRUE(drain_one("alpha", base).has_value());                   // delivers id 1
    ASSERT_TRUE(spool_message("alpha", "s", "last", base).has_value());  // id 5
    ASSERT_TRUE(mark_delivered("alpha", std::vector<std::int64_t>{5}, base).has_value());

    // Delivered by now are 1 through the drain, 3 from the setup and 5 through the mark, hence
    // three deletions. The deferred row 2 and the undrained 4 remain.
    EXPECT_EQ(prune_delivered("alpha", std::nullopt, base).value_or(-1), 3);
    EXPECT_EQ(ints(connect("alpha"), "SELECT id FROM messages ORDER BY id"),
              (std::vector<std::int64_t>{2, 4}));
    // The highest id left is 4, so numbering from the largest row present would hand out 5 again.
    // Expecting 6 shows that the pruned id stays used up.
    ASSERT_TRUE(spool_message("alpha", "s", "after", base).has_value());
    EXPECT_EQ(ints(connect("alpha"), "SELECT MAX(id) FROM messages"), std::vector<std::int64_t>{6});
}

TEST_F(SpoolPruneTest, ASpoolThatDoesNotExistIsNeitherCreatedNorAnError) {
    std::filesystem::create_directories(base / "bare");  // a perch directory without spool
    // Both kinds of absence are tried with and without a cut-off, and vacuuming has to accept them
    // too.
    for (const std::string id : {"absent", "bare"}) {
        EXPECT_EQ(prune_delivered(id, std::nullopt, base).value_or(-1), 0) << id;
        EXPECT_EQ(prune_delivered(id, 100, base).value_or(-1), 0) << id;
        EXPECT_TRUE(vacuum_spool(id, base).has_value()) << id;
    }
    EXPECT_FALSE(std::filesystem::exists(base / "absent"));
    // Opening a database in the usual way would leave a file here, so an empty directory shows
    // that a missing spool is noticed before anything is created.
    EXPECT_TRUE(std::filesystem::is_empty(base / "bare"));
}

TEST_F(SpoolPruneTest, IdsThatAreNotOnePathComponentAreRefused) {
    // An empty name, the parent directory and a name with a separator would each lead somewhere
    // other than a direct child of base. Both operations must refuse them with the same kind of
    // error.
    for (const std::string id : {"", "..", "a/b"}) {
        const auto pruned = prune_delivered(id, std::nullopt, base);
        ASSERT_FALSE(pruned.has_value()) << id;
        EXPECT_NE(std::get_if<InvalidPerchId>(&pruned.error().kind), nullptr) << pruned.error();
        const auto vacuumed = vacuum_spool(id, base);
        ASSERT_FALSE(vacuumed.has_value()) << id;
        EXPECT_NE(std::get_if<InvalidPerchId>(&vacuumed.error().kind), nullptr);
    }
}

// A write lock held elsewhere past the busy timeout fails the prune with
// nothing deleted.
TEST_F(SpoolPruneTest, PruneBlockedByAWriterFailsBusyAndDeletesNothing) {
    const auto holder = connect("alpha");
    craft_history(holder);
    // BEGIN IMMEDIATE takes the write lock at once, without a write. The prune comes in on another
    // connection, so it has to wait for this one until its timeout runs out.
    exec(holder, "BEGIN IMMEDIATE");
    const auto pruned = prune_delivered("alpha", std::nullopt, base);
    // The lock is given up before any assertion can return early, and the final count is then read
    // outside the transaction.
    exec(holder, "ROLLBACK");
    ASSERT_FALSE(pruned.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&pruned.error().kind);
    ASSERT_NE(failure, nullptr) << pruned.error();
    EXPECT_EQ(failure->code, SQLITE_BUSY);
    EXPECT_EQ(ints(holder, "SELECT COUNT(*) FROM messages"), std::vector<std::int64_t>{8});
}

TEST_F(SpoolPruneTest, VacuumGivesThePrunedPagesBackAndKeepsThePendingRows) {
    // Each body is 250 zero bytes written as hex, so 500 characters. 2000 such rows make about
    // 1,000,000 bytes of text, enough pages for the shrinking to be unmistakable.
    exec(connect("alpha"),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
         "SELECT 's', hex(zeroblob(250)), 1000, 0, 1, 0 FROM n");
    ASSERT_TRUE(spool_message("alpha", "s", "keep me", base).has_value());
    // Opens a new connection for each reading, so the number comes from the file as it stands
    // after the prune or vacuum and not from an older connection's view.
    const auto pages = [this] { return ints(connect("alpha"), "PRAGMA page_count").at(0); };
    const std::int64_t full = pages();
    ASSERT_EQ(prune_delivered("alpha", std::nullopt, base).value_or(-1), 2000);
    EXPECT_EQ(pages(), full) << "deleting alone gives no page back";
    ASSERT_TRUE(vacuum_spool("alpha", base).has_value());
    // One short message is left, but the schema still needs pages of its own, so the test asks for
    // less than a quarter instead of an exact number.
    EXPECT_LT(pages(), full / 4);
    const auto peeked = peek_all("alpha", base);
    ASSERT_TRUE(peeked.has_value());
    ASSERT_EQ(peeked->size(), 1u);
    EXPECT_EQ(peeked->front().body, "keep me");
    // The message came after the 2000 crafted rows. Rebuilding the file must keep its id, because
    // callers use ids to mark messages.
    EXPECT_EQ(peeked->front().id, 2001);
}

// Senders in processes of their own, a pruner in another and a drainer here,
// all on one spool: every message sent is drained exactly once.
TEST_F(SpoolPruneTest, PruneRacingWithSendersAndADrainerLosesNothing) {
    if (!testing::fork_available()) GTEST_SKIP() << "the senders and the pruner are made by fork";
    constexpr int SENDERS = 3;
    constexpr int MESSAGES = 40;
    // Forked processes share no variables with the test, so the pruner is told to stop by a file
    // appearing on disk.
    const auto stop = scratch / "stop-pruning";
    ASSERT_TRUE(pending_count("race", base).has_value());  // the spool exists before the race

    std::vector<long> senders;
    for (int sender = 0; sender < SENDERS; ++sender) {
        // What the function returns becomes the child's exit status, which is how a failed send
        // reaches the parent. Assertions made in a child would not count in the parent's test
        // result.
        const long pid = testing::fork_child([&, sender] {
            for (int m = 0; m < MESSAGES; ++m) {
                // Sender and running number make every body unique, such as 2:39 for the last
                // message of the last sender, so a loss or a repeat can be told from the text
                // alone.
                const std::string body = std::to_string(sender) + ":" + std::to_string(m);
                if (!spool_message("race", "s", body, base)) return 1;
            }
            return 0;
        });
        ASSERT_GE(pid, 0) << "fork failed";
        senders.push_back(pid);
    }
    // Exits 0 after at least one prune that deleted rows, with no failure.
    const long pruner = testing::fork_child([&] {
        // The counter lives in the child, so only the status reports it: 1 for a failed prune, 3
        // if nothing was ever deleted and the race was therefore not exercised.
        std::int64_t deleted = 0;
        while (!std::filesystem::exists(stop)) {
            const auto pruned = prune_delivered("race", std::nullopt, base);
            if (!pruned) return 1;
            deleted += *pruned;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return deleted > 0 ? 0 : 3;
    });
    ASSERT_GE(pruner, 0) << "fork failed";

    std::map<std::string, int> drained;
    // Counts each text instead of collecting a set, so that a message handed out twice is noticed.
    // A failed ASSERT leaves only this lambda, and the loop around it goes on.
    const auto drain_once = [&] {
        const auto texts = drain_all("race", base);
        ASSERT_TRUE(texts.has_value()) << texts.error();
        for (const auto& text : *texts) ++drained[text];
    };
    std::vector<int> statuses;
    while (statuses.size() < senders.size()) {
        drain_once();
        for (long& pid : senders) {
            if (pid <= 0) continue;
            // With false the call does not block and gives no value while the child still runs, so
            // draining continues alongside the senders. Setting pid to 0 afterwards keeps a
            // finished child from being waited for twice.
            if (const auto status = testing::wait_child(pid, false)) {
                statuses.push_back(*status);
                pid = 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A sender may have stored messages after the latest drain and before its end was noticed. All
    // senders are finished now, so this drain picks up whatever is left.
    drain_once();
    // The pruner clears what the last drain delivered before it is stopped.
    const auto rows_left = [this] {
        return ints(connect("race"), "SELECT COUNT(*) FROM messages");
    };
    // Waits at most 2000 times 5 ms, about 10 seconds plus the queries. Draining only marks rows,
    // so the table can become empty only through the pruner.
    for (int wait = 0; wait < 2000 && rows_left() != std::vector<std::int64_t>{0}; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(rows_left(), std::vector<std::int64_t>{0});
    // The file's existence alone is the signal. The pruner sees it at its next pass, and the
    // blocking wait then collects its status.
    testing::write_bytes(stop, "");
    EXPECT_EQ(testing::wait_child(pruner, true), std::optional<int>{0}) << "pruner status";
    EXPECT_EQ(statuses, std::vector<int>(SENDERS, 0)) << "sender statuses";

    std::vector<std::string> missing;
    std::vector<std::string> repeated;
    for (int sender = 0; sender < SENDERS; ++sender) {
        for (int m = 0; m < MESSAGES; ++m) {
            const std::string text =
                "__REPLY_TO__:s\n" + std::to_string(sender) + ":" + std::to_string(m);
            const auto found = drained.find(text);
            if (found == drained.end()) {
                missing.push_back(text);
            } else if (found->second != 1) {
                repeated.push_back(text);
            }
        }
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(repeated, std::vector<std::string>{});
    // 3 times 40 is 120 distinct texts. The two lists look only at expected texts, so this is what
    // would reveal an extra or altered one.
    EXPECT_EQ(drained.size(), static_cast<std::size_t>(SENDERS * MESSAGES));
    EXPECT_EQ(pending_count("race", base).value_or(-1), 0);
}

}  // namespace
}  // namespace vesk
