// The specified drains, marking delivered, the exclusive drains and
// returning drained messages to pending.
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

// A non-empty from_id turns into a "__REPLY_TO__:" line in front of the body, while an empty one
// leaves the bare body. Ids rise in the order messages are stored, so the expected list is simply
// the texts in storing order.
TEST_F(SpoolTest, DrainAllDeliversTextsByteForByteInIdOrder) {
    struct Case {
        std::string from_id;
        std::string body;
        std::string text;
    };
    // The s suffix on the NUL rows matters: a plain literal would be read as a C string and end at
    // its first zero byte. The split before "e " matters too, since e is a hex digit and would
    // otherwise be taken into the \x9f escape. The last row shows that a sender is neither trimmed
    // nor escaped, even when it contains the prefix itself, and that SQL in a body stays plain
    // text.
    const Case cases[] = {
        {"alice", "normal", "__REPLY_TO__:alice\nnormal"},
        {"", "hello", "hello"},
        {"bob", "", "__REPLY_TO__:bob\n"},
        {"", "", ""},
        {"carol", "two\nlines\r\n", "__REPLY_TO__:carol\ntwo\nlines\r\n"},
        {"zo\xc3\xab",
         "gr\xc3\xbc\xc3\x9f"
         "e \xf0\x9f\x90\xa6",
         "__REPLY_TO__:zo\xc3\xab\ngr\xc3\xbc\xc3\x9f"
         "e \xf0\x9f\x90\xa6"},
        // Multi-byte characters after a run of more than eight ASCII bytes.
        {"ascii-sender", "sixteen ascii by\xc3\xa9 \xf0\x9f\x90\xa6",
         "__REPLY_TO__:ascii-sender\nsixteen ascii by\xc3\xa9 \xf0\x9f\x90\xa6"},
        {"n\0ul"s, "a\0b"s, "__REPLY_TO__:n\0ul\na\0b"s},
        {" __REPLY_TO__:x ", "'; DROP TABLE messages; --",
         "__REPLY_TO__: __REPLY_TO__:x \n'; DROP TABLE messages; --"},
    };
    // The expected texts are collected in the same loop that stores the messages, so the two
    // orders cannot drift apart when a case is added.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Deferred and ordinary messages alike, in the order they came.
        const auto stored = i % 2 == 0 ? spool_message("alpha", c.from_id, c.body, base)
                                       : spool_message_deferred("alpha", c.from_id, c.body, base);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        expected.push_back(c.text);
    }
    // A check on the table itself, counted in bytes: 13 for "__REPLY_TO__:", 5 for "alice", 1 for
    // the newline and 6 for "normal" make 25.
    EXPECT_EQ(cases[0].text.size(), 25u);

    EXPECT_EQ(drain_all("alpha", base).value(), expected);
    // The first drain marked what it returned, so a repeat finds nothing pending. That is a
    // success with an empty list, not an error.
    EXPECT_EQ(drain_all("alpha", base).value(), std::vector<std::string>{});
    // Delivered rows stay in the table.
    EXPECT_EQ(delivered_flags(), std::vector<std::int64_t>(std::size(cases), 1));
}

TEST_F(SpoolTest, DrainNonDeferredLeavesDeferredMessagesPending) {
    // The deferred message is stored first and gets the lower id, so the drain has to pass over an
    // older row to reach the ordinary one.
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "deferred", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "alice", "normal", base).has_value());
    EXPECT_EQ(drain_non_deferred("alpha", base).value(),
              std::vector<std::string>{"__REPLY_TO__:alice\nnormal"});
    const auto left = peek_all("alpha", base).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].from_id, "bob");
    EXPECT_EQ(left[0].body, "deferred");

    // A second spool that holds nothing but deferred messages: the drain succeeds with an empty
    // list, and both rows keep delivered at 0.
    ASSERT_TRUE(spool_message_deferred("only", "a", "1", base).has_value());
    ASSERT_TRUE(spool_message_deferred("only", "a", "2", base).has_value());
    EXPECT_EQ(drain_non_deferred("only", base).value(), std::vector<std::string>{});
    EXPECT_EQ(delivered_flags("only"), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(SpoolTest, DrainOneTakesTheOldestIncludingDeferred) {
    // An empty spool gives a successful result holding no message. An error would make value()
    // throw, so the two outcomes cannot be confused here.
    EXPECT_EQ(drain_one("alpha", base).value(), std::nullopt);

    ASSERT_TRUE(spool_message_deferred("alpha", "a", "first", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "", "second", base).has_value());
    // Unlike the non-deferred drain, this one goes by id alone, so the deferred message with id 1
    // comes out before the ordinary one with id 2.
    EXPECT_EQ(drain_one("alpha", base).value(), "__REPLY_TO__:a\nfirst");
    // Exactly one row is marked per call. The flags are listed in id order, so {1, 0} means id 1
    // is delivered and id 2 still waits.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(drain_one("alpha", base).value(), "second");
    EXPECT_EQ(drain_one("alpha", base).value(), std::nullopt);
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1}));
}

