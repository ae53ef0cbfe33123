/*
 * Exercises a message queue that keeps one SQLite database per recipient: opening and upgrading
 * it, storing, counting, listing, draining, marking, returning rows to pending, and expiry. The
 * fixture supplies a temporary home, a separate base directory and raw connections, with which
 * tests craft rows, triggers and locks and read the stored columns back. Competing drains are
 * imitated by triggers and competing processes by a second connection, so a conflict falls at a
 * fixed point. Tests that depend on the current second repeat their attempt when the clock ticks
 * in between.
 */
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
#include "spool/store.hpp"
#include "spool/summary.hpp"
#include "support/fixtures.hpp"
#include "support/statement_log.hpp"

namespace vesk {
namespace {

using namespace std::string_literals;
using testing::ScopedEnv;
using testing::TempDir;

// A spool below a scratch base, with RUQ_HOME pointing at a scratch home so
// that the ".has-messages" marker lands there.
class SpoolTest : public ::testing::Test {
  protected:
    // The order of these members matters: ruq_home reads home and base reads scratch in their
    // initialisers. Since home and scratch are different directories, a test can tell a file put
    // beside the spool from one put under the home.
    TempDir home;
    ScopedEnv ruq_home{"RUQ_HOME", home.path().string()};
    TempDir scratch;
    std::filesystem::path base = scratch.path();

    // The raw connection open_spool returns, for crafting and inspecting rows.
    sqlite::Connection connect(std::string_view id = "alpha") {
        // Going through open_spool means that a connection from here has already created or
        // upgraded the spool, indexes included. A test that needs an older layout has to use
        // sqlite::open instead. On failure the test is marked failed but goes on with an empty
        // connection.
        auto db = open_spool(id, base);
        EXPECT_TRUE(db.has_value()) << db.error();
        return db ? std::move(*db) : sqlite::Connection{};
    }

    static void exec(const sqlite::Connection& db, const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
        // SQLite allocates the message, so it has to be released with sqlite3_free, which accepts
        // the null pointer left by a successful run.
        sqlite3_free(message);
    }

    // First column of every row of `sql`, as integers.
    static std::vector<std::int64_t> ints(const sqlite::Connection& db, const std::string& sql) {
        std::vector<std::int64_t> values;
        auto statement = sqlite::prepare(db.get(), sql);
        EXPECT_TRUE(statement.has_value());
        if (!statement) return values;
        // An error while stepping ends the loop just like the last row does, so it shows as a list
        // that is too short and is caught by the caller's comparison.
        while (sqlite::step(*statement).value_or(false)) {
            values.push_back(sqlite3_column_int64(statement->get(), 0));
        }
        return values;
    }

    // `sql` with ?1..?6 bound to a crafted row's values.
    static void insert_row(const sqlite::Connection& db, std::string_view from_id,
                           std::string_view body, std::int64_t created_at,
                           std::int64_t ttl_seconds = 0, std::int64_t delivered = 0,
                           std::int64_t deferred = 0) {
        // Writing the row directly lets a test choose created_at and delivered, which the enqueue
        // functions set themselves, and leaves out the marker file. With the default arguments the
        // row is pending, not deferred and never expires.
        auto insert = sqlite::prepare(
            db.get(),
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 1, from_id).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 2, body).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 3, created_at).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 4, ttl_seconds).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 5, delivered).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 6, deferred).has_value());
        ASSERT_TRUE(sqlite::run(*insert).has_value());
    }

    std::vector<std::int64_t> delivered_flags(std::string_view id = "alpha") {
        // Opens a connection of its own, so it sees committed values only. The flags come in id
        // order: the first belongs to the oldest message still in the table.
        return ints(connect(id), "SELECT delivered FROM messages ORDER BY id");
    }

    // Rows crafted around the second `now`, in this id order:
    //   1 expired (created 61 s ago, ttl 60)   2 live at the boundary (60 s ago, ttl 60)
    //   3 ttl 0, from 1970                     4 negative ttl, from 1970, deferred
    //   5 expired and delivered                6 live and delivered
    static void craft_expiry_rows(const sqlite::Connection& db, std::int64_t now) {
        // A row is expired when ttl_seconds is above 0 and created_at + ttl_seconds lies before
        // now. Row 1 gives now - 61 + 60 = now - 1 and is expired; row 2 gives exactly now and is
        // not. The lifetimes 0 and -5 never expire, even with a creation time of 0.
        insert_row(db, "x", "expired", now - 61, 60, 0, 0);
        insert_row(db, "b", "boundary", now - 60, 60, 0, 0);
        insert_row(db, "z", "zero", 0, 0, 0, 0);
        insert_row(db, "n", "negative", 0, -5, 0, 1);
        insert_row(db, "x", "expired-delivered", now - 61, 60, 1, 0);
        insert_row(db, "l", "live-delivered", now - 60, 60, 1, 0);
    }

    static std::vector<std::int64_t> ids_of(const std::vector<SpooledMessage>& messages) {
        std::vector<std::int64_t> ids;
        for (const auto& message : messages) ids.push_back(message.id);
        return ids;
    }
};

std::int64_t now_seconds() {
    return spool_unix_time(std::chrono::system_clock::now());
}

// --- opening -------------------------------------------------------------

