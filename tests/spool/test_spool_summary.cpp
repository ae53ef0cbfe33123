// The spool summary: the counts and newest time of the pending rule, read
// without creating, purging or marking anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"
#include "spool/summary.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Members initialise in declaration order, and that order matters: `ruq_home` takes its path from
// `home`, and `base` from `scratch`. RUQ_HOME and the spools under test therefore live in two
// separate temporary directories, and each spool call in these tests is given `base` explicitly.
class SpoolSummaryTest : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv ruq_home{"RUQ_HOME", home.path().string()};
    TempDir scratch;
    fs::path base = scratch.path();

    // Opens the "alpha" spool and hands the connection to the caller, who closes it by letting it
    // go out of scope. A failed open is recorded with EXPECT, because ASSERT cannot be used in a
    // function that returns a value, and an empty connection comes back.
    sqlite::Connection connect() {
        auto db = open_spool("alpha", base);
        EXPECT_TRUE(db.has_value()) << db.error();
        return db ? std::move(*db) : sqlite::Connection{};
    }

    // Writes straight to the table so that a test can pick times and flags freely, including
    // future or already expired ones. In a fresh spool the ids follow insertion order from 1,
    // which the id checks below rely on. A failing ASSERT leaves only this helper; the calling
    // test goes on.
    static void insert_row(const sqlite::Connection& db, std::int64_t created_at,
                           std::int64_t ttl_seconds, std::int64_t delivered,
                           std::int64_t deferred) {
        auto insert = sqlite::prepare(
            db.get(),
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
            "VALUES ('s', 'b', ?1, ?2, ?3, ?4)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 1, created_at).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 2, ttl_seconds).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 3, delivered).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 4, deferred).has_value());
        ASSERT_TRUE(sqlite::run(*insert).has_value());
    }

    // Every row as "created_at/ttl/delivered/deferred", in id order.
    std::vector<std::string> rows() {
        const auto db = connect();
        std::vector<std::string> found;
        auto select = sqlite::prepare(
            db.get(),
            "SELECT created_at, ttl_seconds, delivered, deferred FROM messages ORDER BY id");
        EXPECT_TRUE(select.has_value());
        if (!select) return found;
        // A step that fails ends the loop just as the end of the rows does.
        while (sqlite::step(*select).value_or(false)) {
            std::string row;
            for (int column = 0; column < 4; ++column) {
                // Each column is followed by a slash, the last one too: a row with 100, 0, 0, 1
                // becomes "100/0/0/1/".
                row += std::to_string(sqlite3_column_int64(select->get(), column)) + "/";
            }
            found.push_back(row);
        }
        return found;
    }
};

std::int64_t now_seconds() {
    return spool_unix_time(std::chrono::system_clock::now());
}

TEST_F(SpoolSummaryTest, CountsAndNewestTimeFollowThePendingRule) {
    // The judgement needs the summary to see the second the rows were crafted
    // in; a tick in between voids the attempt.
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
        // A voided attempt leaves its rows behind. Removing the spool restarts the ids at 1, which
        // the expected list 1, 2, 5, 7 needs, and keeps old rows out of the counts.
        fs::remove_all(base / "alpha");
        const std::int64_t now = now_seconds();
        {
            const auto db = connect();
            insert_row(db, now - 100, 0, 0, 0);    // pending
            insert_row(db, now - 10, 0, 0, 1);     // pending, deferred: the newest pending
            insert_row(db, now, 0, 1, 0);          // delivered, newer
            insert_row(db, now - 5, 1, 0, 0);      // expired, newer
            insert_row(db, now - 60, 3600, 0, 0);  // pending with a lifetime left
            // If the newest time were taken over all rows instead of the pending ones, this row
            // would make it now + 900.
            insert_row(db, now + 900, -1, 1, 1);   // delivered and deferred, newest of all
            // Created at now - 30 with 30 seconds to live, its last second is now, and it still
            // counts. The next row ends at now - 31 + 30 = now - 1 and does not. A lifetime of 0
            // means no expiry, as the first row shows at 100 seconds old.
            insert_row(db, now - 30, 30, 0, 0);    // expires at the end of this very second
            insert_row(db, now - 31, 30, 0, 1);    // expired one second ago
        }
        const auto summary = spool_summary("alpha", base);
        // An unchanged second after the call proves that the summary ran within the second the
        // rows were built for.
        if (now_seconds() != now) continue;
        judged = true;
        ASSERT_TRUE(summary.has_value()) << summary.error();
        // Rows 1, 2, 5 and 7 are pending, which makes 4. Row 2 is deferred, leaving 3. The newest
        // of now - 100, now - 10, now - 60 and now - 30 is now - 10.
        EXPECT_EQ(*summary, (SpoolSummary{4, 3, now - 10}));
        // The same rule as the counts.
        EXPECT_EQ(pending_count("alpha", base).value_or(-1), summary->pending);
        // A failed count turns into -1, which no real count can equal, so an error shows up as a
        // mismatch.
        EXPECT_EQ(pending_count_non_deferred("alpha", base).value_or(-1),
                  summary->pending_non_deferred);
        // And the listing: the same rows, the one expiring this second among them.
        const auto listed = pending_messages("alpha", base);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        std::vector<std::int64_t> ids;
        for (const auto& message : *listed) ids.push_back(message.id);
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 5, 7}));
    }
    // Without this check, five voided attempts would let the test pass with nothing verified.
    EXPECT_TRUE(judged) << "the clock ticked during every attempt";
}

