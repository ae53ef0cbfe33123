// End-to-end tests of the vesk executable in a throwaway home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using Cli = testing::CliTest;

// Three messages get ids 1, 2 and 3, with only 2 deferred. The counts, the peeks and the drains
// all read that one spool, so the order of the steps matters: peeking must leave everything
// pending for the drains, and each drain shrinks what the next command sees.
TEST_F(Cli, SendCountPeekAndDrain) {
    EXPECT_EQ(ok({"home"}), (dir / "home").string() + "\n");
    EXPECT_EQ(ok({"send", "beta", "first", "--from", "alpha"}), "");
    // The body comes from the second argument of `ok` here, where "-" stands in its place, and on
    // the next send, which names no body at all.
    EXPECT_EQ(ok({"send", "beta", "--from", "alpha", "--deferred", "-"}, "second"), "");
    EXPECT_EQ(ok({"send", "beta"}, "from nobody"), "");
    EXPECT_TRUE(fs::exists(veskery() / "beta" / SPOOL_FILE));
    EXPECT_TRUE(fs::exists(veskery() / "beta" / HAS_MESSAGES_MARKER));

    EXPECT_EQ(ok({"count", "beta"}), "3\n");
    EXPECT_EQ(ok({"count", "beta", "--non-deferred"}), "2\n");

    const auto listed = ok({"peek", "beta"});
    const auto lines = std::count(listed.begin(), listed.end(), '\n');
    EXPECT_EQ(lines, 3);
    // `rfind` with position 0 can match only at the start, so this is a prefix test: the first row
    // opens with id 1 and its sender, split by tabs.
    EXPECT_EQ(listed.rfind("1\talpha\t", 0), 0u) << listed;
    EXPECT_NE(listed.find("\tfirst\n"), std::string::npos) << listed;
    // Message 3 has no sender, which leaves its field empty: two tabs in a row follow the id.
    EXPECT_NE(listed.find("3\t\t"), std::string::npos) << listed;

    const auto peeked = nlohmann::json::parse(ok({"peek", "beta", "--json"}));
    // Fatal on a wrong size, because the lines below index element 1.
    ASSERT_EQ(peeked.size(), 3u);
    EXPECT_EQ(peeked[1]["id"], 2);
    EXPECT_EQ(peeked[1]["from_id"], "alpha");
    EXPECT_EQ(peeked[1]["body"], "second");
    EXPECT_TRUE(peeked[1]["created_at"].is_number_integer());

    // Takes ids 1 and 3 and leaves the deferred 2. The reply line comes only before a message that
    // has a sender, so "from nobody" stands bare.
    EXPECT_EQ(ok({"drain", "beta", "--non-deferred"}), "__REPLY_TO__:alpha\nfirst\nfrom nobody\n");
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
    const auto drained = ok({"drain", "beta", "--json"});
    // Compared as raw text to pin the member order too. The creation time can't be known
    // beforehand, so it is taken from the earlier peek, which also shows that draining reports the
    // same value.
    EXPECT_EQ(drained, R"([{"id":2,"from_id":"alpha","body":"second","created_at":)" +
                           std::to_string(peeked[1]["created_at"].get<std::int64_t>()) +
                           R"(,"deferred":true,"text":"__REPLY_TO__:alpha\nsecond"}])" + "\n");
    EXPECT_EQ(ok({"drain", "beta", "--one"}), "");
    // An empty spool prints nothing as text but still an empty array as JSON, so a parser gets a
    // valid document.
    EXPECT_EQ(ok({"drain", "beta", "--json"}), "[]\n");
}

TEST_F(Cli, PeekJsonKeepsMemberOrder) {
    ok({"send", "beta", "x", "--from", "alpha"});
    // Searched as text because `nlohmann::json` sorts object keys by default: a parsed copy would
    // no longer show the order that was printed.
    const auto raw = ok({"peek", "beta", "--json"});
    const auto id = raw.find("\"id\"");
    const auto from = raw.find("\"from_id\"");
    const auto body = raw.find("\"body\"");
    const auto created = raw.find("\"created_at\"");
    EXPECT_LT(id, from);
    EXPECT_LT(from, body);
    EXPECT_LT(body, created);
}

