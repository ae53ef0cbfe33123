// The spool store: opening and configuring a spool, its schema and indexes,
// the transaction guard, the error descriptions and the clock.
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

// --- opening -------------------------------------------------------------

TEST_F(SpoolTest, OpenCreatesDirectoryDatabaseAndTheExactTable) {
    const auto db = connect("alpha");
    EXPECT_TRUE(std::filesystem::is_regular_file(base / "alpha" / SPOOL_FILE));

    // sqlite_master keeps the CREATE TABLE statement as text, so this compares the schema word for
    // word: a renamed column, another default or even different spacing fails it.
    auto schema = sqlite::prepare(db.get(),
                                  "SELECT sql FROM sqlite_master WHERE type = 'table' "
                                  "AND name = 'messages'");
    ASSERT_TRUE(schema.has_value());
    // value_or(false) turns a failed step into "no row", so one assertion covers both an error and
    // a missing table.
    ASSERT_TRUE(sqlite::step(*schema).value_or(false));
    EXPECT_EQ(sqlite::column_text(schema->get(), 0).value_or(""), testing::MESSAGES_TABLE_SQL);

    // The journal mode is stored in the database file, so it also applies to connections opened
    // later.
    auto mode = sqlite::prepare(db.get(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode.has_value());
    ASSERT_TRUE(sqlite::step(*mode).value_or(false));
    EXPECT_EQ(sqlite::column_text(mode->get(), 0).value_or(""), "wal");

    // Unlike the journal mode, the busy timeout belongs to one connection and is not stored in the
    // file, so it has to be asked of the connection that was just opened.
    EXPECT_EQ(ints(db, "PRAGMA busy_timeout"), std::vector<std::int64_t>{5000});
    // Besides the table only the two partial indexes (the AUTOINCREMENT
    // bookkeeping table aside); no index of the primary key's own.
    auto indexes = sqlite::prepare(
        db.get(), "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
    ASSERT_TRUE(indexes.has_value());
    std::vector<std::string> names;
    // The loop ends on a failed step as it does after the last row; an error therefore shows up
    // below as names missing from the list.
    while (sqlite::step(*indexes).value_or(false)) {
        names.push_back(sqlite::column_text(indexes->get(), 0).value_or(""));
    }
    // The order comes from ORDER BY name. An INTEGER PRIMARY KEY is the rowid itself, which is why
    // SQLite adds no sqlite_autoindex entry here.
    EXPECT_EQ(names, (std::vector<std::string>{"messages_expiry", "messages_pending"}));
}

// The first connection is closed by its scope before the second is opened, so the row is read back
// from the file and not through the connection that wrote it.
TEST_F(SpoolTest, ReopeningChangesNothingAndKeepsAllSixColumns) {
    {
        const auto db = connect();
        // The arguments after the body are created_at, ttl_seconds, delivered and deferred. This
        // message expired at 123 + 7 = 130 seconds after 1970, yet it is still there below:
        // opening a spool does not purge expired rows.
        insert_row(db, "alice", "hi", 123, 7, 0, 1);
    }
    const auto db = connect();
    auto row = sqlite::prepare(db.get(),
                               "SELECT id, from_id, body, created_at, ttl_seconds, delivered, "
                               "deferred FROM messages");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(sqlite::step(*row).value_or(false));
    EXPECT_EQ(sqlite3_column_int64(row->get(), 0), 1);
    EXPECT_EQ(sqlite::column_text(row->get(), 1).value_or(""), "alice");
    EXPECT_EQ(sqlite::column_text(row->get(), 2).value_or(""), "hi");
    EXPECT_EQ(sqlite3_column_int64(row->get(), 3), 123);
    EXPECT_EQ(sqlite3_column_int64(row->get(), 4), 7);
    EXPECT_EQ(sqlite3_column_int64(row->get(), 5), 0);
    EXPECT_EQ(sqlite3_column_int64(row->get(), 6), 1);
    // value_or(true) makes an error fail this check just as a second row would.
    EXPECT_FALSE(sqlite::step(*row).value_or(true));
}

// Builds each old layout by hand, then lets an ordinary operation meet it first: the upgrade has
// to happen within the open which that operation does for itself.
TEST_F(SpoolTest, OlderTablesGainTheMissingColumnsAndTheirRowsBecomePending) {
    const std::string layouts[] = {
        // Neither column yet.
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)",
        // delivered only: its ALTER is refused, the other must still run.
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
        "delivered INTEGER NOT NULL DEFAULT 0)",
    };
    int n = 0;
    for (const std::string& layout : layouts) {
        // Gives "old0" and "old1", so the two layouts live in separate spools and the upgrade of
        // one cannot hide a failure in the other.
        const std::string id = "old" + std::to_string(n++);
        std::filesystem::create_directories(base / id);
        {
            // Opened with plain sqlite::open, since going through open_spool would create the
            // current table before the old layout could be put in place. The scope closes the
            // connection before the spool is used.
            auto old = sqlite::open((base / id / SPOOL_FILE).string(), 5000);
            ASSERT_TRUE(old.has_value());
            exec(*old, layout);
            exec(*old,
                 "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), "
                 "('b', 'two', 2)");
        }
        // This count filters on both delivered and deferred, so it works only once both columns
        // exist. The rows date from seconds 1 and 2 but have ttl_seconds 0, which means no expiry.
        // On an error the value is -1, which no count can be.
        EXPECT_EQ(pending_count_non_deferred(id, base).value_or(-1), 2) << layout;
        const auto db = connect(id);
        // Rows that existed before an ALTER TABLE ADD COLUMN read the new column's default. A sum
        // of 0 shows both flags unset, and a NULL in either would have made the sum NULL.
        EXPECT_EQ(ints(db, "SELECT delivered + deferred FROM messages ORDER BY id"),
                  (std::vector<std::int64_t>{0, 0}));
        // Drained text is "__REPLY_TO__:", the sender, a newline and the body, in id order.
        EXPECT_EQ(drain_non_deferred(id, base).value_or(std::vector<std::string>{}),
                  (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:b\ntwo"}));
    }
}

// AUTOINCREMENT remembers the highest id ever given out in a table of its own, so emptying
// messages does not start the count again. With a plain INTEGER PRIMARY KEY the third message
// below would get id 1 and could be mistaken for an earlier one.
TEST_F(SpoolTest, IdsStartAtOneAndAreNeverReused) {
    ASSERT_TRUE(spool_message("alpha", "a", "1", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "a", "2", base).has_value());
    EXPECT_EQ(ids_of(peek_all("alpha", base).value()), (std::vector<std::int64_t>{1, 2}));

    // Deletes the rows behind the store's back; the bookkeeping of used ids is left as it was.
    exec(connect(), "DELETE FROM messages");
    ASSERT_TRUE(spool_message("alpha", "a", "3", base).has_value());
    EXPECT_EQ(ids_of(peek_all("alpha", base).value()), (std::vector<std::int64_t>{3}));
}

TEST_F(SpoolTest, FileInPlaceOfThePerchDirectoryFailsInSqliteAndCreatesNothing) {
    // The name that should be the perch's directory is taken by a regular file, so the database
    // path runs through something that is not a directory.
    testing::write_bytes(base / "alpha", "keep");

    const auto db = open_spool("alpha", base);
    ASSERT_FALSE(db.has_value());
    // The kind matters as well as the failure: here the error comes from SQLite, whereas a parent
    // that is a file gives a SpoolDirectoryFailure in the next test.
    const auto* failure = std::get_if<SpoolSqliteFailure>(&db.error().kind);
    ASSERT_NE(failure, nullptr) << db.error();
    EXPECT_EQ(failure->code, SQLITE_CANTOPEN);

    EXPECT_FALSE(spool_message("alpha", "a", "b", base).has_value());
    EXPECT_EQ(testing::read_bytes(base / "alpha"), "keep");
    // One entry, the file written above: neither the open nor the attempted store left anything
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), {}), 1);
}