// A row that cannot be turned into a message must fail the drain without being marked; otherwise
// it would count as delivered although nobody received it.
TEST_F(SpoolTest, DrainOneReportsARowItCannotReadAndLeavesItPending) {
    struct Case {
        std::string craft;
        SpoolWrongType error;
    };
    // The number in each error is 1 where from_id is bad and 2 where body is. A blob is reported
    // as Text expected, Blob found. CAST(... AS TEXT) relabels bytes without checking them, so the
    // other rows hold text that is not valid UTF-8 and are reported with Text on both sides. In
    // the last row, e2 82 opens a three-byte sequence whose third byte is absent.
    const Case cases[] = {
        {"INSERT INTO messages (from_id, body, created_at) VALUES (X'00ff', 'b', 1)",
         {1, sqlite::ValueType::Text, sqlite::ValueType::Blob}},
        {"INSERT INTO messages (from_id, body, created_at) VALUES ('a', CAST(X'ff' AS TEXT), 1)",
         {2, sqlite::ValueType::Text, sqlite::ValueType::Text}},
        // A bad byte, and a sequence cut short, after more than eight ASCII bytes.
        {"INSERT INTO messages (from_id, body, created_at) "
         "VALUES ('a', CAST(X'41424344454647484950ff' AS TEXT), 1)",
         {2, sqlite::ValueType::Text, sqlite::ValueType::Text}},
        {"INSERT INTO messages (from_id, body, created_at) "
         "VALUES (CAST(X'414243444546474849e282' AS TEXT), 'b', 1)",
         {1, sqlite::ValueType::Text, sqlite::ValueType::Text}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a spool of its own, bad0 to bad3, so its bad row is the oldest and only
        // one there.
        const std::string id = "bad" + std::to_string(n++);
        // The row is written with raw SQL and no message is stored beforehand, so the messages
        // table has to exist by the time connect returns.
        exec(connect(id), c.craft);
        const auto drained = drain_one(id, base);
        ASSERT_FALSE(drained.has_value());
        EXPECT_EQ(drained.error(), SpoolError{c.error});
        EXPECT_EQ(delivered_flags(id), std::vector<std::int64_t>{0});
    }
}

// --- marking ----------------------------------------------------------------

TEST_F(SpoolTest, MarkDeliveredMarksExactlyTheGivenIds) {
    // Ids start at 1 while the bodies count from 0, so body "0" has id 1 and body "2" has id 3.
    // The same offset holds in the later tests that fill a spool this way.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spool_message_deferred("alpha", "a", std::to_string(i), base).has_value());
    }
    const std::vector<std::int64_t> first{1};
    ASSERT_TRUE(mark_delivered("alpha", first, base).has_value());
    EXPECT_EQ(ids_of(peek_all("alpha", base).value()), (std::vector<std::int64_t>{2, 3}));

    // Unknown, repeated and already delivered ids are no error and change nothing else.
    const std::vector<std::int64_t> others{99, 3, 3, 1, -4};
    // 99 and -4 match no row, the first 3 marks its row, and the second 3 and the 1 find theirs
    // already marked. Only id 2 stays pending.
    ASSERT_TRUE(mark_delivered("alpha", others, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1}));

    // An empty list succeeds without opening anything.
    ASSERT_TRUE(mark_delivered("alpha", {}, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1}));
    ASSERT_TRUE(mark_delivered("nobody", {}, base).has_value());
    // The missing directory is the evidence that the call returned before it opened or created a
    // spool.
    EXPECT_FALSE(std::filesystem::exists(base / "nobody"));
}

// A trigger that refuses to mark id 2 makes one statement fail mid-way.
constexpr const char* REFUSE_ID_2 =
    "CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages WHEN NEW.id = 2 "
    "BEGIN SELECT RAISE(ABORT, 'refused'); END";