TEST_F(Cli, BodySurvivesSendAndDrainByteForByte) {
    // Mixes quotes, a tab, a backslash, two- and three-byte UTF-8, a CRLF and a final newline, so
    // that trimming, newline conversion or a wrong escape would each show up.
    const std::string body = "line one\nsay \"hi\"\t\\ caf\xc3\xa9 \xe2\x82\xac\r\nend\n";
    ok({"send", "beta", "--from", "alpha"}, body);
    // The same body twice must stay two messages: one is drained as text, the other as JSON.
    ok({"send", "beta", "--from", "alpha"}, body);
    // The drain adds its own newline after the body, so this output ends in two.
    EXPECT_EQ(ok({"drain", "beta", "--one"}), "__REPLY_TO__:alpha\n" + body + "\n");
    const auto drained = nlohmann::json::parse(ok({"drain", "beta", "--json"}));
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0]["body"], body);
    EXPECT_EQ(drained[0]["text"], "__REPLY_TO__:alpha\n" + body);
    // The one-line listing escapes what would break a line.
    ok({"send", "beta"}, body);
    const auto listed = ok({"peek", "beta"});
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
    // Control characters and the backslash appear as escapes, while quotes and UTF-8 stay as they
    // are. The last, real newline ends the row.
    EXPECT_NE(listed.find("line one\\nsay \"hi\"\\t\\\\ caf\xc3\xa9 \xe2\x82\xac\\r\\nend\\n\n"),
              std::string::npos)
        << listed;
}