TEST_F(SpoolTest, OpenCreatesDirectoryDatabaseAndTheExactTable) {
    const auto db = connect("alpha");
    EXPECT_TRUE(std::filesystem::is_regular_file(base / "alpha" / SPOOL_FILE));

    // SQLite keeps the text of a CREATE TABLE statement as it was written after the table's name,
    // so the comparison covers line breaks and indentation too. Reformatting the statement in the
    // code that creates the table would fail here.
    auto schema = sqlite::prepare(db.get(),
                                  "SELECT sql FROM sqlite_master WHERE type = 'table' "
                                  "AND name = 'messages'");
    ASSERT_TRUE(schema.has_value());
    ASSERT_TRUE(sqlite::step(*schema).value_or(false));
    EXPECT_EQ(sqlite::column_text(schema->get(), 0).value_or(""),
              "CREATE TABLE messages (\n"
              "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "            from_id TEXT NOT NULL,\n"
              "            body TEXT NOT NULL,\n"
              "            created_at INTEGER NOT NULL,\n"
              "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
              "            delivered INTEGER NOT NULL DEFAULT 0,\n"
              "            deferred INTEGER NOT NULL DEFAULT 0\n"
              "        )");

    auto mode = sqlite::prepare(db.get(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode.has_value());
    ASSERT_TRUE(sqlite::step(*mode).value_or(false));
    EXPECT_EQ(sqlite::column_text(mode->get(), 0).value_or(""), "wal");

    // The busy timeout belongs to a connection and is not stored in the file, so it has to be read
    // on the very connection that open_spool returned.
    EXPECT_EQ(ints(db, "PRAGMA busy_timeout"), std::vector<std::int64_t>{5000});
    // Besides the table only the two partial indexes (the AUTOINCREMENT
    // bookkeeping table aside); no index of the primary key's own.
    auto indexes = sqlite::prepare(
        db.get(), "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
    ASSERT_TRUE(indexes.has_value());
    std::vector<std::string> names;
    while (sqlite::step(*indexes).value_or(false)) {
        names.push_back(sqlite::column_text(indexes->get(), 0).value_or(""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"messages_expiry", "messages_pending"}));
}

TEST_F(SpoolTest, ReopeningChangesNothingAndKeepsAllSixColumns) {
    {
        // The inner scope closes this connection, so the second one works on a spool that exists
        // already and has to leave its row alone.
        const auto db = connect();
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
    // With value_or(true) an error counts as another row, so only a clean end of the result
    // passes.
    EXPECT_FALSE(sqlite::step(*row).value_or(true));
}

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
        const std::string id = "old" + std::to_string(n++);
        std::filesystem::create_directories(base / id);
        {
            // Opened without open_spool, which would add the columns at once. The scope closes the
            // connection before the first operation meets the old layout.
            auto old = sqlite::open((base / id / SPOOL_FILE).string(), 5000);
            ASSERT_TRUE(old.has_value());
            exec(*old, layout);
            exec(*old,
                 "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), "
                 "('b', 'two', 2)");
        }
        // The count is the first operation to open this spool, so the upgrade must happen inside
        // it: its query needs both delivered and deferred. The old rows take the default 0 for
        // both and are therefore pending.
        EXPECT_EQ(pending_count_non_deferred(id, base).value_or(-1), 2) << layout;
        const auto db = connect(id);
        EXPECT_EQ(ints(db, "SELECT delivered + deferred FROM messages ORDER BY id"),
                  (std::vector<std::int64_t>{0, 0}));
        EXPECT_EQ(drain_non_deferred(id, base).value_or(std::vector<std::string>{}),
                  (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:b\ntwo"}));
    }
}

TEST_F(SpoolTest, IdsStartAtOneAndAreNeverReused) {
    ASSERT_TRUE(spool_message("alpha", "a", "1", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "a", "2", base).has_value());
    EXPECT_EQ(ids_of(peek_all("alpha", base).value()), (std::vector<std::int64_t>{1, 2}));

    // AUTOINCREMENT remembers the highest id handed out apart from the rows, so deleting ids 1 and
    // 2 does not free them and the next message gets 3. A plain integer key would start again at
    // 1, and an id noted earlier could then name a different message.
    exec(connect(), "DELETE FROM messages");
    ASSERT_TRUE(spool_message("alpha", "a", "3", base).has_value());
    EXPECT_EQ(ids_of(peek_all("alpha", base).value()), (std::vector<std::int64_t>{3}));
}

TEST_F(SpoolTest, FileInPlaceOfThePerchDirectoryFailsInSqliteAndCreatesNothing) {
    testing::write_bytes(base / "alpha", "keep");

    const auto db = open_spool("alpha", base);
    ASSERT_FALSE(db.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&db.error().kind);
    ASSERT_NE(failure, nullptr) << db.error();
    // Something named "alpha" exists already, so the error arises only when SQLite tries to open a
    // database below a regular file. That makes it a SQLite failure, not a directory failure.
    EXPECT_EQ(failure->code, SQLITE_CANTOPEN);

    EXPECT_FALSE(spool_message("alpha", "a", "b", base).has_value());
    EXPECT_EQ(testing::read_bytes(base / "alpha"), "keep");
    // One entry is left in the base: the file itself. Neither a directory nor a database was put
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), {}), 1);
}

TEST_F(SpoolTest, DirectoryThatCannotBeCreatedIsADirectoryFailure) {
    // Here the base itself is a regular file, so the perch directory cannot be made and the open
    // ends before SQLite is involved.
    testing::write_bytes(base / "file", "");
    const auto db = open_spool("alpha", base / "file");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(),
              (SpoolError{SpoolDirectoryFailure{
                  base / "file" / "alpha", std::make_error_code(std::errc::not_a_directory)}}));
}

TEST_F(SpoolTest, PathThatIsNotUtf8IsAnInvalidPath) {
    // The byte 0xff occurs in no UTF-8 text. The id is still one path component, so it passes the
    // id check and is refused as a path, with the full path of the database in the error.
    const auto db = open_spool("\xff", base);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(),
              (SpoolError{SpoolInvalidPath{base / platform::path_from_utf8("\xff") / "spool.db"}}));
}

TEST_F(SpoolTest, IdsThatAreNotOnePathComponentAreRefusedBeforeAnythingIsCreated) {
    // The base handed to the operations is one level further down, so that an id such as "../x"
    // would land in the outer base, where the entry count below would notice it.
    const auto inner = base / "inner";
    std::filesystem::create_directories(inner);
    for (const std::string& id :
         {"../x"s, ".."s, "."s, ""s, "a/b"s, "a\\b"s, "/abs"s, "a\0b"s, "../../x"s}) {
        const SpoolError refused{InvalidPerchId{id}};
        EXPECT_EQ(open_spool(id, inner).error(), refused) << id;
        EXPECT_EQ(spool_message(id, "a", "b", inner).error(), refused) << id;
        EXPECT_EQ(drain_all(id, inner).error(), refused) << id;
        // The list holds one id on purpose: an empty list succeeds without opening anything and
        // would not reach the refusal.
        const std::int64_t one = 1;
        EXPECT_EQ(mark_delivered(id, std::span(&one, 1), inner).error(), refused) << id;
    }
    EXPECT_TRUE(std::filesystem::is_empty(inner));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), {}), 1);
    EXPECT_FALSE(std::filesystem::exists(home.path() / VESKERY_DIR_NAME));
}