// Here the base itself is a file, so creating "alpha" below it fails in the file system before
// SQLite is involved. The whole error is compared, its path and its code.
TEST_F(SpoolTest, DirectoryThatCannotBeCreatedIsADirectoryFailure) {
    testing::write_bytes(base / "file", "");
    const auto db = open_spool("alpha", base / "file");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(),
              (SpoolError{SpoolDirectoryFailure{
                  base / "file" / "alpha", std::make_error_code(std::errc::not_a_directory)}}));
}

TEST_F(SpoolTest, PathThatIsNotUtf8IsAnInvalidPath) {
    // The byte 0xff occurs nowhere in valid UTF-8. As an id it still counts as one path component,
    // so it gets past the id check and is refused as a path, with the database file name already
    // appended.
    const auto db = open_spool("\xff", base);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(),
              (SpoolError{SpoolInvalidPath{base / platform::path_from_utf8("\xff") / "spool.db"}}));
}

TEST_F(SpoolTest, IdsThatAreNotOnePathComponentAreRefusedBeforeAnythingIsCreated) {
    const auto inner = base / "inner";
    std::filesystem::create_directories(inner);
    // The s suffix matters for "a\0b": it keeps all three characters, while a plain literal would
    // be cut at the zero byte to "a", which is an acceptable id. Both kinds of slash are refused
    // on every platform.
    for (const std::string& id :
         {"../x"s, ".."s, "."s, ""s, "a/b"s, "a\\b"s, "/abs"s, "a\0b"s, "../../x"s}) {
        const SpoolError refused{InvalidPerchId{id}};
        EXPECT_EQ(open_spool(id, inner).error(), refused) << id;
        EXPECT_EQ(spool_message(id, "a", "b", inner).error(), refused) << id;
        EXPECT_EQ(drain_all(id, inner).error(), refused) << id;
        // mark_delivered takes a span of ids; a single local value is enough, as the perch id is
        // refused whatever the span holds.
        const std::int64_t one = 1;
        EXPECT_EQ(mark_delivered(id, std::span(&one, 1), inner).error(), refused) << id;
    }
    EXPECT_TRUE(std::filesystem::is_empty(inner));
    // From inner, "../x" would land in base, so base is checked as well: inner must still be its
    // one entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), {}), 1);
    // The perch home directory must not have been made either, since every call above names its
    // base.
    EXPECT_FALSE(std::filesystem::exists(home.path() / VESKERY_DIR_NAME));
}