TEST_F(Cli, TraversalIdsAreRefusedAndCreateNothing) {
    const std::vector<std::vector<std::string>> commands = {
        {"send", "../x", "hi"},
        {"send", "beta", "hi", "--from", "../x"},
        {"count", ".."},
        {"peek", "a/b"},
        {"drain", "../../escape"},
        {"mark", "../x", "1"},
        {"prune", "../x"},
        {"idle", "../x"},
        {"echo-check", "../x"},
        {"register", "../x", "--state", "live"},
        {"info", "../x"},
        {"check-id", "../x"},
        {"poll", "../x", "listen"},
    };
    for (const auto& args : commands) {
        const auto run = vesk(args);
        // A refused id exits with 1, which sets it apart from a usage error with CLI11's own
        // status.
        EXPECT_EQ(run.status, 1) << args.front();
        EXPECT_EQ(run.out, "") << args.front();
        EXPECT_EQ(run.err.rfind("vesk: invalid perch id \"", 0), 0u) << run.err;
        // The bad id is the second word of each row, except where "beta" is a valid recipient and
        // the sender after `--from` is the bad one.
        EXPECT_NE(run.err.find(args[1] == "beta" ? "../x" : args[1]), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // Only the scratch files of the runner sit beside the home; no spool or record anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const auto name = entry.path().filename().string();
        // Holds for the row with the valid recipient as well: a bad sender must be refused before
        // beta gets a spool.
        EXPECT_NE(name, "spool.db") << entry.path();
        EXPECT_NE(name, "info.json") << entry.path();
        EXPECT_NE(name, "x") << entry.path();
        EXPECT_NE(name, "escape") << entry.path();
    }
    EXPECT_EQ(ok({"check-id", "alpha-1"}), "");
}

TEST_F(Cli, MarkMarksThePendingIdsAndNamesTheUnknownOnes) {
    ok({"send", "beta", "one"});
    ok({"send", "beta", "two"});
    const auto marked = vesk({"mark", "beta", "1", "999"});
    // Status 3 reports a partial result: id 1 is marked although 999 is unknown, as the drain
    // below shows by printing only "two".
    EXPECT_EQ(marked.status, 3);
    EXPECT_EQ(marked.out, "");
    EXPECT_EQ(marked.err,
              "vesk: not pending (unknown, delivered already or expired), left as they were: "
              "999\n");
    EXPECT_EQ(ok({"drain", "beta"}), "two\n");
    const auto bad = vesk({"mark", "beta", "abc"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.status, 1) << "usage errors keep CLI11's own status";
}

TEST_F(Cli, MarkFailingPartWayMarksNothing) {
    for (const char* body : {"one", "two", "three"}) ok({"send", "beta", body});
    {
        // Refuses the mark of id 2 only, after id 1's mark has run.
        auto db = open_spool("beta", veskery());
        ASSERT_TRUE(db.has_value()) << db.error();
        // The trigger is stored in the database, so it also fires for the tool's own connection.
        // `RAISE(ABORT)` undoes only the failing statement and keeps the transaction open, so id
        // 1's mark disappears only if the command rolls back the whole transaction.
        ASSERT_TRUE(sqlite::execute(db->get(),
                                    "CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages "
                                    "WHEN NEW.id = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                        .has_value());
    }
    const auto run = vesk({"mark", "beta", "1", "2", "3"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vesk: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
    // Still 3: the mark of id 1 was undone along with the failed one.
    EXPECT_EQ(ok({"count", "beta"}), "3\n");
    // Marks that do not touch id 2 still go through.
    EXPECT_EQ(ok({"mark", "beta", "1", "3"}), "");
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
}

TEST_F(Cli, RegisterInfoIdleAndEchoCheck) {
    EXPECT_EQ(ok({"register", "alpha", "--state", "live", "--session", "sess-1", "--pid", "42"}),
              "");
    const auto record = ok({"info", "alpha"});
    // The start time varies, so the record is checked in two pieces, up to the value's opening
    // quote and from its closing quote on.
    EXPECT_EQ(record.rfind("{\"vesk_id\":\"alpha\",\"started\":\"", 0), 0u) << record;
    // Only `--state` was given, yet `mode` reads "live" too. The pid is a bare number, not a
    // string.
    EXPECT_NE(record.find("\",\"mode\":\"live\",\"pid\":42,\"session_id\":\"sess-1\","
                          "\"state\":\"live\"}\n"),
              std::string::npos)
        << record;

    EXPECT_EQ(ok({"echo-check", "alpha"}), "SkipNoSentinel\n");
    ok({"idle", "alpha"});  // companion not ready: no sentinel
    EXPECT_FALSE(fs::exists(veskery() / "alpha-psyche"));
    ok({"register", "alpha-psyche", "--state", "psyche"});
    // An empty file is enough: its presence makes the companion ready, and the next `idle` leaves
    // the sentinel in the companion's directory, not in alpha's.
    testing::write_bytes(veskery() / "alpha-psyche" / COMPANION_READY, "");
    ok({"idle", "alpha"});
    EXPECT_TRUE(fs::exists(veskery() / "alpha-psyche" / MORE_DONE_SENTINEL));

    const auto fresh = ok({"echo-check", "alpha"});
    EXPECT_EQ(fresh.rfind("SkipSentinelFresh remaining=89", 0), 0u) << fresh;
    // Together with the prefix "89", the equal length limits the remaining time to 890.000 through
    // 899.999, which gives a slow machine about ten seconds. A value such as 89.999 would be too
    // short.
    EXPECT_EQ(fresh.size(), std::string("SkipSentinelFresh remaining=899.999s\n").size()) << fresh;
    EXPECT_EQ(ok({"echo-check", "alpha", "--window", "0"}), "Fire\n");

    // State names are case-sensitive: "live" was accepted above.
    const auto bad_state = vesk({"register", "gamma", "--state", "Live"});
    EXPECT_EQ(bad_state.status, 1);
    EXPECT_EQ(bad_state.err.rfind("vesk: unknown state \"Live\"", 0), 0u) << bad_state.err;
}

// Without --pid the record names the process that ran the tool: here a shell
// that stays alive after it (the tool is not its last command) and reports
// its own id.
TEST_F(Cli, RegisterWithoutPidRecordsTheCallersPid) {
    if (platform::is_windows()) {
        GTEST_SKIP() << "cmd.exe cannot report its own process id, the caller's here";
    }
    const auto shell_pid = dir / "shell-pid";
    // `$?` is saved at once because `echo` would overwrite it, and it is passed on as the shell's
    // exit status so that a failed register is noticed. `$$` is the shell's own id.
    const std::string command =
        testing::quote_arg(testing::vesk_cli()) + " register alpha --state live >" +
        testing::quote_arg((dir / "out").string()) + " 2>&1; " + "status=$?; echo $$ >" +
        testing::quote_arg(shell_pid.string()) + "; exit $status";
    ASSERT_EQ(testing::exit_status(std::system(command.c_str())), 0)
        << testing::read_bytes(dir / "out");
    std::string caller = testing::read_bytes(shell_pid);
    // Drops the newline from `echo`: in "4321\n" the last other character is at 3, so erasing
    // starts at 4. With no such character, `npos + 1` wraps to 0 and the string becomes empty,
    // which the next line catches.
    caller.erase(caller.find_last_not_of('\n') + 1);
    ASSERT_FALSE(caller.empty());
    const auto record = nlohmann::json::parse(ok({"info", "alpha"}));
    // `dump` gives a number as plain digits but a string with quotes, so a pid stored as text
    // would fail here.
    EXPECT_EQ(record["pid"].dump(), caller) << record;
}

TEST_F(Cli, InfoReportsMissingAndMalformedRecords) {
    const auto missing = vesk({"info", "ghost"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("vesk: cannot read ", 0), 0u) << missing.err;

    fs::create_directories(veskery() / "alpha");
    // Written directly to put a pid of -1 into an otherwise complete record. The error checked
    // below names the pid's type.
    testing::write_bytes(veskery() / "alpha" / PERCH_RECORD_FILE,
                         R"({"vesk_id":"alpha","started":"s","mode":"m","pid":-1,)"
                         R"("session_id":"","state":"live"})");
    const auto malformed = vesk({"info", "alpha"});
    EXPECT_EQ(malformed.status, 1);
    EXPECT_EQ(malformed.out, "");
    EXPECT_EQ(malformed.err.rfind("vesk: malformed ", 0), 0u) << malformed.err;
    EXPECT_NE(malformed.err.find("data did not match any variant of untagged enum PidValue"),
              std::string::npos)
        << malformed.err;
    EXPECT_EQ(std::count(malformed.err.begin(), malformed.err.end(), '\n'), 1) << malformed.err;
}

TEST_F(Cli, HelpVersionAndUsageErrors) {
    const auto help = vesk({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"send", "count", "peek", "drain", "mark", "idle", "echo-check",
                                "register", "info", "check-id", "home", "list", "prune", "wait"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    // Each command alone: its own help, its own usage line.
    for (const char* command : {"send", "count", "peek", "drain", "wait", "list", "mark", "prune",
                                "idle", "echo-check", "register", "info", "check-id", "home"}) {
        const auto own = vesk({command, "--help"});
        EXPECT_EQ(own.status, 0) << command;
        EXPECT_NE(own.out.find(std::string("Usage: ")), std::string::npos) << command;
        EXPECT_NE(own.out.find(std::string(" ") + command), std::string::npos) << own.out;
    }
    // Checked only as nonzero, since the exact status of a usage error is CLI11's choice.
    EXPECT_NE(vesk({"nonsense"}).status, 0);
    const auto version = vesk({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("vesk ", 0), 0u);
    EXPECT_NE(vesk({}).status, 0);
    // `--one` and `--non-deferred` are each valid alone but refused together.
    EXPECT_NE(vesk({"drain", "beta", "--one", "--non-deferred"}).status, 0);
}

}  // namespace
}  // namespace vesk
