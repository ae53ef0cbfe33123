// Enqueueing into a spool: the stored values, refused texts and lifetimes,
// the marker, and expiry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"
#include "spool/summary.hpp"
#include "support/fixtures.hpp"
#include "support/spool_fixture.hpp"
#include "support/statement_log.hpp"

namespace vesk {
namespace {

using namespace std::string_literals;
using testing::now_seconds;
using testing::ScopedEnv;
using testing::SpoolTest;
using testing::TempDir;

// --- enqueue --------------------------------------------------------------

TEST_F(SpoolTest, EnqueueStoresTheValuesAndTheDeferredFlag) {
    const auto before = now_seconds();
    ASSERT_TRUE(spool_message("alpha", "alice", "hello", base).has_value());
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "later", base).has_value());
    const auto after = now_seconds();

    const auto db = connect();
    EXPECT_EQ(ints(db, "SELECT deferred FROM messages ORDER BY id"),
              (std::vector<std::int64_t>{0, 1}));
    // One sum checks two columns: 0 stands for no lifetime and not yet delivered, the defaults for
    // both ways of sending.
    EXPECT_EQ(ints(db, "SELECT ttl_seconds + delivered FROM messages ORDER BY id"),
              (std::vector<std::int64_t>{0, 0}));
    for (const std::int64_t created_at : ints(db, "SELECT created_at FROM messages")) {
        EXPECT_GE(created_at, before);
        EXPECT_LE(created_at, after);
    }
}

TEST_F(SpoolTest, TextThatIsNotUtf8IsRefusedWithNothingWritten) {
    struct Case {
        std::string from_id;
        std::string body;
        std::string refused;
    };
    // The last case has two bad texts and expects from_id, which fixes the order of the checks:
    // the sender is judged before the body.
    const Case cases[] = {
        {"\xff", "ok", "from_id"},
        {"ok", "caf\xc3", "body"},
        {"ok", "\xed\xa0\x80", "body"},  // an encoded surrogate
        {"\xc0\xaf", "\xff", "from_id"},
    };
    // With the home's own directory as base, the spool and the marker would share one perch
    // directory, so a single existence check at the end covers both.
    const auto veskery = veskery_dir();
    for (const Case& c : cases) {
        // The ordinary and the deferred enqueue must refuse with the same error, naming the field
        // at fault.
        const SpoolError refused{SpoolInvalidText{c.refused}};
        EXPECT_EQ(spool_message("alpha", c.from_id, c.body, veskery).error(), refused);
        EXPECT_EQ(spool_message_deferred("alpha", c.from_id, c.body, veskery).error(), refused);
    }
    // Neither the spool nor the marker's directory was created.
    EXPECT_FALSE(std::filesystem::exists(veskery / "alpha"));
}

TEST_F(SpoolTest, MarkerIsWrittenEmptyIntoTheHomePerchDirectory) {
    const auto veskery = veskery_dir();
    ASSERT_TRUE(spool_message("alpha", "a", "b", veskery).has_value());
    const auto marker = veskery / "alpha" / HAS_MESSAGES_MARKER;
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);

    // An existing marker is truncated, also by the deferred enqueue.
    testing::write_bytes(marker, "stale");
    ASSERT_TRUE(spool_message_deferred("alpha", "a", "b", veskery).has_value());
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
}

// The marker goes into the home's perch directory, where peers watch for it,
// whatever base the enqueue was given; nothing is written beside a spool that
// lies elsewhere.
TEST_F(SpoolTest, MarkerLandsInTheHomesPerchDirectoryWhateverTheBase) {
    const auto home_perch = veskery_dir() / "alpha";
    // The directory has to be made by the test, because an enqueue with another base does not
    // create it and would then leave no marker to find.
    std::filesystem::create_directories(home_perch);
    const auto marker = home_perch / HAS_MESSAGES_MARKER;
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "ordinary");
        // Removing the marker in each round ties its presence to the enqueue of that round.
        // Otherwise the deferred round would pass on the file the ordinary one left behind.
        std::filesystem::remove(marker);
        const auto stored = deferred ? spool_message_deferred("alpha", "a", "b", base)
                                     : spool_message("alpha", "a", "b", base);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        ASSERT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(std::filesystem::file_size(marker), 0u);
        EXPECT_TRUE(std::filesystem::exists(base / "alpha" / SPOOL_FILE));
        EXPECT_FALSE(std::filesystem::exists(base / "alpha" / HAS_MESSAGES_MARKER));
    }
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 2);
    // The home holds the marker alone: the spool stayed below its base.
    EXPECT_FALSE(std::filesystem::exists(home_perch / SPOOL_FILE));
}