// A lock held elsewhere is waited for as long as the busy timeout, then
// reported busy: by a statement on a ready spool, and by the open itself when
// the lock stops its switch to the write-ahead log (the open's own retries end
// with the same budget). The timeout is shortened here; that the operations
// open with 5000 ms is checked by OpenCreatesDirectoryDatabaseAndTheExactTable.
TEST_F(SpoolTest, LockHeldElsewhereFailsBusyAfterTheTimeout) {
    constexpr std::chrono::milliseconds BUSY_TIMEOUT{400};
    // hold makes the spool and returns the connection that owns the lock. The lock lasts as long
    // as that connection stays open with its transaction, so the caller has to keep it.
    struct Case {
        std::string id;
        std::function<sqlite::Connection()> hold;
    };
    const Case cases[] = {
        {"ready",
         [&] {
             auto holder = connect("ready");
             // In write-ahead-log mode this lock stops other writers but not readers, so the open
             // below succeeds and the INSERT is what runs into it.
             exec(holder, "BEGIN IMMEDIATE");
             return holder;
         }},
        {"unconverted",
         [&] {
             // A spool.db still in rollback-journal mode, locked exclusively.
             std::filesystem::create_directories(base / "unconverted");
             // The database is made with plain sqlite::open so that it stays in rollback-journal
             // mode; connect() would have switched it.
             auto holder = sqlite::open((base / "unconverted" / SPOOL_FILE).string(), 0);
             EXPECT_TRUE(holder.has_value());
             // Assertions of the ASSERT kind need a function returning void, so the lambda hands
             // back an empty connection and the caller's ASSERT_NE stops the test.
             if (!holder) return sqlite::Connection{};
             exec(*holder,
                  "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                  "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
                  "deferred INTEGER NOT NULL DEFAULT 0)");
             // In rollback-journal mode an exclusive lock keeps readers out too, so the open
             // itself is held up and the INSERT is not reached.
             exec(*holder, "BEGIN EXCLUSIVE");
             return std::move(*holder);
         }},
    };
    for (const Case& c : cases) {
        const auto holder = c.hold();
        ASSERT_NE(holder, nullptr) << c.id;

        // The clock starts after hold() has returned, so the set-up does not count as waiting.
        const auto start = std::chrono::steady_clock::now();
        // Opening and inserting share one result, because the lock strikes at a different one of
        // them in each case. The checks below then need not know which step failed.
        const auto stored = [&]() -> std::expected<void, SpoolError> {
            auto db = open_spool(c.id, base, {.busy_timeout = BUSY_TIMEOUT});
            if (!db) return std::unexpected(db.error());
            auto insert = sqlite::prepare(
                db->get(), "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1)");
            if (!insert) return spool_failure(insert.error());
            if (auto done = sqlite::run(*insert); !done) return spool_failure(done.error());
            return {};
        }();
        const auto waited = std::chrono::steady_clock::now() - start;

        ASSERT_FALSE(stored.has_value()) << c.id;
        const auto* failure = std::get_if<SpoolSqliteFailure>(&stored.error().kind);
        ASSERT_NE(failure, nullptr) << stored.error();
        EXPECT_EQ(failure->code, SQLITE_BUSY) << c.id;
        // The bound is 400 * 9 / 10 = 360 ms, a little under the timeout, so that a wait ending
        // slightly early does not fail the test.
        EXPECT_GE(waited, BUSY_TIMEOUT * 9 / 10) << c.id;
        exec(holder, "ROLLBACK");
        // Counting 0 after the lock is gone shows two things: the refused INSERT stored nothing,
        // and the spool can be used again, including the one whose open had failed.
        EXPECT_EQ(pending_count(c.id, base).value_or(-1), 0) << c.id;
    }
}