// A lock held elsewhere is waited for up to 5000 ms, then reported busy: by
// the insert on a ready spool, and by the open itself when the lock stops its
// switch to the write-ahead log (the open's own retries end with the budget).
TEST_F(SpoolTest, LockHeldElsewhereFailsBusyAfterTheTimeout) {
    struct Case {
        // hold returns the connection that owns the lock; the lock lasts until the ROLLBACK at the
        // end of the loop body, so the connection must live that long.
        std::string id;
        std::function<sqlite::Connection()> hold;
    };
    const Case cases[] = {
        {"ready",
         [&] {
             // The spool is converted to the write-ahead log already, so opening and reading go on
             // as usual and only the insert has to wait for the writer.
             auto holder = connect("ready");
             exec(holder, "BEGIN IMMEDIATE");
             return holder;
         }},
        {"unconverted",
         [&] {
             // A spool.db still in rollback-journal mode, locked exclusively.
             std::filesystem::create_directories(base / "unconverted");
             // Opened without open_spool, so the file keeps its rollback journal. BEGIN EXCLUSIVE
             // in that mode shuts out readers as well, and so the open cannot even start its
             // conversion.
             auto holder = sqlite::open((base / "unconverted" / SPOOL_FILE).string(), 0);
             EXPECT_TRUE(holder.has_value());
             if (!holder) return sqlite::Connection{};
             exec(*holder,
                  "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                  "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
                  "deferred INTEGER NOT NULL DEFAULT 0)");
             exec(*holder, "BEGIN EXCLUSIVE");
             return std::move(*holder);
         }},
    };
    for (const Case& c : cases) {
        const auto holder = c.hold();
        ASSERT_NE(holder, nullptr) << c.id;

        const auto start = std::chrono::steady_clock::now();
        const auto stored = spool_message(c.id, "a", "b", base);
        const auto waited = std::chrono::steady_clock::now() - start;

        ASSERT_FALSE(stored.has_value()) << c.id;
        const auto* failure = std::get_if<SpoolSqliteFailure>(&stored.error().kind);
        ASSERT_NE(failure, nullptr) << stored.error();
        EXPECT_EQ(failure->code, SQLITE_BUSY) << c.id;
        // The bound lies below the 5000 ms budget to leave room for the grain of timers and
        // sleeps, yet far above what an immediate refusal would take. Each of the two cases
        // therefore costs about five seconds.
        EXPECT_GE(waited, std::chrono::milliseconds(4500)) << c.id;
        exec(holder, "ROLLBACK");
        // After the release the spool works again, and a count of 0 shows that the refused message
        // was not stored late.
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
    // Without the table the file is empty, as it is between its creation and its first schema;
    // with it the file already holds a database. The refusal has to be overcome in both states.
    for (const bool with_table : {false, true}) {
        const std::string id = with_table ? "older" : "new";
        std::filesystem::create_directories(base / id);
        const std::string path = (base / id / SPOOL_FILE).string();
        auto holder = sqlite::open(path, 0);
        ASSERT_TRUE(holder.has_value()) << id;
        if (with_table) exec(*holder, "CREATE TABLE messages (id INTEGER PRIMARY KEY)");
        // BEGIN IMMEDIATE reserves writing but still lets others read. That is what allows the
        // switch of the journal mode to begin its read and then be refused at once, whereas an
        // exclusive lock would have made it wait.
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
            // 2500 ms is half the busy timeout, so this tells an immediate refusal from a wait
            // that ran its course. If the plain connection did wait, the rest of the test would
            // prove nothing about the open's own retries.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << id;
        }
        // The lock goes away 300 ms after this thread starts, so the open below meets it first and
        // has to hold on until the ROLLBACK.
        std::thread releaser([&] {
            std::this_thread::sleep_for(300ms);
            exec(*holder, "ROLLBACK");
        });
        const auto opened = open_spool(id, base);
        // The join has to come before the assertion: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole process.
        releaser.join();
        ASSERT_TRUE(opened.has_value()) << id << ": " << opened.error();
        // ints reads integers only, while the journal mode is text. Counting the rows that equal
        // 'wal' turns the answer into 1 or 0.
        EXPECT_EQ(ints(*opened,
                       "SELECT COUNT(*) FROM pragma_journal_mode WHERE "
                       "journal_mode = 'wal'"),
                  std::vector<std::int64_t>{1})
            << id;
    }
    // Only "new" is given a message, because the table made for "older" was created with an id
    // column alone.
    ASSERT_TRUE(spool_message("new", "a", "b", base).has_value());
    EXPECT_EQ(pending_count("new", base).value_or(-1), 1);
}

// Opening under a base of which several levels do not exist yet creates them all.
TEST_F(SpoolTest, OpenCreatesEveryMissingParentOfTheBase) {
    // Three levels are missing here, counting the perch directory itself.
    const auto deep = base / "one" / "two";
    ASSERT_TRUE(spool_message("alpha", "a", "b", deep).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(deep / "alpha" / SPOOL_FILE));
    EXPECT_EQ(pending_count("alpha", deep).value_or(-1), 1);
}

// --- enqueue --------------------------------------------------------------

TEST_F(SpoolTest, EnqueueStoresTheValuesAndTheDeferredFlag) {
    // The two readings bracket the inserts, so the creation times can be checked without knowing
    // the exact second, even if the clock ticks between the messages.
    const auto before = now_seconds();
    ASSERT_TRUE(spool_message("alpha", "alice", "hello", base).has_value());
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "later", base).has_value());
    const auto after = now_seconds();

    const auto db = connect();
    EXPECT_EQ(ints(db, "SELECT deferred FROM messages ORDER BY id"),
              (std::vector<std::int64_t>{0, 1}));
    // Neither column can be negative here, so a sum of 0 shows that both are 0.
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
    // "caf\xc3" ends in the middle of a two-byte sequence, and "\xc0\xaf" is an overlong form,
    // which UTF-8 forbids. In the last case both texts are bad and the error names from_id, so the
    // sender is checked first.
    const Case cases[] = {
        {"\xff", "ok", "from_id"},
        {"ok", "caf\xc3", "body"},
        {"ok", "\xed\xa0\x80", "body"},  // an encoded surrogate
        {"\xc0\xaf", "\xff", "from_id"},
    };
    // With the home's own directory as base, the spool and the marker would share one directory,
    // so a single check at the end covers both.
    const auto veskery = veskery_dir();
    for (const Case& c : cases) {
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
    // The marker holds "stale" before this call. A size of 0 afterwards shows that the file is
    // rewritten empty and not merely left in place when it exists.
    ASSERT_TRUE(spool_message_deferred("alpha", "a", "b", veskery).has_value());
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
}

// The marker goes to the recipient's perch directory under the home, not
// beside the spool, when the base is somewhere else.
TEST_F(SpoolTest, MarkerLandsInTheHomePerchDirectoryWhateverTheBase) {
    const auto home_perch = veskery_dir() / "alpha";
    // The directory has to be made by hand: storing a message under another base creates only the
    // spool's directory, and the marker is dropped when its own directory is missing.
    std::filesystem::create_directories(home_perch);
    ASSERT_TRUE(spool_message("alpha", "a", "b", base).has_value());
    EXPECT_TRUE(std::filesystem::exists(home_perch / HAS_MESSAGES_MARKER));
    EXPECT_FALSE(std::filesystem::exists(base / "alpha" / HAS_MESSAGES_MARKER));
    EXPECT_TRUE(std::filesystem::exists(base / "alpha" / SPOOL_FILE));
}

TEST_F(SpoolTest, MarkerFailureIsIgnored) {
    // Another base: the home's perch directory does not exist, so no marker.
    ASSERT_TRUE(spool_message("alpha", "a", "b", base).has_value());
    EXPECT_FALSE(std::filesystem::exists(home.path() / VESKERY_DIR_NAME / "alpha"));

    // A directory where the marker belongs cannot be truncated.
    const auto veskery = veskery_dir();
    std::filesystem::create_directories(veskery / "beta" / HAS_MESSAGES_MARKER);
    ASSERT_TRUE(spool_message("beta", "a", "b", veskery).has_value());
    // The message was committed although its marker could not be written, so a reader must not
    // take a missing marker as proof of an empty spool.
    EXPECT_EQ(pending_count("beta", veskery).value_or(-1), 1);
}

TEST_F(SpoolTest, FailedInsertWritesNoMarker) {
    const auto veskery = veskery_dir();
    {
        auto db = open_spool("alpha", veskery);
        ASSERT_TRUE(db.has_value());
        // RAISE(ABORT) makes the insert fail with a constraint error that carries the given text,
        // while the open, the table and the indexes remain in order. The scope closes this
        // connection before the enqueue.
        exec(*db,
             "CREATE TRIGGER refuse BEFORE INSERT ON messages "
             "BEGIN SELECT RAISE(ABORT, 'no inserts'); END");
    }
    const auto stored = spool_message("alpha", "a", "b", veskery);
    ASSERT_FALSE(stored.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&stored.error().kind);
    ASSERT_NE(failure, nullptr) << stored.error();
    EXPECT_EQ(failure->code, SQLITE_CONSTRAINT);
    EXPECT_EQ(failure->message, "no inserts");
    // The marker may only follow a stored message. Written first, it would announce mail that does
    // not exist.
    EXPECT_FALSE(std::filesystem::exists(veskery / "alpha" / HAS_MESSAGES_MARKER));
}