TEST_F(SpoolSummaryTest, ReadsWithoutPurgingOrMarking) {
    const std::int64_t now = now_seconds();
    {
        const auto db = connect();
        insert_row(db, now - 50, 1, 0, 0);  // expired: a purge would delete it
        // With no expiry here and the other row long expired, the expected summary stays the same
        // if the clock ticks, so no retry loop is needed.
        insert_row(db, now - 7, 0, 0, 0);
    }
    const auto before = rows();
    // Both rows must be there first: had opening the spool already dropped the expired one, the
    // comparison at the end would prove nothing.
    ASSERT_EQ(before.size(), 2u);
    // The second round would expose a first summary that changed what the next one sees.
    for (int round = 0; round < 2; ++round) {
        const auto summary = spool_summary("alpha", base);
        ASSERT_TRUE(summary.has_value()) << summary.error();
        EXPECT_EQ(*summary, (SpoolSummary{1, 1, now - 7}));
    }
    EXPECT_EQ(rows(), before);
}

TEST_F(SpoolSummaryTest, LeasedCountsHandedOutMessagesUntilReleasedAndNothingElse) {
    EXPECT_EQ(leased_count("alpha", base), 0);  // no spool
    const std::int64_t now = now_seconds();
    {
        const auto db = connect();
        insert_row(db, now - 5, 0, 0, 0);
        insert_row(db, now - 4, 0, 0, 1);  // deferred counts too
        insert_row(db, now - 3, 0, 0, 0);
    }
    EXPECT_EQ(leased_count("alpha", base), 0);  // no leases table yet
    auto held =
        hand_out("alpha", HandOutOptions{DrainScope::All, std::chrono::seconds(60), 2}, base);
    ASSERT_TRUE(held.has_value()) << held.error();
    // The last option caps the hand-out at two of the three messages, leaving one for the second
    // hand-out.
    ASSERT_EQ(held->messages().size(), 2u);
    const auto before = rows();
    EXPECT_EQ(leased_count("alpha", base), 2);
    EXPECT_EQ(spool_summary("alpha", base)->pending, 1);
    EXPECT_EQ(rows(), before);  // a look only

    auto other = hand_out("alpha", HandOutOptions{}, base);
    ASSERT_TRUE(other.has_value()) << other.error();
    // The default options take the one message left, so 2 + 1 are leased.
    EXPECT_EQ(leased_count("alpha", base), 3);
    ASSERT_TRUE(other->release().has_value());  // confirmed: delivered for good
    EXPECT_EQ(leased_count("alpha", base), 2);
    ASSERT_TRUE(held->put_back().has_value());  // pending again, not leased
    EXPECT_EQ(leased_count("alpha", base), 0);
    // Of three messages one was delivered by the release, and the two put back are pending again.
    EXPECT_EQ(spool_summary("alpha", base)->pending, 2);
}

TEST_F(SpoolSummaryTest, AHandedOutMessageThatHasExpiredIsNotLeased) {
    const std::int64_t now = now_seconds();
    {
        const auto db = connect();
        insert_row(db, now, 2, 0, 0);  // expires in 2 s
        insert_row(db, now, 0, 0, 0);
    }
    auto held = hand_out("alpha", HandOutOptions{}, base);
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_EQ(held->messages().size(), 2u);
    EXPECT_EQ(leased_count("alpha", base), 2);
    {
        // The first one's time passes while it is held.
        const auto db = connect();
        // Moving the creation time back 10 seconds expires the 2-second message without sleeping:
        // its lifetime now ends at now - 8. The condition spares the message with no expiry, which
        // stays leased.
        ASSERT_TRUE(sqlite::execute(db.get(),
                                    "UPDATE messages SET created_at = created_at - 10 "
                                    "WHERE ttl_seconds > 0")
                        .has_value());
    }
    EXPECT_EQ(leased_count("alpha", base), 1);
}

TEST_F(SpoolSummaryTest, EmptySpoolHasNoNewestTime) {
    (void)connect();
    const auto summary = spool_summary("alpha", base);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(*summary, SpoolSummary{});
}

