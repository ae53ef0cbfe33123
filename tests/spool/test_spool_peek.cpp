// Looking at a spool without taking anything: peek, the counts, and which
// rows every listing can read.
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

#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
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

// --- reading ---------------------------------------------------------------

TEST_F(SpoolTest, PeekListsInOrderAndMarksNothing) {
    // The clock is read on both sides of the two enqueues, so the stored times can be checked as a
    // range. An exact comparison would fail whenever a second ticks over in between.
    const auto before = now_seconds();
    ASSERT_TRUE(spool_message("alpha", "alice", "hello", base).has_value());
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "world", base).has_value());
    const auto after = now_seconds();

    const auto first = peek_all("alpha", base);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_LT((*first)[0].id, (*first)[1].id);
    EXPECT_EQ((*first)[0].from_id, "alice");
    EXPECT_EQ((*first)[0].body, "hello");
    EXPECT_EQ((*first)[1].from_id, "bob");
    EXPECT_EQ((*first)[1].body, "world");
    for (const auto& message : *first) {
        EXPECT_GE(message.created_at, before);
        EXPECT_LE(message.created_at, after);
    }
    // An equal second listing shows that the first one consumed nothing, and the flags then
    // confirm it in the table itself.
    EXPECT_EQ(peek_all("alpha", base).value(), *first);
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(SpoolTest, CountsLeaveOutDeliveredAndOnlyTheNonDeferredCountLeavesOutDeferred) {
    ASSERT_TRUE(spool_message_deferred("alpha", "a", "1", base).has_value());
    ASSERT_TRUE(spool_message_deferred("alpha", "a", "2", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "a", "3", base).has_value());
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 3);
    EXPECT_EQ(pending_count_non_deferred("alpha", base).value_or(-1), 1);

    // Rows 1 and 2 are deferred and 3 is ordinary. Marking 1 and 3 takes one of each kind away,
    // which leaves only row 2: one pending message, none of them non-deferred.
    exec(connect(), "UPDATE messages SET delivered = 1 WHERE id IN (1, 3)");
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 1);
    EXPECT_EQ(pending_count_non_deferred("alpha", base).value_or(-1), 0);
    // A spool nothing was sent to counts as 0. The fallback of -1 keeps an error from passing as
    // that zero.
    EXPECT_EQ(pending_count("fresh", base).value_or(-1), 0);
}

TEST_F(SpoolTest, ListingsSkipUnreadableRowsAndLeaveThemPending) {
    {
        const auto db = connect();
        insert_row(db, "a", "good-1", 1);
        // SQLite keeps a blob literal as a blob even in a text column, so from_id has the wrong
        // storage type here while the body is fine.
        exec(db, "INSERT INTO messages (from_id, body, created_at) VALUES (X'61', 'blob', 1)");
        insert_row(db, "a", "good-2", 1);
        // The cast gives the value text type while its bytes are not valid UTF-8, so this row
        // fails on its content and not on its type like the one before.
        exec(db,
             "INSERT INTO messages (from_id, body, created_at) "
             "VALUES ('a', CAST(X'c328' AS TEXT), 1)");
        // Its time only informs: listed and handed out alike, its time read as 0.
        exec(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'late', 'soon')");
    }
    // peek lists exactly what the drain then hands out.
    const auto peeked = peek_all("alpha", base).value();
    // Ids follow the order of insertion, so the gaps at 2 and 4 are the blob sender and the
    // malformed body. Row 5 stays in although its created_at is text.
    EXPECT_EQ(ids_of(peeked), (std::vector<std::int64_t>{1, 3, 5}));
    ASSERT_EQ(peeked.size(), 3u);
    EXPECT_EQ(peeked.back().body, "late");
    EXPECT_EQ(peeked.back().created_at, 0);
    EXPECT_EQ(ids_of(pending_messages("alpha", base).value()), ids_of(peeked));
    EXPECT_EQ(drain_all("alpha", base).value(),
              (std::vector<std::string>{"__REPLY_TO__:a\ngood-1", "__REPLY_TO__:a\ngood-2",
                                        "__REPLY_TO__:a\nlate"}));
    // Draining marks only what it handed out. Rows 2 and 4 keep 0, and since the count does not
    // test whether a row can be read, it still reports those 2 after a drain that left nothing
    // readable behind.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1, 0, 1}));
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 2);
}

}  // namespace
}  // namespace vesk