// RAISE(ABORT) undoes only the statement that hit it. If id 1 was marked by an earlier statement,
// that mark disappears only when the whole call is rolled back, which the all-zero flags check.
TEST_F(SpoolTest, MarkDeliveredIsAllOrNothing) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spool_message("alpha", "a", std::to_string(i), base).has_value());
    }
    // The trigger is stored in the database, not in this connection, so it also fires for the
    // connection that mark_delivered uses. It reacts to updates of delivered, not to inserts.
    exec(connect(), REFUSE_ID_2);

    const std::vector<std::int64_t> ids{1, 2, 3};
    const auto marked = mark_delivered("alpha", ids, base);
    ASSERT_FALSE(marked.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&marked.error().kind);
    ASSERT_NE(failure, nullptr) << marked.error();
    // SQLite's primary code names the broad class of failure and the extended code the exact
    // cause. Both are checked, together with the text given to RAISE, to see that the failure
    // arrives with its details intact.
    EXPECT_EQ(failure->code, SQLITE_CONSTRAINT);
    EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_TRIGGER);
    EXPECT_EQ(failure->message, "refused");
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 0}));

    exec(connect(), "DROP TRIGGER refuse");
    // The same ids go through once the trigger is gone, so a failed call can simply be repeated.
    ASSERT_TRUE(mark_delivered("alpha", ids, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1, 1}));
}

// A drain whose marks cannot all be written hands out nothing and marks
// nothing, so no message is lost.
TEST_F(SpoolTest, DrainThatCannotMarkEveryMessageMarksNone) {
    using Drain = std::function<std::expected<std::vector<std::string>, SpoolError>(
        std::string_view, const std::filesystem::path&)>;
    // The lambdas bring both drains to one callable type. Each name also serves as the spool id,
    // which keeps the trigger and rows of one drain away from the other.
    const std::pair<const char*, Drain> drains[] = {
        {"all", [](std::string_view id, const auto& at) { return drain_all(id, at); }},
        {"non-deferred",
         [](std::string_view id, const auto& at) { return drain_non_deferred(id, at); }}};
    for (const auto& [name, drain] : drains) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(spool_message(name, "a", std::to_string(i), base).has_value());
        }
        exec(connect(name), REFUSE_ID_2);

        const auto drained = drain(name, base);
        ASSERT_FALSE(drained.has_value()) << name;
        EXPECT_NE(std::get_if<SpoolSqliteFailure>(&drained.error().kind), nullptr);
        EXPECT_EQ(delivered_flags(name), (std::vector<std::int64_t>{0, 0, 0})) << name;

        exec(connect(name), "DROP TRIGGER refuse");
        // All three messages come out of the second attempt, including id 1, whose mark came
        // before the refusal in id order. Had that mark survived, "0" would be lost.
        EXPECT_EQ(drain(name, base).value(),
                  (std::vector<std::string>{"__REPLY_TO__:a\n0", "__REPLY_TO__:a\n1",
                                            "__REPLY_TO__:a\n2"}))
            << name;
    }
}

// --- exclusive drains and returning to pending ----------------------------------

