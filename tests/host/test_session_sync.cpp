/*
 * Runs the session-start steps against a temporary home directory: appending exports to a shell
 * env file, setting two members in a JSON settings document and putting the session id into a
 * perch record. The earlier tests take one step at a time, and the last one runs all three through
 * sync_session, twice. The fixture points RUQ_HOME at its temporary directory, so record_session,
 * which is given no directory, works on the same path that record_path builds. Files are mostly
 * compared byte for byte, so member order, spacing and line ends count as results too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/session_sync.hpp"
#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view EXE = "/opt/vesk/bin/vesk";
const std::string EXPORTS =
    "export VESK=\"/opt/vesk/bin/vesk\"\nexport LIVE=\"/opt/vesk/bin/vesk live\"\n";

class SessionSyncTest : public ::testing::Test {
  protected:
    // Only builds the path. A test that starts from an existing record has to create the perch
    // directory first.
    fs::path record_path(std::string_view perch) const {
        return home_ / VESKERY_DIR_NAME / perch / PERCH_RECORD_FILE;
    }

    // home_ must stay first: members are initialised in the order of declaration, and the two
    // below read its path. They are also destroyed before it.
    testing::TempDir home_;
    testing::ScopedEnv ruq_home_{"RUQ_HOME", home_.path().string()};
    fs::path env_file_ = home_ / "env";
};

TEST_F(SessionSyncTest, EnvFileIsAppendedOnlyWhenItNamesAnotherVesk) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file
        std::string after;
        bool appended;
    };
    // "stale" keeps the old line and adds the exports after it, because the later assignment wins
    // in a shell. "no final line feed" gets one first, or the export would be glued to the A line.
    // "current" is left alone because its last VESK line already names the path, despite the
    // carriage returns, the older line before it and the lack of a LIVE line.
    const Case cases[] = {
        {"missing", std::nullopt, EXPORTS, true},
        {"empty", "", EXPORTS, true},
        {"stale", "export VESK=\"/old/vesk\"\nexport A=\"1\"\n",
         "export VESK=\"/old/vesk\"\nexport A=\"1\"\n" + EXPORTS, true},
        {"no final line feed", "export A=\"1\"", "export A=\"1\"\n" + EXPORTS, true},
        {"current", "export VESK=\"/old\"\r\nexport VESK=\"/opt/vesk/bin/vesk\"\r\n",
         "export VESK=\"/old\"\r\nexport VESK=\"/opt/vesk/bin/vesk\"\r\n", false},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, so that "missing" really starts without a file.
        // Removing a file that is not there is no error.
        fs::remove(env_file_);
        if (c.before) testing::write_bytes(env_file_, *c.before);
        const auto appended = append_env_exports(env_file_, EXE);
        // The value is read just below, so a failure has to end the test here. The streamed
        // error() is evaluated only when the assertion fails.
        ASSERT_TRUE(appended.has_value()) << c.name << ": " << appended.error();
        EXPECT_EQ(*appended, c.appended) << c.name;
        EXPECT_EQ(testing::read_bytes(env_file_), c.after) << c.name;
    }
}

TEST_F(SessionSyncTest, EnvFileRefusesAPathTheShellWouldChange) {
    testing::write_bytes(env_file_, "export A=\"1\"\n");
    // A backslash that escapes: before another one, or before the closing
    // quote (at the end), where the line would never close.
    for (const char* exe : {"/a/$HOME/vesk", "/a/\"q/vesk", "/a/`x`/vesk", "C:\\\\srv\\vesk",
                            "/a/vesk\\", "/a/line\nbreak/vesk"}) {
        EXPECT_TRUE(env_file_refusal(exe).has_value()) << exe;
        const auto appended = append_env_exports(env_file_, exe);
        EXPECT_FALSE(appended.has_value()) << exe;
    }
    // One that escapes nothing is kept as it is by the shell.
    EXPECT_FALSE(env_file_refusal("C:\\Users\\a\\vesk.exe").has_value());
    // Checked once after all six refused paths: not one of them may have added even part of a
    // line.
    EXPECT_EQ(testing::read_bytes(env_file_), "export A=\"1\"\n");
    EXPECT_FALSE(append_env_exports(home_.path(), EXE).has_value()) << "a directory";
}

TEST_F(SessionSyncTest, SessionStartSetsOnlyVeskAndLiveInTheUsersEnv) {
    const auto settings = home_ / "claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    testing::write_bytes(settings, R"({"env": {"A": "1", "VESK": "/old", "B": "2"}, "x": 1})");
    // The three empty options are the env file, the perch and the session id, so the settings
    // document is the only target here. VESK is replaced where it stands, between A and B, while
    // the new LIVE goes to the end of "env".
    SessionSyncOptions options{settings, std::string(EXE), std::nullopt, std::nullopt,
                               std::nullopt};
    EXPECT_EQ(sync_session(options).settings, SettingsChange::Written);
    EXPECT_EQ(testing::read_bytes(settings),
              "{\n  \"env\": {\n    \"A\": \"1\",\n    \"VESK\": \"/opt/vesk/bin/vesk\",\n"
              "    \"B\": \"2\",\n    \"LIVE\": \"/opt/vesk/bin/vesk live\"\n  },\n  \"x\": 1\n}");
}

TEST_F(SessionSyncTest, NewPerchRecordIsLiveWithTheSession) {
    // No perch directory exists yet, so the call has to create it along with the record.
    ASSERT_TRUE(record_session("alpha", "sess-1").has_value());
    const auto record = from_json(testing::read_bytes(record_path("alpha")));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->vesk_id, "alpha");
    EXPECT_EQ(record->state, PerchState::Live);
    EXPECT_EQ(record->session_id, "sess-1");
}

TEST_F(SessionSyncTest, ExistingPerchRecordKeepsEverythingButTheSession) {
    fs::create_directories(record_path("alpha").parent_path());
    const std::string before =
        R"({"vesk_id":"alpha","started":"s","mode":"capsule","pid":"42","session_id":"old",)"
        R"("state":"capsule","parent_pid":7,"parent_id":"p","agent_id":"a"})";
    testing::write_bytes(record_path("alpha"), before);
    ASSERT_TRUE(record_session("alpha", "new").has_value());
    std::string expected = before;
    // The search includes the quotes, and 5 is the length of "old" with them. Everything else,
    // including the state "capsule", must survive unchanged.
    expected.replace(expected.find("\"old\""), 5, "\"new\"");
    EXPECT_EQ(testing::read_bytes(record_path("alpha")), expected);
}

TEST_F(SessionSyncTest, BadPerchOrRecordIsReportedAndLeftAlone) {
    EXPECT_FALSE(record_session("../x", "s").has_value());
    EXPECT_FALSE(record_session("-a", "s").has_value());
    fs::create_directories(record_path("alpha").parent_path());
    // This is valid JSON but lacks the other members of a record. It must be refused rather than
    // completed or overwritten.
    testing::write_bytes(record_path("alpha"), "{\"vesk_id\":\"alpha\"}");
    const auto recorded = record_session("alpha", "s");
    ASSERT_FALSE(recorded.has_value());
    EXPECT_NE(recorded.error().find("info.json"), std::string::npos) << recorded.error();
    EXPECT_EQ(testing::read_bytes(record_path("alpha")), "{\"vesk_id\":\"alpha\"}");
}

TEST_F(SessionSyncTest, EveryStepRunsAndEachFailureIsALine) {
    const auto settings = home_ / "claude" / "settings.json";
    // A perch without a session id makes the perch step fail, while the settings and the env file
    // are still written. That failure shows up as one line in the result.
    SessionSyncOptions options{settings, std::string(EXE), env_file_,
                               PerchId::parse("alpha").value(), std::nullopt};
    const auto result = sync_session(options);
    EXPECT_EQ(result.settings, SettingsChange::Created);
    EXPECT_EQ(testing::read_bytes(settings),
              "{\n  \"env\": {\n    \"VESK\": \"/opt/vesk/bin/vesk\",\n    \"LIVE\": "
              "\"/opt/vesk/bin/vesk live\"\n  }\n}\n");
    EXPECT_TRUE(result.env_file_appended);
    EXPECT_FALSE(result.perch_recorded);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_NE(result.failures[0].find("session_id"), std::string::npos) << result.failures[0];

    // With the session id added, the same options run again. The first two steps find their work
    // done and change nothing, so a repeated start adds no second pair of exports.
    options.session_id = "sess-2";
    const auto second = sync_session(options);
    EXPECT_EQ(second.settings, SettingsChange::Unchanged);
    EXPECT_FALSE(second.env_file_appended);
    EXPECT_TRUE(second.perch_recorded);
    EXPECT_TRUE(second.failures.empty());
}

}  // namespace
}  // namespace vesk