// A spool.db still in rollback-journal mode (a new file, as another process
// has just made it, or an older spool) whose write lock is held elsewhere:
// SQLite refuses the switch to the write-ahead log at once, without waiting
// through the busy timeout, since the lock is wanted from within the read the
// switch has begun. The open waits for the lock all the same and succeeds
// once it is released.
TEST_F(SpoolTest, OpenWaitsForALockThatRefusesTheSwitchToTheLogAtOnce) {
    using namespace std::chrono_literals;
    // "new" has a database without any table and "older" one that already holds messages; both are
    // still in rollback-journal mode when the lock is taken.
    for (const bool with_table : {false, true}) {
        const std::string id = with_table ? "older" : "new";
        std::filesystem::create_directories(base / id);
        const std::string path = (base / id / SPOOL_FILE).string();
        auto holder = sqlite::open(path, 0);
        ASSERT_TRUE(holder.has_value()) << id;
        if (with_table) exec(*holder, "CREATE TABLE messages (id INTEGER PRIMARY KEY)");
        exec(*holder, "BEGIN IMMEDIATE");
        {
            // What makes this lock special: a plain connection with the same
            // busy timeout is refused at once.
            auto plain = sqlite::open(path, 5000);
            ASSERT_TRUE(plain.has_value()) << id;
            const auto start = std::chrono::steady_clock::now();
            const auto refused = sqlite::execute(plain->get(), "PRAGMA journal_mode = WAL");
            ASSERT_FALSE(refused.has_value()) << id;
            EXPECT_EQ(refused.error().code, SQLITE_BUSY) << id;
            // Half of the 5000 ms timeout: a refusal that comes sooner cannot have waited the
            // timeout through.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << id;
        }
        // The lock is released from a second thread while this one is inside open_spool. Until
        // join() returns, this thread must leave holder alone.
        std::thread releaser([&] {
            std::this_thread::sleep_for(300ms);
            exec(*holder, "ROLLBACK");
        });
        const auto opened = open_spool(id, base);
        // Joined before anything is asserted: a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole process.
        releaser.join();
        ASSERT_TRUE(opened.has_value()) << id << ": " << opened.error();
        EXPECT_EQ(ints(*opened,
                       "SELECT COUNT(*) FROM pragma_journal_mode WHERE "
                       "journal_mode = 'wal'"),
                  std::vector<std::int64_t>{1})
            << id;
    }
    // The message goes to "new", whose table was made by the open. The "older" table was created
    // above with nothing but an id column, so it has no place for a sender or a body.
    ASSERT_TRUE(spool_message("new", "a", "b", base).has_value());
    EXPECT_EQ(pending_count("new", base).value_or(-1), 1);
}

// Opening under a base of which several levels do not exist yet creates them all.
TEST_F(SpoolTest, OpenCreatesEveryMissingParentOfTheBase) {
    const auto deep = base / "one" / "two";
    ASSERT_TRUE(spool_message("alpha", "a", "b", deep).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(deep / "alpha" / SPOOL_FILE));
    EXPECT_EQ(pending_count("alpha", deep).value_or(-1), 1);
}

// --- the transaction guard ------------------------------------------------------

// A writer and a reader on one scratch database in write-ahead-log mode: the
// reader sees only what the writer committed. Busy timeouts of 0 make a held
// lock show at once.
class TransactionTest : public SpoolTest {
  protected:
    // Each call opens a separate connection, so two calls with one name give two parties competing
    // for the same file. A failed open is recorded and yields an empty connection, because a
    // function that returns a value cannot use ASSERT.
    sqlite::Connection open_db(std::string_view name) {
        auto db = sqlite::open((scratch.path() / name).string(), 0);
        EXPECT_TRUE(db.has_value());
        return db ? std::move(*db) : sqlite::Connection{};
    }
    // Member initialisers run before SetUp, so both connections are already open when the journal
    // mode is set and the table is made.
    sqlite::Connection writer = open_db("t.db");
    sqlite::Connection reader = open_db("t.db");

    void SetUp() override {
        // The mode is stored in the file and so holds for the reader as well. Without it a commit
        // could collide with a read and, with timeouts of 0, fail at once.
        exec(writer, "PRAGMA journal_mode = WAL");
        exec(writer, "CREATE TABLE t (x INTEGER)");
    }
    std::vector<std::int64_t> committed() { return ints(reader, "SELECT x FROM t ORDER BY x"); }
    // SQLite turns autocommit off while a transaction is open, so 0 means that one is open on this
    // connection, whoever started it.
    bool in_transaction(const sqlite::Connection& db) {
        return sqlite3_get_autocommit(db.get()) == 0;
    }
};

TEST_F(TransactionTest, CommitPublishesAndAnUncommittedGuardRollsBack) {
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value()) << transaction.error().message.value_or("");
        exec(writer, "INSERT INTO t VALUES (1)");
        // The row is in the writer's transaction but not yet visible to the reader, which still
        // gets the last committed state.
        EXPECT_EQ(committed(), std::vector<std::int64_t>{});
        ASSERT_TRUE(transaction->commit().has_value());
        EXPECT_EQ(committed(), std::vector<std::int64_t>{1});
        // The transaction ends with commit(), not with the scope. The guard's destructor then has
        // nothing to undo, as row 1 still being there at the end confirms.
        EXPECT_FALSE(in_transaction(writer));
    }
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value());
        // No commit follows, so leaving the scope has to roll this row back.
        exec(writer, "INSERT INTO t VALUES (2)");
    }
    EXPECT_FALSE(in_transaction(writer));
    EXPECT_EQ(committed(), std::vector<std::int64_t>{1});
}

TEST_F(TransactionTest, BeginFailsWhileAnotherConnectionHoldsTheWriteLock) {
    auto held = sqlite::Transaction::begin_immediate(writer.get());
    ASSERT_TRUE(held.has_value());
    const auto refused = sqlite::Transaction::begin_immediate(reader.get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, SQLITE_BUSY);
    // A refused begin must leave no transaction behind on the connection that asked for it.
    EXPECT_FALSE(in_transaction(reader));
}