// --- reading ---------------------------------------------------------------

TEST_F(SpoolTest, PeekListsInOrderAndMarksNothing) {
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
    // The second listing equals the first in every compared field, so a peek neither takes
    // messages nor changes them.
    EXPECT_EQ(peek_all("alpha", base).value(), *first);
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(SpoolTest, CountsLeaveOutDeliveredAndOnlyTheNonDeferredCountLeavesOutDeferred) {
    ASSERT_TRUE(spool_message_deferred("alpha", "a", "1", base).has_value());
    ASSERT_TRUE(spool_message_deferred("alpha", "a", "2", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "a", "3", base).has_value());
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 3);
    EXPECT_EQ(pending_count_non_deferred("alpha", base).value_or(-1), 1);

    // Ids 1 and 2 are deferred and id 3 is ordinary. Marking 1 and 3 leaves the deferred id 2 as
    // the only pending message: one in the full count, none in the other.
    exec(connect(), "UPDATE messages SET delivered = 1 WHERE id IN (1, 3)");
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 1);
    EXPECT_EQ(pending_count_non_deferred("alpha", base).value_or(-1), 0);
    // No message was ever sent to "fresh": its spool does not exist yet and counts as empty
    // instead of failing.
    EXPECT_EQ(pending_count("fresh", base).value_or(-1), 0);
}

TEST_F(SpoolTest, DrainAllDeliversTextsByteForByteInIdOrder) {
    struct Case {
        std::string from_id;
        std::string body;
        std::string text;
    };
    // A message with a sender becomes "__REPLY_TO__:", the sender, a newline and the body; without
    // a sender it is the body alone. Some literals are split in two because a hex escape takes in
    // each hex digit that follows, so "\x9f" directly before an "e" would swallow that letter.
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
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Deferred and ordinary messages alike, in the order they came.
        const auto stored = i % 2 == 0 ? spool_message("alpha", c.from_id, c.body, base)
                                       : spool_message_deferred("alpha", c.from_id, c.body, base);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        expected.push_back(c.text);
    }
    // The prefix has 13 bytes, "alice" 5, the newline 1 and "normal" 6, together 25. This guards
    // the table itself against a slip in an escape or a stray byte.
    EXPECT_EQ(cases[0].text.size(), 25u);

    EXPECT_EQ(drain_all("alpha", base).value(), expected);
    // An empty spool gives an empty list, not an error.
    EXPECT_EQ(drain_all("alpha", base).value(), std::vector<std::string>{});
    // Delivered rows stay in the table.
    EXPECT_EQ(delivered_flags(), std::vector<std::int64_t>(std::size(cases), 1));
}

TEST_F(SpoolTest, DrainNonDeferredLeavesDeferredMessagesPending) {
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "deferred", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "alice", "normal", base).has_value());
    // The deferred message is the older one, with id 1, so the drain must pass over it and not
    // stop there.
    EXPECT_EQ(drain_non_deferred("alpha", base).value(),
              std::vector<std::string>{"__REPLY_TO__:alice\nnormal"});
    const auto left = peek_all("alpha", base).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].from_id, "bob");
    EXPECT_EQ(left[0].body, "deferred");

    ASSERT_TRUE(spool_message_deferred("only", "a", "1", base).has_value());
    ASSERT_TRUE(spool_message_deferred("only", "a", "2", base).has_value());
    // Only deferred messages are waiting, which is an ordinary empty result, and their flags stay
    // untouched.
    EXPECT_EQ(drain_non_deferred("only", base).value(), std::vector<std::string>{});
    EXPECT_EQ(delivered_flags("only"), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(SpoolTest, DrainOneTakesTheOldestIncludingDeferred) {
    // With nothing pending the call succeeds and the value inside is empty. An empty text would
    // mean something else: a message with neither sender nor body.
    EXPECT_EQ(drain_one("alpha", base).value(), std::nullopt);

    ASSERT_TRUE(spool_message_deferred("alpha", "a", "first", base).has_value());
    ASSERT_TRUE(spool_message("alpha", "", "second", base).has_value());
    EXPECT_EQ(drain_one("alpha", base).value(), "__REPLY_TO__:a\nfirst");
    // One call marks one row. The newer message keeps its 0 until the next call takes it.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(drain_one("alpha", base).value(), "second");
    EXPECT_EQ(drain_one("alpha", base).value(), std::nullopt);
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(SpoolTest, DrainOneReportsARowItCannotReadAndLeavesItPending) {
    struct Case {
        std::string craft;
        SpoolWrongType error;
    };
    // SpoolWrongType names the column, the type wanted and the type found. In the statement that
    // reads the messages column 0 is the id, 1 the sender and 2 the body. Text wanted and text
    // found means that the type is right but the bytes are not UTF-8, which CAST makes possible by
    // relabelling a blob without checking it.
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
        const std::string id = "bad" + std::to_string(n++);
        exec(connect(id), c.craft);
        const auto drained = drain_one(id, base);
        ASSERT_FALSE(drained.has_value());
        EXPECT_EQ(drained.error(), SpoolError{c.error});
        // The row stays pending after the failure. Marked as delivered it would be lost without
        // having been handed to anyone.
        EXPECT_EQ(delivered_flags(id), std::vector<std::int64_t>{0});
    }
}

TEST_F(SpoolTest, ListingsSkipUnreadableRowsAndLeaveThemPending) {
    {
        const auto db = connect();
        // The rows get ids 1 to 5 in this order. Row 2 holds a blob, though its byte is a plain
        // letter, and row 4 has a broken two-byte sequence. Row 5 has the word 'soon' as its time,
        // which SQLite keeps as text even in an integer column.
        insert_row(db, "a", "good-1", 1);
        exec(db, "INSERT INTO messages (from_id, body, created_at) VALUES (X'61', 'blob', 1)");
        insert_row(db, "a", "good-2", 1);
        exec(db,
             "INSERT INTO messages (from_id, body, created_at) "
             "VALUES ('a', CAST(X'c328' AS TEXT), 1)");
        // Its time only informs: listed and handed out alike, its time read as 0.
        exec(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'late', 'soon')");
    }
    // peek lists exactly what the drain then hands out.
    const auto peeked = peek_all("alpha", base).value();
    EXPECT_EQ(ids_of(peeked), (std::vector<std::int64_t>{1, 3, 5}));
    ASSERT_EQ(peeked.size(), 3u);
    EXPECT_EQ(peeked.back().body, "late");
    EXPECT_EQ(peeked.back().created_at, 0);
    // pending_messages must agree with the peek on which rows can be read; a row listed by one but
    // not the other would break that match.
    EXPECT_EQ(ids_of(pending_messages("alpha", base).value()), ids_of(peeked));
    EXPECT_EQ(drain_all("alpha", base).value(),
              (std::vector<std::string>{"__REPLY_TO__:a\ngood-1", "__REPLY_TO__:a\ngood-2",
                                        "__REPLY_TO__:a\nlate"}));
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1, 0, 1}));
    // The count looks at flags and times, not at the texts, so the unreadable rows 2 and 4 remain
    // in it. A positive count therefore does not promise that a drain returns something.
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 2);
}