TEST_F(SpoolTest, MarkerFailureIsIgnored) {
    // Another base: the home's perch directory does not exist and is not
    // created for the marker.
    ASSERT_TRUE(spool_message("alpha", "a", "b", base).has_value());
    EXPECT_FALSE(std::filesystem::exists(home.path() / VESKERY_DIR_NAME / "alpha"));

    // A directory where the marker belongs cannot be truncated.
    const auto veskery = veskery_dir();
    // A directory takes the marker's name, so writing the marker has to fail while the spool
    // beside it can still be created. The enqueue must report success and the message must be
    // counted: the marker is only a hint, the row is what matters.
    std::filesystem::create_directories(veskery / "beta" / HAS_MESSAGES_MARKER);
    ASSERT_TRUE(spool_message("beta", "a", "b", veskery).has_value());
    EXPECT_EQ(pending_count("beta", veskery).value_or(-1), 1);
}

TEST_F(SpoolTest, FailedInsertWritesNoMarker) {
    const auto veskery = veskery_dir();
    {
        // Opening creates the spool with its table, which the trigger needs. The block closes this
        // connection before the enqueue opens its own.
        auto db = open_spool("alpha", veskery);
        ASSERT_TRUE(db.has_value());
        exec(*db,
             "CREATE TRIGGER refuse BEFORE INSERT ON messages "
             "BEGIN SELECT RAISE(ABORT, 'no inserts'); END");
    }
    const auto stored = spool_message("alpha", "a", "b", veskery);
    ASSERT_FALSE(stored.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&stored.error().kind);
    ASSERT_NE(failure, nullptr) << stored.error();
    // RAISE(ABORT) makes SQLite fail with a constraint error, and the trigger's own text has to
    // arrive unchanged as the message.
    EXPECT_EQ(failure->code, SQLITE_CONSTRAINT);
    EXPECT_EQ(failure->message, "no inserts");
    // The spool already lies in this directory, so a marker could have been written. Its absence
    // shows that it comes only after a successful insert, and peers are not called to a message
    // that was not stored.
    EXPECT_FALSE(std::filesystem::exists(veskery / "alpha" / HAS_MESSAGES_MARKER));
}

// --- expiry -------------------------------------------------------------------

TEST_F(SpoolTest, ExpiryHoldsAtTheBoundarySecondAndOnlyReadsPurge) {
    using Run = std::function<std::string(std::string_view, const std::filesystem::path&)>;
    // Ends each text with a bar, so a list can be compared as one string and the number of entries
    // stays visible.
    const auto join = [](const std::vector<std::string>& texts) {
        std::string joined;
        for (const auto& text : texts) joined.append(text).append("|");
        return joined;
    };
    struct Case {
        std::string name;
        Run run;
        std::string result;
        std::vector<std::int64_t> remaining_ids;
    };
    // Rows 1 and 5 are the expired ones. Counting leaves them in the file, while peeking and
    // draining delete them, so the surviving ids tell the two kinds of operation apart.
    const std::vector<std::int64_t> all{1, 2, 3, 4, 5, 6};
    const std::vector<std::int64_t> purged{2, 3, 4, 6};
    // Three messages are live, and the one named negative is deferred, so the non-deferred count
    // is 2 and the non-deferred drain leaves it out. Drained rows are marked and not deleted,
    // which is why every drain leaves the same ids as the peek. Even drain-one, which hands out a
    // single message, purges all expired rows.
    const Case cases[] = {
        {"count", [](auto id, auto& b) { return std::to_string(pending_count(id, b).value()); },
         "3", all},
        {"count-nd",
         [](auto id, auto& b) { return std::to_string(pending_count_non_deferred(id, b).value()); },
         "2", all},
        {"peek",
         [](auto id, auto& b) {
             // Bodies come out of a peek bare, while the drains put a reply line with the sender
             // in front, hence the different expected texts.
             std::string bodies;
             const auto messages = peek_all(id, b).value();
             for (const auto& m : messages) bodies.append(m.body).append("|");
             return bodies;
         },
         "boundary|zero|negative|", purged},
        {"drain-all", [&](auto id, auto& b) { return join(drain_all(id, b).value()); },
         "__REPLY_TO__:b\nboundary|__REPLY_TO__:z\nzero|__REPLY_TO__:n\nnegative|", purged},
        {"drain-nd", [&](auto id, auto& b) { return join(drain_non_deferred(id, b).value()); },
         "__REPLY_TO__:b\nboundary|__REPLY_TO__:z\nzero|", purged},
        {"drain-one", [](auto id, auto& b) { return drain_one(id, b).value().value_or("none"); },
         "__REPLY_TO__:b\nboundary", purged},
    };
    for (const Case& c : cases) {
        // The judgement needs the operation to see the second the rows were
        // crafted in; a tick in between makes the attempt void.
        bool judged = false;
        for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
            // The attempt number is part of the id, so a void attempt leaves its rows in a spool
            // of its own and the next one starts again with id 1.
            const std::string id = c.name + "-" + std::to_string(attempt);
            const auto now = now_seconds();
            craft_expiry_rows(connect(id), now);
            const std::string result = c.run(id, base);
            const auto remaining = ints(connect(id), "SELECT id FROM messages ORDER BY id");
            // The clock is compared after the operation and the listing. If it still shows the
            // same second, the operation ran within that second too, and the boundary row was
            // judged at exactly its last moment.
            if (now_seconds() != now) continue;
            judged = true;
            EXPECT_EQ(result, c.result) << c.name;
            EXPECT_EQ(remaining, c.remaining_ids) << c.name;
        }
        // Five void attempts in a row would otherwise let the case pass without a single
        // comparison.
        EXPECT_TRUE(judged) << c.name;
    }
}