TEST_F(TransactionTest, OnlyTheGuardThatOwnsTheTransactionEndsIt) {
    std::optional<sqlite::Transaction> kept;
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value());
        exec(writer, "INSERT INTO t VALUES (3)");
        // Ownership moves into kept, which outlives this scope, while the emptied guard is
        // destroyed at its end. If that guard still rolled back, row 3 would be lost before the
        // commit below.
        kept.emplace(std::move(*transaction));
    }  // the moved-from guard leaves the transaction alone
    EXPECT_TRUE(in_transaction(writer));
    ASSERT_TRUE(kept->commit().has_value());
    EXPECT_EQ(committed(), std::vector<std::int64_t>{3});

    // Assigning over a guard rolls back the transaction it held.
    auto other = open_db("other.db");
    exec(other, "CREATE TABLE t (x INTEGER)");
    auto first = sqlite::Transaction::begin_immediate(writer.get());
    ASSERT_TRUE(first.has_value());
    exec(writer, "INSERT INTO t VALUES (4)");
    // This second transaction is on another database file. On the same file it would be refused as
    // busy, since a database has one write lock and first holds it.
    auto second = sqlite::Transaction::begin_immediate(other.get());
    ASSERT_TRUE(second.has_value());
    *first = std::move(*second);
    // The writer's transaction, with row 4 in it, was rolled back by the assignment, while the one
    // on the other database stayed open and merely changed its guard.
    EXPECT_FALSE(in_transaction(writer));
    EXPECT_TRUE(in_transaction(other));
    EXPECT_EQ(committed(), std::vector<std::int64_t>{3});
    // first now stands for the transaction on the other database, so its commit ends that one.
    ASSERT_TRUE(first->commit().has_value());
    EXPECT_FALSE(in_transaction(other));
}

// A commit that SQLite refuses leaves the transaction open; the guard still
// rolls it back. A deferred foreign key makes COMMIT itself fail.
TEST_F(TransactionTest, FailedCommitIsRolledBack) {
    exec(writer, "PRAGMA foreign_keys = ON");
    exec(writer, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    exec(writer,
         "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) "
         "DEFERRABLE INITIALLY DEFERRED)");
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value());
        exec(writer, "INSERT INTO t VALUES (5)");
        // There is no parent 42, but the deferred key lets the INSERT pass and moves the check to
        // COMMIT.
        exec(writer, "INSERT INTO child VALUES (42)");
        const auto refused = transaction->commit();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, SQLITE_CONSTRAINT);
        // The refused commit must not make the guard believe it is finished: the transaction is
        // still open and would go on holding the write lock.
        EXPECT_TRUE(in_transaction(writer));
    }
    EXPECT_FALSE(in_transaction(writer));
    // Row 5 broke no rule, but it belonged to the same transaction and goes with it.
    EXPECT_EQ(committed(), std::vector<std::int64_t>{});
    EXPECT_EQ(ints(reader, "SELECT COUNT(*) FROM child"), std::vector<std::int64_t>{0});
}

// --- errors and the clock -------------------------------------------------------

TEST(SpoolError, DescriptionsNameWhatWentWrong) {
    // Pairs each error with its exact text. SQLite keeps the primary code in the low byte of an
    // extended one: SQLITE_BUSY_SNAPSHOT is 5 + 2 * 256 = 517. Without a message the text ends
    // after the codes. A wrong-type error whose expected and found types are both text stands for
    // invalid UTF-8.
    const std::pair<SpoolError, std::string> cases[] = {
        {SpoolError{SpoolSqliteFailure{SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT, "database is locked"}},
         "SQLite failure (code 5, extended code 517): database is locked"},
        {SpoolError{SpoolSqliteFailure{SQLITE_CANTOPEN, SQLITE_CANTOPEN, std::nullopt}},
         "SQLite failure (code 14, extended code 14)"},
        {SpoolError{SpoolWrongType{1, sqlite::ValueType::Text, sqlite::ValueType::Blob}},
         "column 1 holds blob where text was expected"},
        {SpoolError{SpoolWrongType{2, sqlite::ValueType::Text, sqlite::ValueType::Text}},
         "column 2 holds text that is not valid UTF-8"},
        {SpoolError{SpoolInvalidPath{platform::path_from_utf8("/b/\xff/spool.db")}},
         "spool path is not valid Unicode: /b/\xff/spool.db"},
        {SpoolError{
             SpoolDirectoryFailure{"/b/a", std::make_error_code(std::errc::not_a_directory)}},
         "cannot create perch directory /b/a: " +
             std::make_error_code(std::errc::not_a_directory).message()},
        {SpoolError{InvalidPerchId{"../x"}}, "perch id \"../x\" is not one plain path component"},
        {SpoolError{SpoolInvalidText{"body"}},
         "message body is not valid UTF-8; nothing was stored"},
        {SpoolError{SpoolInvalidLifetime{-5}},
         "message lifetime -5 s is negative; nothing was stored"},
    };
    for (const auto& [error, text] : cases) {
        // describe() and operator<< are checked against the same text, so the two cannot drift
        // apart.
        EXPECT_EQ(error.describe(), text);
        std::ostringstream out;
        out << error;
        EXPECT_EQ(out.str(), text);
    }
}