// --- marking ----------------------------------------------------------------

TEST_F(SpoolTest, MarkDeliveredMarksExactlyTheGivenIds) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spool_message_deferred("alpha", "a", std::to_string(i), base).has_value());
    }
    const std::vector<std::int64_t> first{1};
    ASSERT_TRUE(mark_delivered("alpha", first, base).has_value());
    EXPECT_EQ(ids_of(peek_all("alpha", base).value()), (std::vector<std::int64_t>{2, 3}));

    // Unknown, repeated and already delivered ids are no error and change nothing else.
    const std::vector<std::int64_t> others{99, 3, 3, 1, -4};
    ASSERT_TRUE(mark_delivered("alpha", others, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1}));

    // An empty list succeeds without opening anything.
    ASSERT_TRUE(mark_delivered("alpha", {}, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1}));
    // An open would have created the directory, so its absence shows that the empty list is dealt
    // with before the spool is touched.
    ASSERT_TRUE(mark_delivered("nobody", {}, base).has_value());
    EXPECT_FALSE(std::filesystem::exists(base / "nobody"));
}

// A trigger that refuses to mark id 2 makes one statement fail mid-way.
constexpr const char* REFUSE_ID_2 =
    "CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages WHEN NEW.id = 2 "
    "BEGIN SELECT RAISE(ABORT, 'refused'); END";

TEST_F(SpoolTest, MarkDeliveredIsAllOrNothing) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spool_message("alpha", "a", std::to_string(i), base).has_value());
    }
    exec(connect(), REFUSE_ID_2);

    // The refused id stands in the middle, so the mark of row 1 has been made when the failure
    // comes. The trigger undoes only its own statement; for row 1 to read 0 again the whole
    // transaction has to be rolled back.
    const std::vector<std::int64_t> ids{1, 2, 3};
    const auto marked = mark_delivered("alpha", ids, base);
    ASSERT_FALSE(marked.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&marked.error().kind);
    ASSERT_NE(failure, nullptr) << marked.error();
    EXPECT_EQ(failure->code, SQLITE_CONSTRAINT);
    // The extended code tells a trigger's refusal from other constraint failures, so the test
    // knows that its own trigger stopped the marks.
    EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_TRIGGER);
    EXPECT_EQ(failure->message, "refused");
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 0}));

    exec(connect(), "DROP TRIGGER refuse");
    ASSERT_TRUE(mark_delivered("alpha", ids, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1, 1}));
}

// A drain whose marks cannot all be written hands out nothing and marks
// nothing, so no message is lost.
TEST_F(SpoolTest, DrainThatCannotMarkEveryMessageMarksNone) {
    using Drain = std::function<std::expected<std::vector<std::string>, SpoolError>(
        std::string_view, const std::filesystem::path&)>;
    // Both functions have the same signature and go through the same steps. The name serves as the
    // perch id as well, which gives each its own spool and trigger.
    const std::pair<const char*, Drain> drains[] = {{"all", drain_all},
                                                    {"non-deferred", drain_non_deferred}};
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
        // Once the trigger is gone the very same messages come out complete and in order, so the
        // failed drain has cost nothing.
        EXPECT_EQ(drain(name, base).value(),
                  (std::vector<std::string>{"__REPLY_TO__:a\n0", "__REPLY_TO__:a\n1",
                                            "__REPLY_TO__:a\n2"}))
            << name;
    }
}

// --- exclusive drains and returning to pending ----------------------------------

TEST_F(SpoolTest, DrainMessagesReturnsTheMessagesOfItsScope) {
    struct Case {
        DrainScope scope;
        std::vector<std::int64_t> drained;
        std::vector<std::int64_t> left;
    };
    // Id 1 is deferred, ids 2 and 3 are ordinary. All takes the three of them, NonDeferred skips
    // id 1, and One takes the oldest even though it is deferred.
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
        for (const SpooledMessage& message : listed) {
            // The expected records are picked from the listing made before the drain, so the
            // sender, the body and the creation time have to match as well as the id.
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
        // "scope0" was emptied by the All case above, so it exists but has nothing pending.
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
    // Turns the records of drain_messages into the same texts that the other drains return, so
    // that one expected list serves them all.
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
    // DrainScope::One is missing here because it stops after a single row; the test after this one
    // covers it.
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
        // The trigger's own update touches row 2, for which its condition on id 1 is false, so it
        // does not go on from there.
        exec(connect(name),
             "CREATE TRIGGER other_drain AFTER UPDATE OF delivered ON messages "
             "WHEN NEW.id = 1 AND NEW.delivered = 1 "
             "BEGIN UPDATE messages SET delivered = 1 WHERE id = 2; END");

        EXPECT_EQ(drain(name, base),
                  (std::vector<std::string>{"__REPLY_TO__:a\n0", "__REPLY_TO__:a\n2"}))
            << name;
        // All three rows are marked, yet only two were returned: the mark on row 2 came from the
        // trigger. The flags alone cannot show who delivered a message, which is why the returned
        // list is checked too.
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
             // The One scope gives a list of at most one message; an empty list is mapped to the
             // empty optional that drain_one uses for the same case.
             const auto drained = drain_messages(id, DrainScope::One, b).value();
             if (drained.empty()) return std::nullopt;
             return delivery_text(drained.front().from_id, drained.front().body);
         }},
    };
    for (const auto& [name, drain] : drains) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(spool_message(name, "a", std::to_string(i), base).has_value());
        }
        // RAISE(IGNORE) skips the drain's own update of the row without an error and keeps the
        // change the trigger has just made. The drain's statement thus succeeds but changes no
        // row, and that is the only sign it gets of having come too late.
        exec(connect(name),
             "CREATE TRIGGER other_drain BEFORE UPDATE OF delivered ON messages "
             "WHEN OLD.id = 1 AND OLD.delivered = 0 BEGIN "
             "UPDATE messages SET delivered = 1 WHERE id = OLD.id; SELECT RAISE(IGNORE); END");

        // Bodies count from 0 and ids from 1, so the text "1" belongs to row 2. Row 3 stays
        // pending because a drain that moves on still takes just one message.
        EXPECT_EQ(drain(name, base), std::optional<std::string>("__REPLY_TO__:a\n1")) << name;
        EXPECT_EQ(delivered_flags(name), (std::vector<std::int64_t>{1, 1, 0})) << name;
    }
}