TEST_F(SpoolTest, EnqueueWithOptionsStoresTheLifetimeAndTheDeferredFlag) {
    struct Case {
        EnqueueOptions options;
        std::int64_t ttl_seconds;
        std::int64_t deferred;
    };
    // In the last case created_at + ttl_seconds lies beyond the 64-bit range. The message still
    // has to count as pending at the end, so the expiry test must not wrap round to a time in the
    // past.
    const Case cases[] = {
        {{}, 0, 0},
        {{.deferred = true}, 0, 1},
        {{.ttl_seconds = 60}, 60, 0},
        {{.deferred = true, .ttl_seconds = 1}, 1, 1},
        {{.ttl_seconds = INT64_MAX}, INT64_MAX, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(spool_message_with("alpha", "a", "b", c.options, base).has_value());
    }
    const auto ttls = ints(connect(), "SELECT ttl_seconds FROM messages ORDER BY id");
    const auto deferred = ints(connect(), "SELECT deferred FROM messages ORDER BY id");
    // Ids follow the order of the cases, so the index of a row is the index of its case. The sizes
    // are asserted first because the loop below reads both vectors by that index.
    ASSERT_EQ(ttls.size(), std::size(cases));
    ASSERT_EQ(deferred.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ttls[i], cases[i].ttl_seconds) << i;
        EXPECT_EQ(deferred[i], cases[i].deferred) << i;
    }
    // A message that never expires is still counted.
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 5);
}

TEST_F(SpoolTest, NegativeLifetimeIsRefusedWithNothingCreated) {
    const auto stored = spool_message_with("fresh", "a", "b", {.ttl_seconds = -1}, base);
    ASSERT_FALSE(stored.has_value());
    // The error carries the refused value itself. The two checks after it cover both places an
    // enqueue could touch, the spool below base and the perch directory in the home.
    EXPECT_EQ(stored.error(), SpoolError{SpoolInvalidLifetime{-1}});
    EXPECT_FALSE(std::filesystem::exists(base / "fresh"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / VESKERY_DIR_NAME / "fresh"));
}

// A lifetime of 60 s: counted while created_at + 60 is not before now,
// gone from the count a second later and deleted by the next peek.
TEST_F(SpoolTest, LifetimeEndsOneSecondAfterCreatedAtPlusTtl) {
    struct Case {
        std::int64_t age;
        std::int64_t counted;
        std::vector<std::int64_t> left_after_peek;
    };
    // Take now as 1000. An age of 60 gives created_at 940 and an end at 1000, which is not before
    // now, so the message counts. An age of 61 gives 939 and an end at 999, so it is gone.
    const Case cases[] = {{60, 1, {1}}, {61, 0, {}}};
    for (const Case& c : cases) {
        bool judged = false;
        for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
            const std::string id = "ttl-" + std::to_string(c.age) + "-" + std::to_string(attempt);
            ASSERT_TRUE(spool_message_with(id, "a", "b", {.ttl_seconds = 60}, base).has_value());
            const auto now = now_seconds();
            // Moves the message into the past instead of waiting a minute. No WHERE is needed
            // because the spool holds this one row.
            exec(connect(id), "UPDATE messages SET created_at = " + std::to_string(now - c.age));
            // The count has to come before the peek. The peek deletes an expired row, so counting
            // afterwards would give 0 even if the count itself ignored lifetimes.
            const auto counted = pending_count(id, base);
            const auto peeked = peek_all(id, base);
            if (now_seconds() != now) continue;  // a tick in between voids the attempt
            judged = true;
            EXPECT_EQ(counted.value_or(-1), c.counted) << c.age;
            ASSERT_TRUE(peeked.has_value());
            EXPECT_EQ(ids_of(*peeked), c.left_after_peek) << c.age;
            // Reading the table directly separates a row that was deleted from one the peek merely
            // left out of its listing.
            EXPECT_EQ(ints(connect(id), "SELECT id FROM messages"), c.left_after_peek) << c.age;
        }
        EXPECT_TRUE(judged) << c.age;
    }
}

}  // namespace
}  // namespace vesk