TEST(SpoolClock, CountsWholeSecondsSince1970) {
    using std::chrono::system_clock;
    EXPECT_EQ(spool_unix_time(system_clock::time_point{}), 0);
    // 1999 ms is 1 s and a remainder, and the remainder is dropped, not rounded.
    EXPECT_EQ(spool_unix_time(system_clock::time_point{std::chrono::milliseconds(1999)}), 1);
    EXPECT_EQ(spool_unix_time(system_clock::time_point{std::chrono::seconds(1'700'000'000)}),
              1'700'000'000);
}

TEST(SpoolClockDeathTest, ClockBefore1970StopsTheProcess) {
    using std::chrono::system_clock;
    // One nanosecond before 1970 is the smallest step back. Cut to whole seconds it would become
    // 0, so the check has to look at the time before it is shortened. EXPECT_EXIT runs the call in
    // a child process and expects exit code 1 with this text on its standard error.
    EXPECT_EXIT((void)spool_unix_time(system_clock::time_point{-std::chrono::nanoseconds(1)}),
                ::testing::ExitedWithCode(1), "System clock before UNIX epoch: ");
}

// --- indexes and message lifetimes ---------------------------------------------

// The query plan of `sql` on `db`, one detail line per step.
std::vector<std::string> query_plan(const sqlite::Connection& db, const std::string& sql) {
    std::vector<std::string> details;
    // EXPLAIN QUERY PLAN describes a statement without running it, so DELETE and UPDATE can be
    // examined on a filled table without changing it, and parameters such as ?1 may stay unbound.
    auto plan = sqlite::prepare(db.get(), "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(plan.has_value()) << sql;
    if (!plan) return details;
    while (sqlite::step(*plan).value_or(false)) {
        // The result columns are id, parent, an unused one and the detail text, so the readable
        // step is column 3.
        details.push_back(sqlite::column_text(plan->get(), 3).value_or("?"));
    }
    return details;
}

// Every statement the operations run on the table is answered from an index;
// none reads the whole table, whatever the delivered history holds.
TEST_F(SpoolTest, EveryStatementOfTheOperationsSearchesAnIndex) {
    struct Case {
        std::string sql;
        std::string index;  // what the plan must name
    };
    // COVERING means that the index alone answers the query and no table row is visited, which the
    // two counts require. The queries that return sender and body must still fetch each row they
    // find, so a plain index is enough for them. The UPDATE finds its row directly by id.
    const Case cases[] = {
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
         "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
         "COVERING INDEX messages_pending"},
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
         "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
         "COVERING INDEX messages_pending"},
        {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
         "INDEX messages_pending"},
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC",
         "INDEX messages_pending"},
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 "
         "ORDER BY id ASC",
         "INDEX messages_pending"},
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1",
         "INDEX messages_pending"},
        {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
         "SEARCH messages USING INDEX messages_expiry"},
        {"UPDATE messages SET delivered = 1 WHERE id = ?1", "INTEGER PRIMARY KEY"},
    };
    const auto db = connect();
    // A history like a busy perch's, so that a plan is not chosen for an empty table.
    exec(db, "BEGIN");
    // Created at seconds 1000 to 1499 and already delivered; each third row, 167 in all, has a
    // lifetime of 60 s. The live rows are thus a tiny part of the table, and reading it whole
    // would be the costly choice.
    for (int i = 0; i < 500; ++i) insert_row(db, "a", "old", 1000 + i, i % 3 == 0 ? 60 : 0, 1);
    insert_row(db, "b", "new", now_seconds(), 0, 0, 1);
    exec(db, "COMMIT");
    // Gathers the statistics the planner uses, so that it knows how the 501 rows are spread over
    // the indexes.
    exec(db, "ANALYZE");
    for (const Case& c : cases) {
        const auto plan = query_plan(db, c.sql);
        // Also protects plan.front() in the message below, which must not be called on an empty
        // plan.
        ASSERT_FALSE(plan.empty()) << c.sql;
        bool named = false;
        for (const std::string& step : plan) {
            // "SCAN messages" alone (older SQLite: "SCAN TABLE messages") reads every row.
            EXPECT_NE(step, "SCAN messages") << c.sql;
            EXPECT_NE(step, "SCAN TABLE messages") << c.sql;
            // One step naming the index is enough, since a plan may contain further steps, for
            // example one for sorting.
            named = named || step.find(c.index) != std::string::npos;
        }
        EXPECT_TRUE(named) << c.sql << " uses no " << c.index << ": " << plan.front();
    }
}