TEST_F(SpoolTest, ReturnToPendingBringsBackExactlyTheDrainedMessages) {
    // id 1 delivered earlier (history), id 2 deferred, ids 3..5 ordinary.
    for (int i = 0; i < 5; ++i) {
        const auto stored = i == 1 ? spool_message_deferred("alpha", "a", std::to_string(i), base)
                                   : spool_message("alpha", "a", std::to_string(i), base);
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }
    const std::vector<std::int64_t> history{1};
    ASSERT_TRUE(mark_delivered("alpha", history, base).has_value());
    const auto count_before = pending_count("alpha", base).value();
    const auto listed_before = peek_all("alpha", base).value();

    // Id 1 is marked already and id 2 is deferred, so the drain takes 3, 4 and 5. Only the
    // deferred message is left, which makes the count 1.
    const auto drained = drain_messages("alpha", DrainScope::NonDeferred, base).value();
    ASSERT_EQ(ids_of(drained), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 1);

    const auto ids = ids_of(drained);
    ASSERT_TRUE(return_to_pending("alpha", ids, base).has_value());
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), count_before);
    EXPECT_EQ(peek_all("alpha", base).value(), listed_before);
    // Id 1 keeps its mark because it was not in the list. Setting every delivered row back to
    // pending would pass the count of a fresh spool but would send the old message again here.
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
    // The trigger fires on any change of delivered for id 2, to 0 as well as to 1. It must
    // therefore come after the drain, which would fail otherwise.
    exec(connect(), REFUSE_ID_2);

    const std::vector<std::int64_t> ids{1, 2, 3};
    const auto returned = return_to_pending("alpha", ids, base);
    ASSERT_FALSE(returned.has_value());
    const auto* failure = std::get_if<SpoolSqliteFailure>(&returned.error().kind);
    ASSERT_NE(failure, nullptr) << returned.error();
    EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_TRIGGER);
    // Row 1 had been set back before row 2 was refused. Seeing it at 1 again shows that the
    // returns share one transaction.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1, 1}));

    // Unknown and repeated ids are no error; only the given rows come back.
    exec(connect(), "DROP TRIGGER refuse");
    // Only id 3 matches a row, and naming it twice is no different from naming it once; rows 1 and
    // 2 remain delivered.
    const std::vector<std::int64_t> some{99, 3, 3, -4};
    ASSERT_TRUE(return_to_pending("alpha", some, base).has_value());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1, 0}));

    // An empty list succeeds without opening anything.
    ASSERT_TRUE(return_to_pending("nobody", {}, base).has_value());
    EXPECT_FALSE(std::filesystem::exists(base / "nobody"));
}

// --- the transaction guard ------------------------------------------------------

// A writer and a reader on one scratch database in write-ahead-log mode: the
// reader sees only what the writer committed. Busy timeouts of 0 make a held
// lock show at once.
class TransactionTest : public SpoolTest {
  protected:
    sqlite::Connection open_db(std::string_view name) {
        auto db = sqlite::open((scratch.path() / name).string(), 0);
        EXPECT_TRUE(db.has_value());
        return db ? std::move(*db) : sqlite::Connection{};
    }
    // Both connections open the same file. They are built after the members of SpoolTest, so
    // scratch exists when open_db uses it.
    sqlite::Connection writer = open_db("t.db");
    sqlite::Connection reader = open_db("t.db");

    void SetUp() override {
        // The mode is stored in the database file, so setting it through the writer is enough for
        // the reader. In this mode the reader can go on reading while the writer's transaction is
        // open.
        exec(writer, "PRAGMA journal_mode = WAL");
        exec(writer, "CREATE TABLE t (x INTEGER)");
    }
    std::vector<std::int64_t> committed() { return ints(reader, "SELECT x FROM t ORDER BY x"); }
    bool in_transaction(const sqlite::Connection& db) {
        // SQLite turns autocommit off for as long as an explicit transaction is open, so 0 means
        // that one is running on this connection.
        return sqlite3_get_autocommit(db.get()) == 0;
    }
};

TEST_F(TransactionTest, CommitPublishesAndAnUncommittedGuardRollsBack) {
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value()) << transaction.error().message.value_or("");
        exec(writer, "INSERT INTO t VALUES (1)");
        // The inserted row is still invisible to the reader, which proves that the insert runs
        // inside the transaction and was not committed on its own.
        EXPECT_EQ(committed(), std::vector<std::int64_t>{});
        ASSERT_TRUE(transaction->commit().has_value());
        EXPECT_EQ(committed(), std::vector<std::int64_t>{1});
        EXPECT_FALSE(in_transaction(writer));
    }
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value());
        exec(writer, "INSERT INTO t VALUES (2)");
    }
    // The guard left its scope without a commit, so its destructor has ended the transaction: the
    // connection is free again and the value 2 is gone.
    EXPECT_FALSE(in_transaction(writer));
    EXPECT_EQ(committed(), std::vector<std::int64_t>{1});
}

TEST_F(TransactionTest, BeginFailsWhileAnotherConnectionHoldsTheWriteLock) {
    // The first guard stays alive to the end of the test, so the write lock is held during the
    // second attempt. With a timeout of 0 that attempt fails at once.
    auto held = sqlite::Transaction::begin_immediate(writer.get());
    ASSERT_TRUE(held.has_value());
    const auto refused = sqlite::Transaction::begin_immediate(reader.get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, SQLITE_BUSY);
    // A refused begin must leave nothing behind, or the connection would be stuck in a transaction
    // that no guard owns.
    EXPECT_FALSE(in_transaction(reader));
}

TEST_F(TransactionTest, OnlyTheGuardThatOwnsTheTransactionEndsIt) {
    // Declared outside the inner scope so that it outlives the guard it is moved from. Were that
    // guard still to roll back in its destructor, the value 3 would be lost before the commit.
    std::optional<sqlite::Transaction> kept;
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value());
        exec(writer, "INSERT INTO t VALUES (3)");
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
    auto second = sqlite::Transaction::begin_immediate(other.get());
    ASSERT_TRUE(second.has_value());
    *first = std::move(*second);
    // The assignment has ended the writer's transaction and dropped the value 4, while the
    // transaction on the other database goes on under the name first. Committing first therefore
    // commits that one.
    EXPECT_FALSE(in_transaction(writer));
    EXPECT_TRUE(in_transaction(other));
    EXPECT_EQ(committed(), std::vector<std::int64_t>{3});
    ASSERT_TRUE(first->commit().has_value());
    EXPECT_FALSE(in_transaction(other));
}

// A commit that SQLite refuses leaves the transaction open; the guard still
// rolls it back. A deferred foreign key makes COMMIT itself fail.
TEST_F(TransactionTest, FailedCommitIsRolledBack) {
    // SQLite checks foreign keys only where this is switched on for the connection, and ignores
    // the switch inside a transaction, so it has to come before the begin.
    exec(writer, "PRAGMA foreign_keys = ON");
    exec(writer, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    exec(writer,
         "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) "
         "DEFERRABLE INITIALLY DEFERRED)");
    {
        auto transaction = sqlite::Transaction::begin_immediate(writer.get());
        ASSERT_TRUE(transaction.has_value());
        exec(writer, "INSERT INTO t VALUES (5)");
        // There is no parent 42, but the deferred check lets the insert succeed. The violation is
        // found only when the transaction is to be committed.
        exec(writer, "INSERT INTO child VALUES (42)");
        const auto refused = transaction->commit();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, SQLITE_CONSTRAINT);
        // The refusal does not end the transaction, so the guard must not count a failed commit as
        // done. If it did, its destructor would skip the rollback and leave the write lock held.
        EXPECT_TRUE(in_transaction(writer));
    }
    EXPECT_FALSE(in_transaction(writer));
    EXPECT_EQ(committed(), std::vector<std::int64_t>{});
    EXPECT_EQ(ints(reader, "SELECT COUNT(*) FROM child"), std::vector<std::int64_t>{0});
}