TEST_F(SpoolSummaryTest, MissingSpoolGivesZerosAndCreatesNothing) {
    const std::vector<std::pair<std::string, std::function<void()>>> setups = {
        {"no perch directory", [] {}},
        {"perch directory without spool",
         [&] { ASSERT_TRUE(fs::create_directory(base / "alpha")); }},
        {"a file where the perch directory would be",
         [&] { testing::write_bytes(base / "alpha", "not a directory"); }},
    };
    for (const auto& [name, setup] : setups) {
        // Clears whatever the previous case left, be it a directory or a plain file.
        fs::remove_all(base / "alpha");
        setup();
        // Taken after the setup, since the cases differ: the first leaves nothing at the path, the
        // other two leave something that must survive the look.
        const bool existed = fs::exists(base / "alpha");
        const auto summary = spool_summary("alpha", base);
        ASSERT_TRUE(summary.has_value()) << name << ": " << summary.error();
        EXPECT_EQ(*summary, SpoolSummary{}) << name;
        EXPECT_EQ(fs::exists(base / "alpha"), existed) << name;
        EXPECT_FALSE(fs::exists(base / "alpha" / SPOOL_FILE)) << name;
    }
}

// The counterpart of the missing spool: once something stands at the database path, failing to
// read it must come back as an error, not as zeros.
TEST_F(SpoolSummaryTest, SpoolThatExistsButCannotBeReadIsAnError) {
    const std::vector<std::pair<std::string, std::function<void()>>> setups = {
        {"spool.db is a directory",
         [&] { ASSERT_TRUE(fs::create_directories(base / "alpha" / SPOOL_FILE)); }},
        {"spool.db is not a database",
         [&] {
             ASSERT_TRUE(fs::create_directories(base / "alpha"));
             // SQLite accepts an empty file as an empty database, so the file gets content that
             // lacks the SQLite header.
             testing::write_bytes(base / "alpha" / SPOOL_FILE,
                                  std::string(4096, 'x') + "certainly not SQLite");
         }},
    };
    for (const auto& [name, setup] : setups) {
        fs::remove_all(base / "alpha");
        setup();
        const auto summary = spool_summary("alpha", base);
        ASSERT_FALSE(summary.has_value()) << name;
        EXPECT_TRUE(std::holds_alternative<SpoolSqliteFailure>(summary.error().kind))
            << name << ": " << summary.error();
    }
}

// Which ids are stored: every state of a row counts (pending, delivered,
// expired but not purged), an id never stored or deleted does not, the order
// asked is kept, and looking changes nothing.
TEST_F(SpoolSummaryTest, StoredIdsAreTheRowsThereWhateverTheirState) {
    const std::int64_t now = now_seconds();
    {
        const auto db = connect();
        insert_row(db, now - 5, 0, 0, 0);   // 1: pending
        insert_row(db, now - 5, 0, 1, 0);   // 2: delivered
        insert_row(db, now - 50, 1, 0, 0);  // 3: expired, not purged
        insert_row(db, now - 5, 0, 0, 1);   // 4: deleted below
        ASSERT_TRUE(sqlite::execute(db.get(), "DELETE FROM messages WHERE id = 4").has_value());
    }
    const auto before = rows();
    const std::vector<std::int64_t> asked = {3, 9, 1, 4, 2, -1};
    const auto stored = stored_message_ids("alpha", asked, base);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // Of the ids asked, 9 and -1 were never stored and 4 was deleted; 3, 1 and 2 remain in the
    // order asked, not in id order.
    EXPECT_EQ(*stored, (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(rows(), before);

    // A perch without a spool gives an empty list, not an error, and its directory is not created.
    const auto none = stored_message_ids("beta", asked, base);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(base / "beta"));

    fs::remove_all(base / "alpha");
    ASSERT_TRUE(fs::create_directories(base / "alpha" / SPOOL_FILE));
    const auto unreadable = stored_message_ids("alpha", asked, base);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(std::holds_alternative<SpoolSqliteFailure>(unreadable.error().kind))
        << unreadable.error();
    const auto refused = stored_message_ids("../alpha", asked, base);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (SpoolError{InvalidPerchId{"../alpha"}}));
}

TEST_F(SpoolSummaryTest, RefusesIdsThatAreNotOnePathComponent) {
    for (const std::string id : {"", "..", "../alpha", "a/b", "a\\b", "a:b"}) {
        // The base is a level below `base`, so "../alpha" would resolve to a path inside `base`,
        // where the emptiness check at the end would notice anything created.
        const auto summary = spool_summary(id, base / "inner");
        ASSERT_FALSE(summary.has_value()) << id;
        EXPECT_EQ(summary.error(), (SpoolError{InvalidPerchId{id}})) << id;
    }
    EXPECT_TRUE(fs::is_empty(base));
}

}  // namespace
}  // namespace vesk