// The same, for the statements the operations really prepare, as SQLite's
// trace hook reports them: each one that reads or changes rows of the table is
// answered from an index on a spool with a long delivered history, so that no
// operation slows down as the history grows.
TEST_F(SpoolTest, EveryStatementTheOperationsRunSearchesAnIndex) {
    const auto db = connect();
    exec(db, "BEGIN");
    // These rows take ids 1 to 500, which the list of ids below relies on.
    for (int i = 0; i < 500; ++i) insert_row(db, "a", "old", 1000 + i, i % 3 == 0 ? 60 : 0, 1);
    exec(db, "COMMIT");

    testing::StatementLog log;
    // The first two operations store the messages that get ids 501 and 502, right after the 500
    // rows above. Returning to pending and marking delivered therefore work on rows that were
    // really stored.
    const std::vector<std::int64_t> ids{501, 502};
    // The operations run from top to bottom on one spool, and the order counts: the enqueues come
    // first so that the later ones have messages to find. Moving or adding an enqueue changes
    // which rows the list of ids means.
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"enqueue", [&] { return spool_message("alpha", "b", "new", base).has_value(); }},
        {"enqueue deferred",
         [&] { return spool_message_deferred("alpha", "b", "later", base).has_value(); }},
        {"enqueue with a lifetime",
         [&] {
             // 60 s is far longer than the test should take, so this message is still alive for
             // the operations after it.
             return spool_message_with("alpha", "b", "brief", {.ttl_seconds = 60}, base)
                 .has_value();
         }},
        {"count", [&] { return pending_count("alpha", base).has_value(); }},
        {"count non-deferred",
         [&] { return pending_count_non_deferred("alpha", base).has_value(); }},
        {"summary", [&] { return spool_summary("alpha", base).has_value(); }},
        {"peek", [&] { return peek_all("alpha", base).has_value(); }},
        {"drain one", [&] { return drain_one("alpha", base).has_value(); }},
        {"drain non-deferred", [&] { return drain_non_deferred("alpha", base).has_value(); }},
        {"return to pending", [&] { return return_to_pending("alpha", ids, base).has_value(); }},
        {"drain all", [&] { return drain_all("alpha", base).has_value(); }},
        {"drain messages, one",
         [&] { return drain_messages("alpha", DrainScope::One, base).has_value(); }},
        {"drain messages, non-deferred",
         [&] { return drain_messages("alpha", DrainScope::NonDeferred, base).has_value(); }},
        {"drain messages, all",
         [&] { return drain_messages("alpha", DrainScope::All, base).has_value(); }},
        {"mark delivered", [&] { return mark_delivered("alpha", ids, base).has_value(); }},
        {"pending messages", [&] { return pending_messages("alpha", base).has_value(); }},
        {"recover leases", [&] { return recover_leases("alpha", base).has_value(); }},
        {"hand out, one and put back",
         [&] {
             // The lease is put back within the same operation, so the statements of the hand-out
             // and of the return are both examined.
             auto lease = hand_out("alpha", HandOutOptions{.scope = DrainScope::One}, base);
             return lease.has_value() && lease->put_back().has_value();
         }},
        {"hand out, all and release",
         [&] {
             auto lease = hand_out("alpha", HandOutOptions{}, base);
             return lease.has_value() && lease->release().has_value();
         }},
    };
    // Statements that read the rows of messages; a look at the schema
    // (sqlite_master, a handful of rows) is not one.
    const auto reads_rows = [](const std::string& sql) {
        if (sql.find("sqlite_master") != std::string::npos) return false;
        for (const char* verb : {"SELECT", "UPDATE", "DELETE", "INSERT INTO messages SELECT"}) {
            if (sql.rfind(verb, 0) == 0) return sql.find("messages") != std::string::npos;
        }
        return false;
    };
    std::size_t planned = 0;
    for (const auto& [name, operation] : operations) {
        (void)log.take();
        // The log is emptied just before, so what is taken from it afterwards belongs to this
        // operation.
        ASSERT_TRUE(operation()) << name;
        // take() is evaluated once, before the loop body runs, so statements that query_plan
        // prepares while the loop is running are not added to the ones being walked.
        for (const std::string& sql : log.take()) {
            if (!reads_rows(sql)) continue;
            ++planned;
            const auto plan = query_plan(db, sql);
            ASSERT_FALSE(plan.empty()) << name << ": " << sql;
            bool indexed = false;
            for (const std::string& step : plan) {
                EXPECT_NE(step, "SCAN messages") << name << ": " << sql;
                EXPECT_NE(step, "SCAN TABLE messages") << name << ": " << sql;
                // Either an index or a lookup by rowid will do here; which index it is depends on
                // the statement and is pinned down by the test above.
                indexed = indexed || step.find("INDEX") != std::string::npos ||
                          step.find("INTEGER PRIMARY KEY") != std::string::npos;
            }
            EXPECT_TRUE(indexed) << name << ": " << sql << " uses no index: " << plan.front();
        }
    }
    // The hook saw the operations' statements at all.
    EXPECT_GE(planned, std::size(operations) - 3);
}