// --- expiry -------------------------------------------------------------------

TEST_F(SpoolTest, ExpiryHoldsAtTheBoundarySecondAndOnlyReadsPurge) {
    using Run = std::function<std::string(std::string_view, const std::filesystem::path&)>;
    // Each text is followed by a bar, so that a list of results can be compared with one string,
    // the end of the last text included.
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
    const std::vector<std::int64_t> all{1, 2, 3, 4, 5, 6};
    // Rows 1 and 5 are the expired ones, and a purge deletes them whether delivered or not. The
    // two counts must only leave them out: 2, 3 and 4 make 3 pending, and without the deferred row
    // 4 it is 2.
    const std::vector<std::int64_t> purged{2, 3, 4, 6};
    const Case cases[] = {
        {"count", [](auto id, auto& b) { return std::to_string(pending_count(id, b).value()); },
         "3", all},
        {"count-nd",
         [](auto id, auto& b) { return std::to_string(pending_count_non_deferred(id, b).value()); },
         "2", all},
        {"peek",
         [](auto id, auto& b) {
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
            // Each attempt gets its own spool, since rows left by a void attempt would shift the
            // ids and the results of the next.
            const std::string id = c.name + "-" + std::to_string(attempt);
            const auto now = now_seconds();
            craft_expiry_rows(connect(id), now);
            const std::string result = c.run(id, base);
            const auto remaining = ints(connect(id), "SELECT id FROM messages ORDER BY id");
            // Checked before judged is set: if the second has changed, the row on the boundary may
            // have expired during the run and the result means nothing.
            if (now_seconds() != now) continue;
            judged = true;
            EXPECT_EQ(result, c.result) << c.name;
            EXPECT_EQ(remaining, c.remaining_ids) << c.name;
        }
        // Without this a test whose attempts were all void would pass without having compared
        // anything.
        EXPECT_TRUE(judged) << c.name;
    }
}

// --- errors and the clock -------------------------------------------------------

TEST(SpoolError, DescriptionsNameWhatWentWrong) {
    // The extended code carries the plain code in its low byte: SQLITE_BUSY is 5 and
    // SQLITE_BUSY_SNAPSHOT is 5 + 2 * 256 = 517. When SQLite gave no message the text ends after
    // the codes, without a colon.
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
        EXPECT_EQ(error.describe(), text);
        std::ostringstream out;
        // Printing goes through a separate operator, which the assertions in the other tests rely
        // on for their messages, so it is held to the same text.
        out << error;
        EXPECT_EQ(out.str(), text);
    }
}