TEST_F(SpoolTest, DrainMessagesReturnsTheMessagesOfItsScope) {
    // drained and left together cover ids 1 to 3, with no id in both. Id 1 is the deferred message
    // in each spool.
    struct Case {
        DrainScope scope;
        std::vector<std::int64_t> drained;
        std::vector<std::int64_t> left;
    };
    // NonDeferred skips id 1, whereas One takes it, because One picks the oldest pending row
    // whether or not it is deferred.
    const Case cases[] = {
        {DrainScope::All, {1, 2, 3}, {}},
        {DrainScope::NonDeferred, {2, 3}, {1}},
        {DrainScope::One, {1}, {2, 3}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "scope" + std::to_string(n++);
        ASSERT_TRUE(spool_message_deferred(id, "a", "first", base).has_value());
        ASSERT_TRUE(spool_message(id, "", "second", base).has_value());
        ASSERT_TRUE(spool_message(id, "c", "third", base).has_value());
        // The records as the listing shows them, times included.
        const auto listed = peek_all(id, base).value();
        std::vector<SpooledMessage> expected;
        // The listing has to be taken before the drain, since drained rows no longer show up in
        // it. Filtering it keeps its order, so the comparison below checks the order of the
        // drained records as well as their contents.
        for (const SpooledMessage& message : listed) {
            if (std::ranges::find(c.drained, message.id) != c.drained.end()) {
                expected.push_back(message);
            }
        }

        const auto drained = drain_messages(id, c.scope, base);
        ASSERT_TRUE(drained.has_value()) << drained.error();
        EXPECT_EQ(*drained, expected) << id;
        EXPECT_EQ(ids_of(peek_all(id, base).value()), c.left) << id;
    }
    // Nothing pending: an empty list from every scope.
    for (const DrainScope scope : {DrainScope::All, DrainScope::NonDeferred, DrainScope::One}) {
        // The scope0 spool was emptied by the All case above, so it exists and has rows, but none
        // are pending. Scope One also answers with an empty list here, where drain_one would
        // answer with no value.
        const auto none = drain_messages("scope0", scope, base);
        ASSERT_TRUE(none.has_value()) << none.error();
        EXPECT_TRUE(none->empty());
    }
}

// A drain returns only the rows it marked itself. A trigger on the mark of
// row 1 marks row 2 as well, just as an overlapping drain would take row 2
// between this drain's listing and its marks: row 2 belongs to that other
// drain and must not be returned a second time.
TEST_F(SpoolTest, DrainLeavesOutRowsAnotherDrainTookMeanwhile) {
    using Drain =
        std::function<std::vector<std::string>(std::string_view, const std::filesystem::path&)>;
    // Turns a record drain into one that returns texts, so that all four drains can be held
    // against the same expected list. The scope is captured by value because the returned lambda
    // outlives this call.
    const auto texts_of = [](DrainScope scope) {
        return [scope](std::string_view id, const std::filesystem::path& b) {
            const auto drained = drain_messages(id, scope, b).value();
            std::vector<std::string> texts;
            for (const auto& message : drained) {
                texts.push_back(delivery_text(message.from_id, message.body));
            }
            return texts;
        };
    };
    const std::pair<const char*, Drain> drains[] = {
        {"all", [](auto id, auto& b) { return drain_all(id, b).value(); }},
        {"non-deferred", [](auto id, auto& b) { return drain_non_deferred(id, b).value(); }},
        {"messages-all", texts_of(DrainScope::All)},
        {"messages-non-deferred", texts_of(DrainScope::NonDeferred)},
    };
    for (const auto& [name, drain] : drains) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(spool_message(name, "a", std::to_string(i), base).has_value());
        }
        // The drain lists ids 1, 2 and 3. Marking 1 makes the trigger mark 2, so the drain's own
        // mark of 2 finds nothing left to change and that message is dropped from the result.
        // Marking 3 works as usual, which leaves bodies "0" and "2".
        exec(connect(name),
             "CREATE TRIGGER other_drain AFTER UPDATE OF delivered ON messages "
             "WHEN NEW.id = 1 AND NEW.delivered = 1 "
             "BEGIN UPDATE messages SET delivered = 1 WHERE id = 2; END");

        EXPECT_EQ(drain(name, base),
                  (std::vector<std::string>{"__REPLY_TO__:a\n0", "__REPLY_TO__:a\n2"}))
            << name;
        // Row 2 is delivered although this drain did not return it: leaving a row out of the
        // result must not put it back to pending.
        EXPECT_EQ(delivered_flags(name), (std::vector<std::int64_t>{1, 1, 1})) << name;
    }
}

// A drain that finds its oldest row taken by another drain between its look
// and its mark moves on to the next one. A trigger marks row 1 itself and
// drops the drain's own update of it, just as if another drain had marked it
// first: the drain's mark changes nothing, and row 2 is the one it returns.
TEST_F(SpoolTest, DrainOneMovesOnWhenAnotherDrainTookTheOldestRowFirst) {
    using Drain =
        std::function<std::optional<std::string>(std::string_view, const std::filesystem::path&)>;
    const std::pair<const char*, Drain> drains[] = {
        {"one", [](auto id, auto& b) { return drain_one(id, b).value(); }},
        {"messages-one",
         [](auto id, auto& b) -> std::optional<std::string> {
             const auto drained = drain_messages(id, DrainScope::One, b).value();
             // The check has to come before front(), which is undefined on an empty vector. It
             // also gives the record drain the same "no message" answer as drain_one.
             if (drained.empty()) return std::nullopt;
             return delivery_text(drained.front().from_id, drained.front().body);
         }},
    };
    for (const auto& [name, drain] : drains) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(spool_message(name, "a", std::to_string(i), base).has_value());
        }
        // RAISE(IGNORE) abandons the update that fired the trigger without an error and keeps what
        // the trigger did before it. The drain therefore sees an update that succeeded but changed
        // no row, which is its only sign that row 1 was taken.
        exec(connect(name),
             "CREATE TRIGGER other_drain BEFORE UPDATE OF delivered ON messages "
             "WHEN OLD.id = 1 AND OLD.delivered = 0 BEGIN "
             "UPDATE messages SET delivered = 1 WHERE id = OLD.id; SELECT RAISE(IGNORE); END");

        EXPECT_EQ(drain(name, base), std::optional<std::string>("__REPLY_TO__:a\n1")) << name;
        // Row 3 stays pending: moving on replaces the lost row with one other and does not take
        // more than one message.
        EXPECT_EQ(delivered_flags(name), (std::vector<std::int64_t>{1, 1, 0})) << name;
    }
}

