// mark_pending_delivered: marks the pending ones of the given ids, all or
// none, returns which, and creates nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "spool/mark.hpp"
#include "spool/spool.hpp"
#include "spool/sqlite.hpp"
#include "spool/store.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class SpoolMark : public ::testing::Test {
  protected:
    // The members depend on their order: dir has to exist before home and base are derived from
    // it. Both are only paths below it, so a fresh test starts with no spool directory at all,
    // which CreatesNothing relies on.
    testing::TempDir dir;
    testing::ScopedEnv home{"RUQ_HOME", (dir / "home").string()};
    fs::path base = dir / "spools";

    // The delivered column of every row, in id order.
    std::vector<std::int64_t> delivered() {
        auto db = open_spool("beta", base);
        EXPECT_TRUE(db.has_value());
        auto rows = sqlite::prepare(db->get(), "SELECT delivered FROM messages ORDER BY id");
        EXPECT_TRUE(rows.has_value());
        std::vector<std::int64_t> values;
        // value_or(false) ends the loop on a failed step just as on the last row, so a read error
        // shows up as a vector that is too short in the caller's comparison.
        while (sqlite::step(*rows).value_or(false))
            values.push_back(*sqlite::column_int64(rows->get(), 0));
        return values;
    }
};

TEST_F(SpoolMark, MarksOnlyPendingIdsAndReturnsThemOnceInTheGivenOrder) {
    for (const char* body : {"one", "two", "three", "four", "five"}) {
        ASSERT_TRUE(
            spool_message_with("beta", "alpha", body, EnqueueOptions{.ttl_seconds = 60}, base));
    }
    const std::vector<std::int64_t> first = {1};
    ASSERT_TRUE(mark_delivered("beta", first, base));
    {
        auto db = open_spool("beta", base);
        ASSERT_TRUE(db.has_value());
        // With a lifetime of 60 and created_at 0, row 5 ended 60 seconds after the epoch. It is
        // expired but still has delivered = 0, so the delivered column alone cannot explain why it
        // is passed over.
        ASSERT_TRUE(sqlite::execute(db->get(), "UPDATE messages SET created_at = 0 WHERE id = 5"));
    }
    // Traced in order: 4 is pending and taken, 1 was marked above, 2 is taken, the second 4 is a
    // repeat, 999 has no row, 5 is expired and the second 2 is a repeat. That leaves {4, 2}, in
    // the order given and not in id order.
    const std::vector<std::int64_t> ids = {4, 1, 2, 4, 999, 5, 2};
    const auto marked = mark_pending_delivered("beta", ids, base);
    ASSERT_TRUE(marked.has_value()) << marked.error();
    EXPECT_EQ(*marked, (std::vector<std::int64_t>{4, 2}));
    // The expired row is left as it was, like the unknown id.
    EXPECT_EQ(delivered(), (std::vector<std::int64_t>{1, 1, 0, 1, 0}));
}

TEST_F(SpoolMark, CreatesNothing) {
    const std::vector<std::int64_t> ids = {1, 2};
    const auto none = mark_pending_delivered("beta", ids, base);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
    // No ids at all is a success as well. The check on base comes after both calls, so it covers
    // the list of absent ids and the empty list together.
    const auto empty = mark_pending_delivered("beta", {}, base);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(fs::exists(base));
    const auto invalid = mark_pending_delivered("../x", ids, base);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), SpoolError{InvalidPerchId{"../x"}});
}

TEST_F(SpoolMark, AFailingMarkMarksNone) {
    for (const char* body : {"one", "two", "three"})
        ASSERT_TRUE(spool_message("beta", "", body, base));
    {
        auto db = open_spool("beta", base);
        ASSERT_TRUE(db.has_value());
        // The trigger lets rows 1 and 2 through and aborts at 3, the last id given. Three zeros at
        // the end therefore show that marks already made were undone, not merely that the first
        // update failed.
        ASSERT_TRUE(sqlite::execute(db->get(),
                                    "CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages "
                                    "WHEN NEW.id = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    const std::vector<std::int64_t> ids = {1, 2, 3};
    const auto marked = mark_pending_delivered("beta", ids, base);
    ASSERT_FALSE(marked.has_value());
    EXPECT_NE(marked.error().describe().find("refused"), std::string::npos) << marked.error();
    EXPECT_EQ(delivered(), (std::vector<std::int64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace vesk