TEST(SpoolClock, CountsWholeSecondsSince1970) {
    using std::chrono::system_clock;
    EXPECT_EQ(spool_unix_time(system_clock::time_point{}), 0);
    // Fractions are cut off, not rounded: 1999 ms is still second 1.
    EXPECT_EQ(spool_unix_time(system_clock::time_point{std::chrono::milliseconds(1999)}), 1);
    EXPECT_EQ(spool_unix_time(system_clock::time_point{std::chrono::seconds(1'700'000'000)}),
              1'700'000'000);
}

TEST(SpoolClockDeathTest, ClockBefore1970StopsTheProcess) {
    using std::chrono::system_clock;
    // The call ends the process, so googletest runs it in a child and checks the exit code and the
    // error output there. One nanosecond before the epoch is enough; cutting off fractions towards
    // zero must not turn it into a valid 0.
    EXPECT_EXIT((void)spool_unix_time(system_clock::time_point{-std::chrono::nanoseconds(1)}),
                ::testing::ExitedWithCode(1), "System clock before UNIX epoch: ");
}

// --- indexes and message lifetimes ---------------------------------------------

// The query plan of `sql` on `db`, one detail line per step.
std::vector<std::string> query_plan(const sqlite::Connection& db, const std::string& sql) {
    std::vector<std::string> details;
    // EXPLAIN QUERY PLAN describes the statement without running it, so a DELETE or UPDATE changes
    // nothing and parameters such as ?1 can stay unbound. The readable description of a step is
    // column 3.
    auto plan = sqlite::prepare(db.get(), "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(plan.has_value()) << sql;
    if (!plan) return details;
    while (sqlite::step(*plan).value_or(false)) {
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
    // One transaction around the inserts avoids a commit for each of the 500 rows. Every third row
    // has a lifetime, and all of them are delivered, so a good plan for pending messages has to
    // steer clear of nearly the whole table.
    for (int i = 0; i < 500; ++i) insert_row(db, "a", "old", 1000 + i, i % 3 == 0 ? 60 : 0, 1);
    insert_row(db, "b", "new", now_seconds(), 0, 0, 1);
    exec(db, "COMMIT");
    // ANALYZE gives the planner statistics on the rows just inserted, so its choices rest on the
    // long history.
    exec(db, "ANALYZE");
    for (const Case& c : cases) {
        const auto plan = query_plan(db, c.sql);
        ASSERT_FALSE(plan.empty()) << c.sql;
        bool named = false;
        for (const std::string& step : plan) {
            // "SCAN messages" alone (older SQLite: "SCAN TABLE messages") reads every row.
            EXPECT_NE(step, "SCAN messages") << c.sql;
            // The whole step is compared, so a scan that goes through an index, whose description
            // continues after the table's name, is not rejected here.
            EXPECT_NE(step, "SCAN TABLE messages") << c.sql;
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
    for (int i = 0; i < 500; ++i) insert_row(db, "a", "old", 1000 + i, i % 3 == 0 ? 60 : 0, 1);
    exec(db, "COMMIT");

    testing::StatementLog log;
    // The history takes ids 1 to 500, so the first two enqueues below produce 501 and 502. The
    // operations run in the listed order on one spool, and later ones work on what earlier ones
    // left.
    const std::vector<std::int64_t> ids{501, 502};
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"enqueue", [&] { return spool_message("alpha", "b", "new", base).has_value(); }},
        {"enqueue deferred",
         [&] { return spool_message_deferred("alpha", "b", "later", base).has_value(); }},
        {"enqueue with a lifetime",
         [&] {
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
             // Each lease is settled within its own operation, so no message stays handed out when
             // the next one runs.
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
        // Only statements that have to find rows matter. A plain INSERT with VALUES searches
        // nothing and so has no index to name, while an INSERT that selects its rows from a query
        // does.
        for (const char* verb : {"SELECT", "UPDATE", "DELETE", "INSERT INTO messages SELECT"}) {
            // rfind with position 0 tests whether the text begins with the verb; the second search
            // then makes sure that the statement concerns this table.
            if (sql.rfind(verb, 0) == 0) return sql.find("messages") != std::string::npos;
        }
        return false;
    };
    // Counts the statements whose plan was examined. There are 19 operations and at least 16 such
    // statements are required, as an empty log would otherwise let the loop pass with nothing
    // checked.
    std::size_t planned = 0;
    for (const auto& [name, operation] : operations) {
        (void)log.take();
        ASSERT_TRUE(operation()) << name;
        for (const std::string& sql : log.take()) {
            if (!reads_rows(sql)) continue;
            ++planned;
            const auto plan = query_plan(db, sql);
            ASSERT_FALSE(plan.empty()) << name << ": " << sql;
            bool indexed = false;
            for (const std::string& step : plan) {
                EXPECT_NE(step, "SCAN messages") << name << ": " << sql;
                EXPECT_NE(step, "SCAN TABLE messages") << name << ": " << sql;
                // Either a named index or the integer primary key will do; both find rows without
                // reading the whole history.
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
    // Taken from a spool that open_spool has just made, before the indexes are dropped, so it is
    // the text the upgraded table must still have.
    const std::string fresh_text = table_text();
    {
        const auto db = connect();
        exec(db, "DROP INDEX messages_pending");
        exec(db, "DROP INDEX messages_expiry");
        insert_row(db, "a", "one", 100, 0, 1);
        insert_row(db, "b", "two", 200, 0, 0, 1);
        // This connection was opened before the drop and does not bring the indexes back, so 0
        // confirms the older state. The next open is the one that restores them.
        EXPECT_EQ(ints(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
                  std::vector<std::int64_t>{0});
    }
    // The first row is delivered and the second is pending though deferred, hence 1. This call
    // also opens the spool and thereby makes the indexes.
    EXPECT_EQ(pending_count("alpha", base).value_or(-1), 1);
    const auto db = connect();
    EXPECT_EQ(ints(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
              std::vector<std::int64_t>{2});
    EXPECT_EQ(table_text(), fresh_text);
    // Packs four columns into one number per row: 1 * 1000 + 100 + 1 * 10 + 0 = 1110 and 2 * 1000
    // + 200 + 0 + 1 = 2201. A change to any of them would show.
    EXPECT_EQ(ints(db,
                   "SELECT id * 1000 + created_at + delivered * 10 + deferred FROM messages "
                   "ORDER BY id"),
              (std::vector<std::int64_t>{1110, 2201}));
}

// When the indexes cannot be made, every operation still works, without
// them, and leaves its connection as usual: autocommit, 5000 ms busy timeout.
TEST_F(SpoolTest, IndexesThatCannotBeMadeBreakNoOperation) {
    struct Case {
        std::string name;
        // Both functions run on the same connection, the holder: a lock can be given up only by
        // the connection that took it.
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
        exec(holder, "DROP INDEX messages_pending");
        exec(holder, "DROP INDEX messages_expiry");
        const auto now = now_seconds();
        insert_row(holder, "a", "delivered", now, 0, 1);
        insert_row(holder, "b", "pending", now, 0, 0);
        insert_row(holder, "c", "deferred", now, 0, 0, 1);
        // Created 100 s ago with a lifetime of 10 s, so its end lies 90 s before now. The counts
        // have to leave it out even though no index helps them and nothing has purged it.
        insert_row(holder, "d", "expired", now - 100, 10, 0);
        c.obstruct(holder);

        // In the write-ahead log a held write lock does not stop readers, so the counts have to
        // come back with both obstructions. Pending are "pending" and "deferred"; the second count
        // omits the latter.
        EXPECT_EQ(pending_count(id, base).value_or(-1), 2) << c.name;
        EXPECT_EQ(pending_count_non_deferred(id, base).value_or(-1), 1) << c.name;
        {
            auto opened = open_spool(id, base);
            ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error();
            // The open must not wait for the lock when it tries to make the indexes, but that
            // haste must not stay with the connection: later operations still need the full 5000
            // ms.
            EXPECT_EQ(ints(*opened, "PRAGMA busy_timeout"), std::vector<std::int64_t>{5000})
                << c.name;
            // Autocommit is still on, so the failed attempt has not left a transaction open that
            // would swallow the caller's next writes.
            EXPECT_NE(sqlite3_get_autocommit(opened->get()), 0) << c.name;
            // None is left, not even the expiry index whose name is free in the "name taken" case:
            // either both are made or neither.
            EXPECT_EQ(ints(*opened, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
                      std::vector<std::int64_t>{0})
                << c.name;
        }
        if (c.name == "name taken") {  // reads that purge and a drain need the write lock
            const auto peeked = peek_all(id, base);
            ASSERT_TRUE(peeked.has_value()) << peeked.error();
            // The peek has purged the expired row 4 and row 1 is delivered, which leaves 2 and 3.
            // The drain after it takes the older of the two.
            EXPECT_EQ(ids_of(*peeked), (std::vector<std::int64_t>{2, 3}));
            EXPECT_EQ(drain_one(id, base).value_or(std::nullopt).value_or("none"),
                      "__REPLY_TO__:b\npending");
        }
        c.release(holder);
        // The drain in the "name taken" case has used up one message and the other case none, so
        // one or two are pending. This call is the first open after the obstruction and makes the
        // indexes that are counted next.
        EXPECT_GE(pending_count(id, base).value_or(-1), 1) << c.name;
        EXPECT_EQ(ints(connect(id), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
                  std::vector<std::int64_t>{2})
            << c.name << ": made at the first open after the obstruction ended";
    }
}

TEST_F(SpoolTest, EnqueueWithOptionsStoresTheLifetimeAndTheDeferredFlag) {
    struct Case {
        EnqueueOptions options;
        std::int64_t ttl_seconds;
        std::int64_t deferred;
    };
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
    // The sizes are asserted first because the loop below indexes both lists by case.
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
    EXPECT_EQ(stored.error(), SpoolError{SpoolInvalidLifetime{-1}});
    // Neither the spool nor the marker's directory was made, so the lifetime is checked before the
    // open.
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
    // With a lifetime of 60 s, an age of 60 gives created_at + 60 = now, which still counts; an
    // age of 61 gives now - 1, which does not.
    const Case cases[] = {{60, 1, {1}}, {61, 0, {}}};
    for (const Case& c : cases) {
        bool judged = false;
        for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
            const std::string id = "ttl-" + std::to_string(c.age) + "-" + std::to_string(attempt);
            ASSERT_TRUE(spool_message_with(id, "a", "b", {.ttl_seconds = 60}, base).has_value());
            const auto now = now_seconds();
            // The message is stored the normal way and then aged by rewriting its creation time,
            // which saves the test a real wait of a minute.
            exec(connect(id), "UPDATE messages SET created_at = " + std::to_string(now - c.age));
            // The count has to come before the peek, which deletes the expired row and would hide
            // whether the count had left it out by itself.
            const auto counted = pending_count(id, base);
            const auto peeked = peek_all(id, base);
            if (now_seconds() != now) continue;  // a tick in between voids the attempt
            judged = true;
            EXPECT_EQ(counted.value_or(-1), c.counted) << c.age;
            ASSERT_TRUE(peeked.has_value());
            EXPECT_EQ(ids_of(*peeked), c.left_after_peek) << c.age;
            // Reads the table directly: the peek must have deleted the expired row, not just left
            // it out of its list.
            EXPECT_EQ(ints(connect(id), "SELECT id FROM messages"), c.left_after_peek) << c.age;
        }
        EXPECT_TRUE(judged) << c.age;
    }
}

}  // namespace
}  // namespace vesk