TEST_F(SpoolTest, ReturnToPendingBringsBackExactlyTheDrainedMessages) {
    // id 1 delivered earlier (history), id 2 deferred, ids 3..5 ordinary.
    for (int i = 0; i < 5; ++i) {
        // i is one less than the id, so i == 1 stores the deferred message with id 2.
        const auto stored = i == 1 ? spool_message_deferred("alpha", "a", std::to_string(i), base)
                                   : spool_message("alpha", "a", std::to_string(i), base);
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }
    const std::vector<std::int64_t> history{1};
    ASSERT_TRUE(mark_delivered("alpha", history, base).has_value());
    // Four messages are pending at this point, ids 2 to 5. The count and the full listing are kept
    // so that the state after the return can be compared with them.
    const auto count_before = pending_count("alpha", base).value();
    const auto listed_before = peek_all("alpha", base).value();

    const auto drained = drain_messages("alpha", DrainScope::NonDeferred, base).value();
    ASSERT_EQ(ids_of(drained), (std::vector<std::int64_t>{3, 4, 5}));
    // Only the deferred id 2 is left. The fallback of -1 can never equal a real count, so a failed
    // query shows up as a mismatch.
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 1);

    const auto ids = ids_of(drained);
    ASSERT_TRUE(return_to_pending("alpha", ids, base).has_value());
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), count_before);
    // Whole records are compared, not just ids, so a returned message has to look as it did before
    // it was drained.
    EXPECT_EQ(peek_all("alpha", base).value(), listed_before);
    // Id 1 was delivered before the drain and must stay so. A return that reset every delivered
    // row would hand out that old message again.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 0, 0, 0}));

    // The next drain returns them once, in id order, with the deferred one.
    EXPECT_EQ(drain_all("alpha", base).value(),
              (std::vector<std::string>{"__REPLY_TO__:a\n1", "__REPLY_TO__:a\n2",
                                        "__REPLY_TO__:a\n3", "__REPLY_TO__:a\n4"}));
    EXPECT_EQ(drain_all("alpha", base).value(), std::vector<std::string>{});
}

TEST_F(SpoolTest, ReturnToPendingIsAllOrNothing) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spool_message("alpha", "a", std::to_string(i), base).has_value());
    }
    ASSERT_EQ(drain_all("alpha", base).value().size(), 3u);
    // The trigger checks only the id, not the new value, so it refuses setting delivered back to 0
    // just as it refuses setting it to 1.
    exec(connect(), REFUSE_ID_2);

    const std::vector<std::int64_t> ids{1, 2, 3};
    const auto returned = return_to_pending("alpha", ids, base);
    ASSERT_FALSE(returned.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&returned.error().kind);
    ASSERT_NE(failure, nullptr) << returned.error();
    EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_TRIGGER);
    // Id 1 is still delivered as well, so a failed return does not leave part of the batch pending
    // to be handed out without the rest.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1, 1}));

    // Unknown and repeated ids are no error; only the given rows come back.
    exec(connect(), "DROP TRIGGER refuse");
    // Only id 3 matches a row, and its second mention finds it pending already. Ids 1 and 2 are
    // not named and stay delivered.
    const std::vector<std::int64_t> some{99, 3, 3, -4};
    ASSERT_TRUE(return_to_pending("alpha", some, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1, 0}));

    // An empty list succeeds without opening anything.
    ASSERT_TRUE(return_to_pending("nobody", {}, base).has_value());
    EXPECT_FALSE(std::filesystem::exists(base / "nobody"));
}

}  // namespace
}  // namespace vesk
