// The tool's looks (list, count, peek, info, echo-check, wait) change nothing:
// no home, directory, spool, table or index appears, a database found at
// spool.db keeps its bytes, and a record that cannot be read whole (a FIFO, a
// device, a directory, a huge file) is refused at once.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/sqlite.hpp"
#include "spool/store.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Each test prepares a state in the fixture's directory, with the tool's own commands or by
// writing files and rows directly, runs reading commands through vesk() or ok(), and then checks
// both the output and what is left on disk. vesk() gives the status and both streams where a
// failure is expected, while ok() gives the output of a run that must succeed. Tests that rebuild
// the home for several cases wipe it at the start of each round, because the rounds share one
// directory.
class Looks : public testing::CliTest {
  protected:
    // Some records below, such as a FIFO or an endless device, could hold a reader for ever, so
    // the limit is set before a test body runs the tool.
    Looks() { time_limit_seconds = 20; }

    // A database of another program: one table that is not "messages".
    static void make_foreign_database(const fs::path& path, bool wal) {
        auto db = sqlite::open(path.string(), 1000);
        // A failed ASSERT returns from this helper only, so the caller has to test
        // HasFatalFailure() before it goes on.
        ASSERT_TRUE(db.has_value());
        if (wal) {
            // WAL mode is stored in the database file itself, so later connections use it too, and
            // SQLite may then put -wal and -shm files beside the database even for a read.
            ASSERT_TRUE(sqlite::execute(db->get(), "PRAGMA journal_mode = WAL"));
        }
        ASSERT_TRUE(sqlite::execute(db->get(), "CREATE TABLE notes (text TEXT)"));
        ASSERT_TRUE(sqlite::execute(db->get(), "INSERT INTO notes VALUES ('keep me')"));
    }

    // Every look the tool has, on `perch`, with the status each must give.
    void run_every_look(const std::string& perch, int info_status) {
        // info reads the perch's record and not its spool, so its status depends on the caller's
        // setup. The wait has a timeout of 0 and no message to find, so 2 is its expected answer
        // here.
        const struct {
            std::vector<std::string> args;
            int status;
        } looks[] = {
            {{"list"}, 0},
            {{"list", "--json"}, 0},
            {{"count", perch}, 0},
            {{"count", perch, "--json"}, 0},
            {{"peek", perch}, 0},
            {{"peek", perch, "--json"}, 0},
            {{"wait", perch, "--timeout", "0"}, 2},
            {{"info", perch}, info_status},
            {{"echo-check", perch}, 0},
        };
        for (const auto& look : looks) {
            const auto run = vesk(look.args);
            EXPECT_EQ(run.status, look.status) << look.args.front() << ": " << run.err;
        }
    }
};

TEST_F(Looks, AFreshHomeStaysAbsent) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } looks[] = {
        {{"list", "--json"}, "[]\n"},
        {{"count", "beta"}, "0\n"},
        {{"count", "beta", "--json"},
         R"({"perch":"beta","pending":0,"pending_non_deferred":0})"
         "\n"},
        {{"peek", "beta"}, ""},
        {{"peek", "beta", "--json"}, "[]\n"},
        {{"echo-check", "beta"}, "SkipNoSentinel\n"},
    };
    for (const auto& look : looks) {
        EXPECT_EQ(ok(look.args), look.out) << look.args.front();
    }
    // Without a record info has nothing to show, so it goes through vesk() and must fail with
    // status 1, naming the missing file.
    const auto info = vesk({"info", "beta"});
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.err.find("info.json"), std::string::npos) << info.err;
    // One check after all the looks is enough: a home made by an earlier one would still be there.
    EXPECT_FALSE(fs::exists(dir / "home")) << "a look created the home";
}

TEST_F(Looks, AMisspeltPerchGetsNoDirectory) {
    // The send creates the spool directory and beta's perch, so betaa is a missing perch in a home
    // that exists, unlike in the test above.
    ok({"send", "beta", "--", "hello"});
    EXPECT_EQ(ok({"count", "betaa"}), "0\n");
    EXPECT_EQ(ok({"peek", "betaa"}), "");
    EXPECT_EQ(ok({"peek", "betaa", "--json"}), "[]\n");
    EXPECT_FALSE(fs::exists(veskery() / "betaa"));
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
}