// A spool made before the indexes existed gains them at its next open; its
// table text and its rows stay exactly as they were.
TEST_F(SpoolTest, AnOlderSpoolGainsTheIndexesWithItsTableAndRowsUnchanged) {
    const auto table_text = [this] {
        auto text = sqlite::prepare(connect().get(),
                                    "SELECT sql FROM sqlite_master WHERE name = 'messages'");
        EXPECT_TRUE(text.has_value());
        if (!text || !sqlite::step(*text).value_or(false)) return std::string("?");
        return sqlite::column_text(text->get(), 0).value_or("?");
    };
    // Taken from a spool that was just created, before it is altered, as the text that must still
    // be there at the end.
    const std::string fresh_text = table_text();
    {
        const auto db = connect();
        // Dropping both indexes turns a current spool into one from before they existed, with the
        // table itself untouched.
        exec(db, "DROP INDEX messages_pending");
        exec(db, "DROP INDEX messages_expiry");
        insert_row(db, "a", "one", 100, 0, 1);
        insert_row(db, "b", "two", 200, 0, 0, 1);
        EXPECT_EQ(ints(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
                  std::vector<std::int64_t>{0});
    }
    // An ordinary operation is the first to open the spool again, and its open makes the indexes.
    // Of the two rows the delivered one does not count, while the deferred one is still pending.
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 1);
    const auto db = connect();
    EXPECT_EQ(ints(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
              std::vector<std::int64_t>{2});
    EXPECT_EQ(table_text(), fresh_text);
    // Packs each row into one number. Row 1 is 1000 + 100 + 10 + 0 = 1110, delivered; row 2 is
    // 2000 + 200 + 0 + 1 = 2201, deferred. A changed id, time or flag would show in the sum.
    EXPECT_EQ(ints(db,
                   "SELECT id * 1000 + created_at + delivered * 10 + deferred FROM messages "
                   "ORDER BY id"),
              (std::vector<std::int64_t>{1110, 2201}));
}

// When the indexes cannot be made, every operation still works, without
// them, and leaves its connection as usual: autocommit, 5000 ms busy timeout.
TEST_F(SpoolTest, IndexesThatCannotBeMadeBreakNoOperation) {
    // Both functions get the same connection, because the lock can be given up only by the
    // connection that took it.
    struct Case {
        std::string name;
        std::function<void(const sqlite::Connection&)> obstruct;
        std::function<void(const sqlite::Connection&)> release;
    };
    const Case cases[] = {
        // Another process holds the write lock: the open does not wait for it.
        {"lock held", [](const auto& db) { exec(db, "BEGIN IMMEDIATE"); },
         [](const auto& db) { exec(db, "ROLLBACK"); }},
        // The name is taken by a table of another program: creation is refused.
        {"name taken", [](const auto& db) { exec(db, "CREATE TABLE messages_pending (x)"); },
         [](const auto& db) { exec(db, "DROP TABLE messages_pending"); }},
    };
    for (const Case& c : cases) {
        const std::string id = c.name == "lock held" ? "locked" : "taken";
        const auto holder = connect(id);
        // With the indexes gone, the next open tries to make them and meets the obstruction.
        exec(holder, "DROP INDEX messages_pending");
        exec(holder, "DROP INDEX messages_expiry");
        const auto now = now_seconds();
        insert_row(holder, "a", "delivered", now, 0, 1);
        insert_row(holder, "b", "pending", now, 0, 0);
        insert_row(holder, "c", "deferred", now, 0, 0, 1);
        // Expired at now - 100 + 10, which is 90 s ago. Under the held lock it cannot be deleted,
        // so the counts below have to leave it out by their own condition.
        insert_row(holder, "d", "expired", now - 100, 10, 0);
        c.obstruct(holder);

        // The rows of b and c count, while the delivered and the expired one do not. Without
        // deferred ones b alone remains.
        EXPECT_EQ(pending_count(id, base).value_or(-1), 2) << c.name;
        EXPECT_EQ(pending_count_non_deferred(id, base).value_or(-1), 1) << c.name;
        {
            auto opened = open_spool(id, base);
            ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error();
            EXPECT_EQ(ints(*opened, "PRAGMA busy_timeout"), std::vector<std::int64_t>{5000})
                << c.name;
            // Non-zero means autocommit: the failed attempt to make the indexes left no
            // transaction open on the connection.
            EXPECT_NE(sqlite3_get_autocommit(opened->get()), 0) << c.name;
            // In the "name taken" case the name messages_expiry is free, yet that index is missing
            // too: the two are made together or not at all.
            EXPECT_EQ(ints(*opened, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
                      std::vector<std::int64_t>{0})
                << c.name;
        }
        if (c.name == "name taken") {  // reads that purge and a drain need the write lock
            const auto peeked = peek_all(id, base);
            ASSERT_TRUE(peeked.has_value()) << peeked.error();
            // Ids follow the order of insertion: 2 is pending, 3 deferred. Row 4 has expired and
            // is not shown.
            EXPECT_EQ(ids_of(*peeked), (std::vector<std::int64_t>{2, 3}));
            // The first value_or covers a failed drain and the second an empty spool, so either
            // one shows up as "none".
            EXPECT_EQ(drain_one(id, base).value_or(std::nullopt).value_or("none"),
                      "__REPLY_TO__:b\npending");
        }
        c.release(holder);
        // Two messages are left after the lock case, but one after the other case, where drain_one
        // has already taken b; hence at least 1. This call is also the first open without the
        // obstruction.
        EXPECT_GE(pending_count(id, base).value_or(-1), 1) << c.name;
        EXPECT_EQ(ints(connect(id), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
                  std::vector<std::int64_t>{2})
            << c.name << ": made at the first open after the obstruction ended";
    }
}

}  // namespace
}  // namespace vesk