TEST_F(Looks, ADatabaseThatIsNotOursKeepsItsBytes) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;  // makes what spool.db points at
        bool directory_untouched;                   // no file appears beside it (not in WAL mode)
    } cases[] = {
        {"another program's database", [](const fs::path& p) { make_foreign_database(p, false); },
         true},
        {"another program's database in WAL mode",
         [](const fs::path& p) { make_foreign_database(p, true); }, false},
        {"a 0-byte file", [](const fs::path& p) { testing::write_bytes(p, ""); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A link left from the previous round would make create_symlink fail, and the test would
        // then be skipped instead of run.
        fs::remove_all(dir / "home");
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(dir / "elsewhere");
        const auto target = dir / "elsewhere" / "other.db";
        c.make(target);
        if (HasFatalFailure()) return;
        // Registering makes the directory that the link goes into and the record that lets info
        // exit 0, but no spool.db, whose name must still be free for the link.
        ok({"register", "beta", "--state", "live", "--session", "s-1"});
        std::error_code ec;
        fs::create_symlink(target, veskery() / "beta" / SPOOL_FILE, ec);
        if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
        // Taken after the setup and before the first look, so that a difference can only come from
        // the looks.
        const auto bytes = testing::read_bytes(target);

        run_every_look("beta", 0);
        EXPECT_EQ(ok({"count", "beta"}), "0\n");
        EXPECT_EQ(ok({"peek", "beta", "--json"}), "[]\n");

        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary file.
        EXPECT_TRUE(testing::read_bytes(target) == bytes) << "the database changed";
        if (c.directory_untouched) {
            // A journal or other side file would add a second name. With a single name expected,
            // the unspecified order of directory_iterator does not matter.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(dir / "elsewhere")) {
                names.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(names, std::vector<std::string>{"other.db"});
        }
    }
}

TEST_F(Looks, PeekLeavesExpiredMessagesOutWithoutDeletingThem) {
    ok({"send", "beta", "--from", "alpha", "--", "ordinary"});
    ok({"send", "beta", "--deferred", "--", "later"});
    {
        auto db = open_spool("beta", veskery());
        ASSERT_TRUE(db.has_value()) << db.error();
        // Written with SQL to get an old created_at: 1000 plus a lifetime of 1 ends at 1001, long
        // past. The inner scope drops this handle before peek runs.
        ASSERT_TRUE(sqlite::execute(db->get(),
                                    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                                    "VALUES ('x', 'expired', 1000, 1)"));
    }
    const auto raw = ok({"peek", "beta", "--json"});
    // ordered_json keeps the members as they were printed. Plain json sorts them by name, which
    // would make the check of their order below meaningless.
    const auto listed = nlohmann::ordered_json::parse(raw);
    ASSERT_EQ(listed.size(), 2u) << listed;
    EXPECT_EQ(listed[0]["body"], "ordinary");
    EXPECT_EQ(listed[0]["deferred"], false);
    EXPECT_EQ(listed[1]["body"], "later");
    EXPECT_EQ(listed[1]["deferred"], true);
    // The member order: deferred right after created_at.
    std::vector<std::string> keys;
    for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_id", "body", "created_at", "deferred"}));
    EXPECT_EQ(raw.find("expired"), std::string::npos);

    auto db = sqlite::open((veskery() / "beta" / SPOOL_FILE).string(), 1000);
    ASSERT_TRUE(db.has_value());
    auto rows = sqlite::prepare(db->get(), "SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(rows.has_value() && sqlite::step(*rows).value_or(false));
    // The plain COUNT(*) ignores expiry, so it gives the two messages sent plus the expired row.
    EXPECT_EQ(sqlite3_column_int64(rows->get(), 0), 3) << "peek purged the expired row";
}

TEST_F(Looks, APerchThatIsALoopOfLinksNamesTheLoop) {
    if (platform::is_windows()) GTEST_SKIP() << "the loop's message is the C library's ELOOP text";
    fs::create_directories(veskery());
    std::error_code ec;
    // The link's target is its own path, so following it never reaches a directory and the system
    // reports ELOOP.
    fs::create_directory_symlink(veskery() / "w", veskery() / "w", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    for (const std::string command : {"count", "peek"}) {
        const auto run = vesk({command, "w"});
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_NE(run.err.find(std::strerror(ELOOP)), std::string::npos) << run.err;
        // This text would mean that the look had tried to make the perch directory instead of
        // reporting why it cannot be opened.
        EXPECT_EQ(run.err.find("cannot create"), std::string::npos) << run.err;
    }
}

TEST_F(Looks, TheTableShowsControlCharactersOfARecordEscaped) {
    fs::create_directories(veskery() / "beta");
    testing::write_bytes(veskery() / "beta" / PERCH_RECORD_FILE,
                         R"({"vesk_id":"beta","started":"x","mode":"m\tx","pid":"4\n2",)"
                         R"("session_id":"s\u001b[31mred\r","state":"live"})");
    const auto table = ok({"list"});
    // One record gives two line ends in all. The newline inside pid, printed raw, would make
    // three.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.find('\r'), std::string::npos) << table;
    EXPECT_NE(table.find("m\\tx"), std::string::npos) << table;
    EXPECT_NE(table.find("4\\n2"), std::string::npos) << table;
    EXPECT_NE(table.find("s\\u001b[31mred\\r"), std::string::npos) << table;
    const auto rows = nlohmann::json::parse(ok({"list", "--json"}));
    ASSERT_EQ(rows.size(), 1u);
    // The JSON listing must keep the real values: its escapes decode back to the same control
    // characters, unlike the table's visible text.
    EXPECT_EQ(rows[0]["session_id"], "s\x1b[31mred\r");
    EXPECT_EQ(rows[0]["mode"], "m\tx");
}

TEST_F(Looks, ANegativeEchoWindowIsAUsageError) {
    const auto run = vesk({"echo-check", "beta", "--window", "-1"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.status, 1) << "a usage error exits with the parser's status";
    // A -1 converted to an unsigned number would become huge, and "too large" would then be the
    // wrong complaint.
    EXPECT_EQ(run.err.find("too large"), std::string::npos) << run.err;
}

#ifndef _WIN32
// A record that cannot be read whole: every reader of it refuses it at once.
TEST_F(Looks, ARecordThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason;  // what info says
    } cases[] = {
        {"a FIFO without a writer",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); },
         "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
        {"a sparse file of 1 GiB",
         [](const fs::path& p) {
             testing::write_bytes(p, "");
             // resize_file needs an existing file, hence the empty write first. The size is 1 <<
             // 30, or 1,073,741,824 bytes, reached without writing them.
             fs::resize_file(p, std::uintmax_t{1} << 30);
         },
         "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "home");
        // The second perch is complete before beta's record is planted, so the sentinel check at
        // the end looks into a directory that exists.
        ok({"register", "beta-psyche", "--state", "psyche"});
        testing::write_bytes(veskery() / "beta-psyche" / COMPANION_READY, "");
        fs::create_directories(veskery() / "beta");
        c.plant(veskery() / "beta" / PERCH_RECORD_FILE);
        if (HasFatalFailure()) return;

        const auto table = ok({"list"});
        EXPECT_NE(table.find("(bad record)"), std::string::npos) << table;
        const auto rows = nlohmann::json::parse(ok({"list", "--json"}));
        ASSERT_EQ(rows.size(), 2u);
        // A bad record keeps its row, with a null state, and does not hide the other perch. The
        // index relies on beta being listed before beta-psyche.
        EXPECT_TRUE(rows[0]["state"].is_null()) << rows;
        const auto info = vesk({"info", "beta"});
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.err.find(c.reason), std::string::npos) << info.err;
        // idle meets the same unreadable record, yet it must succeed silently and leave no
        // sentinel with beta-psyche.
        EXPECT_EQ(ok({"idle", "beta"}), "");
        EXPECT_FALSE(fs::exists(veskery() / "beta-psyche" / MORE_DONE_SENTINEL));
    }
}
#endif

}  // namespace
}  // namespace vesk
