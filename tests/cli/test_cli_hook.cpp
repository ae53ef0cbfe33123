// The hook commands as the agent host runs them: a stand-in host feeds the
// documented JSON on standard input, with the environment the host gives
// (HOME or USERPROFILE, CLAUDE_ENV_FILE, VESK_PERCH), and reads standard
// output and the exit status as the host does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host/agent_context.hpp"
#include "host/hook_input.hpp"
#include "spool/frame.hpp"
#include "support/cli_runner.hpp"
#include "support/hook_cli.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::CliInput;
using testing::CliOutput;
using testing::CliRun;
using testing::ScopedEnv;

// What the host gives the Stop hook, with a member a newer host might add.
std::string stop_input(std::string_view session, bool active = false) {
    // The session goes into the JSON as it stands, with nothing escaped, so a caller passes one
    // without quotes or backslashes. The text must end in the object's closing brace, since
    // HookInputBeyondTheLimitTakesNothing inserts a member just before its last character.
    return R"({"session_id":")" + std::string(session) +
           R"(","transcript_path":"/t/x.jsonl","cwd":"/w","hook_event_name":"Stop",)" +
           R"("stop_hook_active":)" + (active ? "true" : "false") + R"(,"added_later":[1]})";
}

// Pastes the session in unescaped, as stop_input does. Tests that run the command through a shell
// write this text to a file and redirect it to standard input.
std::string start_input(std::string_view session) {
    return R"({"session_id":")" + std::string(session) +
           R"(","transcript_path":"/t/x.jsonl","cwd":"/w","hook_event_name":"SessionStart",)"
           R"("source":"startup"})";
}

// Counts line feeds, not pieces of text: "" gives 0, "a\n" gives 1, and a last line without its
// line feed is not counted. A result of 1 therefore also shows that a one-line output is
// terminated.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Fixture for tests that watch mail and the settings document from outside, through the command's
// output, its exit status and the files it leaves. The helpers here add the exact quoting of an
// installed command and a perch with two messages waiting.
class CliHook : public testing::HookCliTest {
  protected:
    // `path` as a hook command names it: between double quotes for the host's
    // shell, `\` escaped. A POSIX path holds no backslash and is as it is; a
    // Windows path ("Z:\w\vesk.exe") has its backslashes doubled
    // ("\"Z:\\w\\vesk.exe\""). The other characters escaped for the shell
    // (", $, `) are not in the test's paths; a path holding one fails the test.
    static std::string quoted(std::string_view path) {
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do. The test is marked failed and the text is still built.
        EXPECT_EQ(path.find_first_of("\"$`"), std::string_view::npos) << path;
        std::string text = "\"";
        // Both branches make a std::string so that the conditional has one type. For Z:\w the loop
        // appends Z, :, two backslashes and w.
        for (const char c : path) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return text + "\"";
    }

    // alpha live on "sess-1" with its companion ready, and two messages for
    // it, the second deferred.
    void live_perch_with_mail() {
        // "sess-1" is what ties the perch to stop_input("sess-1"); a test that leaves out --perch
        // depends on the two being equal.
        ok({"register", "alpha", "--state", "live", "--session", "sess-1"});
        fs::create_directories(veskery() / "alpha-psyche");
        // The marker is written empty, and the idle test then looks for MORE_DONE_SENTINEL in the
        // same directory.
        testing::write_bytes(veskery() / "alpha-psyche" / COMPANION_READY, "");
        ok({"send", "alpha", "--from", "bob", "--", "build is green"});
        // The line feed inside this text is deliberate: it must come through the JSON output as
        // part of the message without adding a line to that output. The "--" ends the options, so
        // what follows is message text.
        ok({"send", "alpha", "--from", "carol", "--deferred", "--", "review\nwhen idle"});
    }

    // Returns the printed count with its line feed, so callers compare with "2\n" or "0\n" rather
    // than a number.
    std::string pending() { return ok({"count", "alpha"}); }
};

// Follows two messages from pending to delivered, then runs the hook once more to show that
// delivery happens a single time.
TEST_F(CliHook, IdleHandsEveryMessageToTheAgentOnce) {
    live_perch_with_mail();
    // Found by the session id alone; stop_hook_active does not hold it back.
    const auto run = vesk({"hook", "idle"}, stop_input("sess-1", true));
    // Fatal, because parsing the output of a failed run would throw and hide the error text
    // printed here.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The reason holds line feeds both between the messages and inside carol's. They have to be
    // escaped in the JSON, which leaves just the one that ends the output.
    ASSERT_EQ(lines(run.out), 1u) << run.out;
    const auto decision = ordered_json::parse(run.out);
    ordered_json expected = ordered_json::object();
    expected["decision"] = "block";
    // The expected text fixes the order, bob before carol, and a line feed between the two frames.
    // Carol's message is part of it although it was sent with --deferred.
    expected["reason"] =
        frame_message("bob", "build is green") + "\n" + frame_message("carol", "review\nwhen idle");
    EXPECT_EQ(decision, expected);
    EXPECT_TRUE(fs::exists(veskery() / "alpha-psyche" / MORE_DONE_SENTINEL));
    EXPECT_EQ(pending(), "0\n");
    // The agent goes idle again: nothing left, nothing printed.
    const auto again = vesk({"hook", "idle"}, stop_input("sess-1", true));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
}

// Sets up three lookups by session: "sess-1" is held by alpha alone, "sess-2" by both beta and
// gamma, and "sess-9" by no perch. Each case must end with status 0 and empty standard output,
// because anything printed there would reach the host as a decision.
TEST_F(CliHook, IdleWithNothingToDoPrintsNothing) {
    ok({"register", "alpha", "--state", "live", "--session", "sess-1"});
    ok({"register", "beta", "--state", "live", "--session", "sess-2"});
    // Bait for a wrong lookup: if idle picked beta for one of these sessions, this text would show
    // up on standard output and beta's count would drop to 0.
    ok({"send", "beta", "--", "not for alpha"});
    ok({"register", "gamma", "--state", "live", "--session", "sess-2"});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string err;  // the start of the one line on standard error, if any
    };
    // The "perch named" case passes a session that two perches hold. Its silence shows that
    // --perch settles the choice before the session is looked up, since the last case gets a note
    // for the same input.
    const Case cases[] = {
        {"nothing pending", {"hook", "idle"}, stop_input("sess-1"), ""},
        {"perch named", {"hook", "idle", "--perch", "alpha"}, stop_input("sess-2"), ""},
        // Not silent: the agent would never get mail, and the line names the fix.
        {"unknown session",
         {"hook", "idle"},
         stop_input("sess-9"),
         "vesk: note: no perch holds session \"sess-9\""},
        {"two perches with the session",
         {"hook", "idle"},
         stop_input("sess-2"),
         "vesk: note: several perches hold session \"sess-2\" (beta, gamma)"},
    };
    for (const auto& c : cases) {
        const auto run = vesk(c.args, c.input);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        // An empty err asks for complete silence on standard error, not merely for a prefix that
        // matches everything.
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << c.name;
        } else {
            // rfind with position 0 tries the start of the text alone, so 0 means "begins with"
            // and a match further in does not count.
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.name << ": " << run.err;
            EXPECT_EQ(lines(run.err), 1u) << run.err;
            // The note has to offer both ways out: naming the perch in VESK_PERCH, or registering
            // it again with the session.
            EXPECT_NE(run.err.find("VESK_PERCH"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("vesk register"), std::string::npos) << run.err;
        }
    }
    // The ambiguous session must not have consumed beta's mail on the way to its note.
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
}

// Delivery counts only once the output has been written. A hook that marked the messages as taken
// before a failing write would lose them for good.
TEST_F(CliHook, IdleIntoAFullDeviceLeavesTheMessagesPending) {
    // /dev/full accepts an open and then fails each write for lack of space, which is how the run
    // gets an output error; Windows has no such device.
    if (platform::is_windows()) GTEST_SKIP() << "needs /dev/full";
    live_perch_with_mail();
    const auto run = vesk_with({"hook", "idle", "--perch", "alpha"}, stop_input("sess-1"),
                               CliInput::Text, CliOutput::Full);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("vesk: cannot write output: ", 0), 0u) << run.err;
    EXPECT_EQ(lines(run.err), 1u) << run.err;
    // Both messages are still there after the failure, so the next run can deliver them.
    EXPECT_EQ(pending(), "2\n");
    // The next idle hands them out.
    const auto next = vesk({"hook", "idle", "--perch", "alpha"}, stop_input("sess-1"));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("build is green"), std::string::npos);
    EXPECT_EQ(pending(), "0\n");
}

// Whatever is wrong with the input, the run must fail before it takes a message, and say so in a
// single line.
TEST_F(CliHook, IdleOnBadInputConsumesNothing) {
    live_perch_with_mail();
    // In order: no input, text that is not JSON, JSON that is not an object, a session id of the
    // wrong type, and an object without a session id. None of them names a perch to serve.
    for (const char* input : {"", "garbage", "[1,2]", R"({"session_id":42})",
                              R"({"hook_event_name":"Stop","stop_hook_active":false})"}) {
        const auto run = vesk({"hook", "idle"}, input);
        EXPECT_EQ(run.status, 1) << input;
        EXPECT_EQ(run.out, "") << input;
        EXPECT_EQ(run.err.rfind("vesk: ", 0), 0u) << input << ": " << run.err;
        EXPECT_EQ(lines(run.err), 1u) << input << ": " << run.err;
    }
    // Not an object, even with the perch given.
    EXPECT_EQ(vesk({"hook", "idle", "--perch", "alpha"}, "[]").status, 1);
    // The input "{}" is an object and the perch is given, so what is left to refuse is the id
    // itself; the exact message pins that down.
    const auto invalid = vesk({"hook", "idle", "--perch", "../alpha"}, "{}");
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.err, "vesk: invalid perch id \"../alpha\"\n");
    // Checked once after all seven runs: if one of them had taken a message, the count would be
    // below 2.
    EXPECT_EQ(pending(), "2\n");
    // The sentinel goes with a delivery, as the first test shows, so a failed run must not leave
    // it.
    EXPECT_FALSE(fs::exists(veskery() / "alpha-psyche" / MORE_DONE_SENTINEL));
}

// Covers a first start, which updates the settings, the env file and the perch, and a second
// identical start, which must write neither file again.
TEST_F(CliHook, SessionStartPointsTheHostAtThisVeskAndThenTouchesNothing) {
    fs::create_directories(settings().parent_path());
    // The J delimiter is needed because the text contains a parenthesis followed by a quote, in
    // "Bash(ls)", which would end a plain raw string early.
    const std::string before = R"J({
  "permissions": {"allow": ["Bash(ls)"]},
  "env": {"VESK": "/old/vesk", "OTHER": "x"},
  "model": "opus"
})J";
    testing::write_bytes(settings(), before);
    const auto env_file = dir / "session.env";
    // The old VESK export stays in the file. The new one is appended after it, and in a shell that
    // reads the file the later assignment wins.
    testing::write_bytes(env_file, "export VESK=\"/old/vesk\"\nexport KEEP=\"1\"\n");
    ScopedEnv env_named{"CLAUDE_ENV_FILE", env_file.string()};
    // With the perch named here the start can register it; the test itself never calls "register",
    // yet alpha is found live on "sess-7" further down.
    ScopedEnv perch_named{"VESK_PERCH", "alpha"};

    const auto run = vesk({"hook", "session-start"}, start_input("sess-7"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, agent_context(PerchId::parse("alpha").value(), exe(), {}))
        << "the host adds it to the agent's context";
    EXPECT_EQ(run.err, "");
    // Parsed as ordered_json because the plain json type sorts its keys, and the order of the
    // members is part of what is checked.
    const auto document = ordered_json::parse(testing::read_bytes(settings()));
    std::vector<std::string> members;
    for (const auto& [key, value] : document.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"permissions", "env", "model"}));
    // Only VESK and LIVE change: VESK in place, LIVE appended, OTHER kept.
    ordered_json env = ordered_json::object();
    // The members are added in the order the file must have: VESK first, where it already stood,
    // then OTHER, then the new LIVE. The comparison goes through dump(), so a different order
    // fails.
    env["VESK"] = exe();
    env["OTHER"] = "x";
    env["LIVE"] = exe() + " live";
    EXPECT_EQ(document["env"].dump(), env.dump());
    EXPECT_EQ(document["permissions"].dump(), R"J({"allow":["Bash(ls)"]})J");
    const std::string exports =
        "export VESK=\"" + exe() + "\"\nexport LIVE=\"" + exe() + " live\"\n";
    EXPECT_EQ(testing::read_bytes(env_file),
              "export VESK=\"/old/vesk\"\nexport KEEP=\"1\"\n" + exports);
    EXPECT_NE(ok({"info", "alpha"}).find(R"("session_id":"sess-7","state":"live")"),
              std::string::npos);

    // A second start: same bytes, same modification time, env file as it was.
    const auto bytes = testing::read_bytes(settings());
    const auto written_at = fs::last_write_time(settings());
    // Lets the clock move on, so that a rewrite with the same bytes would still show as a later
    // modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto second = vesk({"hook", "session-start"}, start_input("sess-7"));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(testing::read_bytes(settings()), bytes);
    EXPECT_EQ(fs::last_write_time(settings()), written_at);
    // The exports appear once, not twice: the second start sees that the file already holds them.
    EXPECT_EQ(testing::read_bytes(env_file),
              "export VESK=\"/old/vesk\"\nexport KEEP=\"1\"\n" + exports);
}

TEST_F(CliHook, SessionStartCreatesAMissingDocumentHoldingOnlyEnv) {
    const auto run = vesk({"hook", "session-start"}, start_input("s"));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto document = ordered_json::parse(testing::read_bytes(settings()));
    // One member means env alone: a start adds no hooks and no other default to a document it
    // creates. Fatal, because the next line looks inside env.
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document["env"]["VESK"], exe());
}

TEST_F(CliHook, SessionStartLeavesAnUnreadableDocumentAlone) {
    fs::create_directories(settings().parent_path());
    // Three ways to be unusable: JSON that breaks off, valid JSON that is not an object, and an
    // object followed by other text. Overwriting any of them would destroy what the user had, so
    // the bytes must stay.
    for (const char* bytes : {"{\"env\": ", "[]", "{} trailing"}) {
        testing::write_bytes(settings(), bytes);
        const auto run = vesk({"hook", "session-start"}, start_input("s"));
        EXPECT_EQ(run.status, 1) << bytes;
        EXPECT_EQ(lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(settings().string()), std::string::npos) << run.err;
        EXPECT_EQ(testing::read_bytes(settings()), bytes);
    }
}

// Runs two session starts against each other while a thread plays the host rewriting the same
// document. The rule tested is that a start never stores a document built from an older reading
// than the host's latest write.
TEST_F(CliHook, ConcurrentSessionStartsAndAHostWriterLoseNothing) {
    if (platform::is_windows()) GTEST_SKIP() << "starts two runs at once with the POSIX shell";
    fs::create_directories(settings().parent_path());
    testing::write_bytes(dir / "start.json", start_input("s"));
    // Standard error is appended with >>, so messages from both runs and from all rounds collect
    // in one file, which must be empty at the end.
    const auto vesk_line = testing::quote_arg(exe()) + " hook session-start <" +
                           testing::quote_arg((dir / "start.json").string()) + " 2>>" +
                           testing::quote_arg((dir / "err").string());
    // The first run goes to the background and its process id is kept in p; the second runs in
    // front and its status is kept in s. After "wait $p", $? is the first run's status, so with
    // s=0 and a failed first run the line exits with 0 | 1 = 1.
    const std::string both =
        vesk_line + " & p=$!; " + vesk_line + "; s=$?; wait $p; exit $((s | $?))";
    // The host rewrites its whole document (through a rename) with one more
    // member each time, without reading: whatever a run of ours stores last
    // must hold every member the host wrote before it.
    int members = 0;
    const auto host_document = [&members] {
        ordered_json document = ordered_json::object();
        document["permissions"] = ordered_json::object();
        for (int k = 0; k < members; ++k) document["host_" + std::to_string(k)] = k;
        return document.dump(2);
    };
    for (int round = 0; round < 6; ++round) {
        // Each round begins with a document that has no env, so both runs have something to write
        // and really compete.
        testing::write_bytes(settings(), host_document());
        std::thread host([&] {
            for (int k = 0; k < 8; ++k) {
                ++members;
                // The temporary lies in the test's directory, not beside the document, so it
                // cannot show up in the directory listing at the end. The rename replaces the
                // document in one step, so a reader sees the old text or the new, not half of one.
                testing::write_bytes(dir / "host.tmp", host_document());
                fs::rename(dir / "host.tmp", settings());
                // A short pause spreads the eight rewrites over several milliseconds, to let them
                // fall at different points of the two runs.
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        });
        const int status = testing::exit_status(std::system(both.c_str()));
        // Must come before the checks: until the host thread has finished, both the document and
        // the member count can still change.
        host.join();
        EXPECT_EQ(status, 0) << testing::read_bytes(dir / "err");
        // Parsing is itself a check, since a half-written document would throw here.
        const auto document = ordered_json::parse(testing::read_bytes(settings()));
        for (int k = 0; k < members; ++k) {
            EXPECT_TRUE(document.contains("host_" + std::to_string(k)))
                << "round " << round << " lost host_" << k << ": " << document.dump();
        }
    }
    EXPECT_EQ(testing::read_bytes(dir / "err"), "");
    // Once the host is quiet, a start puts env back beside every member.
    ok({"hook", "session-start"}, start_input("s"));
    const auto document = ordered_json::parse(testing::read_bytes(settings()));
    EXPECT_EQ(document["env"]["VESK"], exe());
    // The two beyond the host's numbered members are "permissions" and "env": 48 + 2 = 50.
    EXPECT_EQ(document.size(), static_cast<std::size_t>(members) + 2);
    std::vector<std::string> names;
    // The document must be alone in its directory, so neither a temporary nor any other helper
    // file may remain after the runs.
    for (const auto& entry : fs::directory_iterator(settings().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << "a temporary stayed behind";
}

// Install adds its two hooks next to the user's, a repeat changes nothing, and remove gives back
// the starting text.
TEST_F(CliHook, InstallTwiceIsOnceAndRemoveRestoresTheBytes) {
    fs::create_directories(settings().parent_path());
    // The host's own layout: two-space indentation and a final line feed.
    const std::string original = ordered_json::parse(R"J({"permissions": {"allow": ["Bash(ls)"]},
        "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]},
        "model": "opus"})J")
                                     .dump(2) +
                                 "\n";
    // The bytes can come back exactly because this text is already in the layout the command
    // writes. A document formatted in another way would not suit the comparison at the end.
    testing::write_bytes(settings(), original);
    const std::string program = quoted(exe());
    const auto first = vesk({"hook", "install", "--blocking"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "added Stop: " + program + " hook idle\nadded SessionStart: " + program +
                             " hook session-start\n");
    const auto installed = testing::read_bytes(settings());
    const auto document = ordered_json::parse(installed);
    // The user's own Stop group stays first and ours is appended after it, hence index 1 below.
    EXPECT_EQ(document["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(document["hooks"]["Stop"][1]["hooks"][0]["command"], program + " hook idle");
    EXPECT_EQ(document["model"], "opus");

    // Names the default document explicitly, which must count as the same place: the answer is
    // "unchanged", not a second pair of hooks.
    const auto second = vesk({"hook", "install", "--blocking", "--settings", settings().string()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "unchanged: " + settings().string() + "\n");
    EXPECT_EQ(testing::read_bytes(settings()), installed);

    const auto removed = vesk({"hook", "install", "--remove"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    // One line for each of the two hooks. No session start has run in this test, so there is no
    // env entry to report.
    EXPECT_EQ(lines(removed.out), 2u) << removed.out;
    EXPECT_EQ(removed.out.rfind("removed Stop: ", 0), 0u) << removed.out;
    EXPECT_EQ(testing::read_bytes(settings()), original);
}

// Checks that the stored command text works as a shell command line, quoting included, and not
// just that it looks right.
TEST_F(CliHook, InstalledCommandsRunThroughTheShell) {
    if (platform::is_windows()) GTEST_SKIP() << "runs the commands with the POSIX shell";
    ok({"hook", "install", "--blocking"});
    const auto document = ordered_json::parse(testing::read_bytes(settings()));
    ok({"register", "alpha", "--state", "live", "--session", "sess-1"});
    ok({"send", "alpha", "--", "via the shell"});
    // As the host does: the command line through the shell, the input on stdin.
    testing::write_bytes(dir / "stop.json", stop_input("sess-1"));
    // Index 0 is ours here because no other Stop hook was installed before. The command is used
    // unchanged, and only the redirections around it are quoted by the test.
    const std::string line =
        document["hooks"]["Stop"][0]["hooks"][0]["command"].get<std::string>() + " <" +
        testing::quote_arg((dir / "stop.json").string()) + " >" +
        testing::quote_arg((dir / "out").string());
    ASSERT_EQ(testing::exit_status(std::system(line.c_str())), 0);
    EXPECT_NE(testing::read_bytes(dir / "out").find("via the shell"), std::string::npos);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The settings document as a user of several tools has it, in the host's own
// layout: other tools' hooks at our events and others, and a user's env.
const std::string USER_SETTINGS = nlohmann::ordered_json::parse(R"J({
  "permissions": {"allow": ["Bash(ls)"]},
  "env": {"ANTHROPIC_BASE_URL": "https://proxy.example", "DISABLE_TELEMETRY": "1"},
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}],
    "SessionStart": [{"matcher": "startup",
                      "hooks": [{"type": "command", "command": "other-tool start"},
                                {"type": "prompt", "command": "\"/x/vesk\" hook idle"}]}]
  },
  "model": "opus"
})J")
                                      .dump(2) +
                                  "\n";

// Fixture for tests in which vesk's entries live among other tools' entries. One helper strips
// ours out so that the rest can be compared as text, the other lists just ours.
class CliHookSettings : public CliHook {
  protected:
    // The document without what a vesk at any of `exes` put there: its hook
    // commands, groups and events left empty, and env's VESK and LIVE. Worked
    // out here on its own, not with the code under test.
    static std::string without_ours(const std::string& text, const std::vector<std::string>& exes) {
        auto document = ordered_json::parse(text);
        // The check matters because operator[] on a non-const document creates a missing member as
        // null, which would add an env the text never had. Erasing a key that is absent does
        // nothing.
        if (document.contains("env")) {
            document["env"].erase("VESK");
            document["env"].erase("LIVE");
        }
        for (const char* event : {"Stop", "SessionStart"}) {
            // Also creates what is missing, so the document passed in should have both events, as
            // USER_SETTINGS does.
            auto& groups = document["hooks"][event];
            for (auto group = groups.begin(); group != groups.end();) {
                auto& list = (*group)["hooks"];
                // No increment in the loop header: erase() returns the next element, and advancing
                // again would skip one.
                for (auto hook = list.begin(); hook != list.end();) {
                    const auto command = hook->value("command", "");
                    bool ours = false;
                    for (const auto& exe : exes) {
                        // The type is compared too, because USER_SETTINGS holds a "prompt" entry
                        // whose text looks like one of our commands and has to stay. The closing
                        // quote in the prefix keeps a longer program name from matching.
                        ours = ours || ((*hook)["type"] == "command" &&
                                        command.starts_with(quoted(exe) + " hook "));
                    }
                    hook = ours ? list.erase(hook) : hook + 1;
                }
                // A group goes when its last hook was ours. This relies on the user's text having
                // no group that was empty to begin with.
                group = list.empty() ? groups.erase(group) : group + 1;
            }
        }
        // The same indentation and final line feed as USER_SETTINGS, so that the two can be
        // compared as plain strings.
        return document.dump(2) + "\n";
    }

    // Our hook commands of `event` in the document.
    std::vector<std::string> our_commands(std::string_view event) const {
        std::vector<std::string> found;
        // The document is const, and operator[] on a const object requires the key to exist, so
        // the event asked for must be present.
        const auto document = ordered_json::parse(testing::read_bytes(settings()));
        for (const auto& group : document["hooks"][std::string(event)]) {
            for (const auto& hook : group["hooks"]) {
                const auto command = hook.value("command", "");
                // Looks for " hook " without regard to the program's path, so a leftover pair from
                // another place is found as well. Of the user's entries only the "prompt" one
                // contains it, and its type rules it out.
                if (hook["type"] == "command" && command.find(" hook ") != std::string::npos) {
                    found.push_back(command);
                }
            }
        }
        return found;
    }
};

// Takes one document through its whole life: install, start, start from a new place, install
// again, remove. After each change the part that is not ours is compared with USER_SETTINGS.
TEST_F(CliHookSettings, InstallStartMoveReinstallRemoveKeepTheRestByteForByte) {
    fs::create_directories(settings().parent_path());
    testing::write_bytes(settings(), USER_SETTINGS);
    const std::string first = exe();
    // Another copy of vesk elsewhere, as after a move of the executable; it
    // keeps its extension (".exe" on Windows), so that the system runs it.
    const auto moved = dir / "moved" / ("vesk" + fs::path(first).extension().string());
    fs::create_directories(moved.parent_path());
    fs::copy_file(first, moved);
    // Resolved, because the path stored in the document is the canonical one; a link in the test
    // directory's path would otherwise make the two differ.
    const std::string second = fs::canonical(moved).string();
    // Entries of either copy count as ours, since for a while the hooks name the first path and
    // env already names the second.
    const std::vector<std::string> both = {first, second};
    const auto rest_is_untouched = [&](const char* step) {
        EXPECT_EQ(without_ours(testing::read_bytes(settings()), both), USER_SETTINGS) << step;
    };

    ok({"hook", "install", "--blocking"});
    rest_is_untouched("install");
    EXPECT_EQ(our_commands("Stop"), std::vector<std::string>{quoted(first) + " hook idle"});

    ok({"hook", "session-start"}, start_input("s"));
    rest_is_untouched("session start");
    auto env = ordered_json::parse(testing::read_bytes(settings()))["env"];
    // The user's variables keep their places and ours follow, VESK before LIVE. dump() makes the
    // order part of the comparison.
    EXPECT_EQ(env.dump(), (ordered_json{{"ANTHROPIC_BASE_URL", "https://proxy.example"},
                                        {"DISABLE_TELEMETRY", "1"},
                                        {"VESK", first},
                                        {"LIVE", first + " live"}})
                              .dump());

    {
        // While VESK_CLI names the copy, the commands act as the moved vesk, and VESK in the
        // document changes to the copy's path.
        ScopedEnv from_moved{"VESK_CLI", second};
        ok({"hook", "session-start"}, start_input("s"));
        rest_is_untouched("session start from the new place");
        env = ordered_json::parse(testing::read_bytes(settings()))["env"];
        EXPECT_EQ(env["VESK"], second);
        EXPECT_EQ(env.begin().key(), "ANTHROPIC_BASE_URL") << "VESK stays where it stood";

        // Installed from the new place: the earlier pair goes, not a second pair.
        const auto out = ok({"hook", "install", "--blocking"});
        EXPECT_NE(out.find("removed Stop: " + quoted(first) + " hook idle"), std::string::npos)
            << out;
        EXPECT_NE(out.find("added Stop: " + quoted(second) + " hook idle"), std::string::npos)
            << out;
        rest_is_untouched("second install");
        // Exactly one command: the hook from the earlier path was replaced, so the agent's Stop
        // event does not run vesk twice.
        EXPECT_EQ(our_commands("Stop"), std::vector<std::string>{quoted(second) + " hook idle"});
        EXPECT_EQ(our_commands("SessionStart"),
                  std::vector<std::string>{quoted(second) + " hook session-start"});

        // Nothing changes: the document is not written again.
        const auto written_at = fs::last_write_time(settings());
        // Gives a needless rewrite a visibly later modification time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ok({"hook", "session-start"}, start_input("s"));
        EXPECT_EQ(fs::last_write_time(settings()), written_at);

        const auto removed = ok({"hook", "install", "--remove"});
        EXPECT_NE(removed.find("removed env: VESK, LIVE\n"), std::string::npos) << removed;
    }
    // The full text, not the stripped one: nothing of either copy may remain, and the user's env
    // must have survived the removal of VESK and LIVE.
    EXPECT_EQ(testing::read_bytes(settings()), USER_SETTINGS);
}

// None of the paths here belong to the executable under test, so removal has to recognise a vesk
// command by its form rather than by its own path.
TEST_F(CliHookSettings, RemoveTakesOutEveryPairOfOursAndAnEnvLeftEmpty) {
    fs::create_directories(settings().parent_path());
    // Two pairs from two places, one with a named document, and an env of ours alone.
    const std::string two_pairs = ordered_json::parse(R"J({
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "\"/old/vesk\" hook idle"}]},
             {"hooks": [{"type": "command", "command": "\"/opt/VESK.EXE\" hook idle"}]}],
    "SessionStart": [{"hooks": [
        {"type": "command", "command": "\"/old/vesk\" hook session-start --settings \"/s.json\""},
        {"type": "command", "command": "\"/old/vesk-helper\" hook session-start"}]}]
  },
  "env": {"VESK": "/old/vesk", "LIVE": "/old/vesk live"}
})J")
                                      .dump(2) +
                                  "\n";
    testing::write_bytes(settings(), two_pairs);
    const auto out = ok({"hook", "install", "--remove"});
    // Three hooks, two at Stop and one at SessionStart, and one line for env.
    EXPECT_EQ(lines(out), 4u) << out;
    const auto left = ordered_json::parse(testing::read_bytes(settings()));
    // Stop disappears with its last group, while the SessionStart group stays because the
    // vesk-helper hook is still in it. That name merely begins with "vesk", so it must not be
    // taken for ours.
    EXPECT_EQ(left.dump(), R"J({"hooks":{"SessionStart":[{"hooks":[{"type":"command",)J"
                           R"J("command":"\"/old/vesk-helper\" hook session-start"}]}]}})J")
        << "another program's hook stays; env, left empty, goes";
}

TEST_F(CliHookSettings, ANamedDocumentTravelsIntoTheSessionStartHook) {
    if (platform::is_windows()) GTEST_SKIP() << "runs the command with the POSIX shell";
    // The space in the name makes the test fail if the path is written into the command without
    // quotes.
    const auto named = dir / "elsewhere" / "my settings.json";
    ok({"hook", "install", "--blocking", "--settings", named.string()});
    const auto start = ordered_json::parse(testing::read_bytes(
        named))["hooks"]["SessionStart"][0]["hooks"][0]["command"]
                           .get<std::string>();
    // The hook has to carry the path itself, because the host starts it with no other hint of
    // which document was chosen at install.
    EXPECT_TRUE(start.ends_with(" hook session-start --settings \"" + named.string() + "\""))
        << start;
    // As the host runs it: the named document gets env, the default none.
    testing::write_bytes(dir / "start.json", start_input("s"));
    const std::string line = start + " <" + testing::quote_arg((dir / "start.json").string());
    ASSERT_EQ(testing::exit_status(std::system(line.c_str())), 0);
    EXPECT_EQ(ordered_json::parse(testing::read_bytes(named))["env"]["VESK"], exe());
    // Neither the install nor the start may fall back to creating the default document.
    EXPECT_FALSE(fs::exists(settings()));
    // A relative path is refused: it would mean a different file depending on the directory the
    // host runs the hook in.
    EXPECT_EQ(vesk({"hook", "install", "--blocking", "--settings", "relative.json"}).status, 1);
}

// With CLAUDE_CONFIG_DIR set, install, session-start and remove must agree on one document without
// being given --settings. The later steps settle when remove deletes that document and when it
// keeps it.
TEST_F(CliHookSettings, ConfigDirNamesTheDocumentForEveryCommand) {
    const auto config = dir / "config";
    ScopedEnv config_dir{"CLAUDE_CONFIG_DIR", config.string()};
    ok({"hook", "install", "--blocking"});
    ok({"hook", "session-start"}, start_input("s"));
    const auto document = ordered_json::parse(testing::read_bytes(config / "settings.json"));
    EXPECT_EQ(document["env"]["VESK"], exe());
    EXPECT_TRUE(document.contains("hooks"));
    EXPECT_FALSE(fs::exists(settings())) << "the default document is not touched";
    // The document install created held nothing else: it goes, and the output says so.
    const auto removed = ok({"hook", "install", "--remove"});
    EXPECT_NE(removed.find("removed " + (config / "settings.json").string() +
                           ": it held nothing but vesk's hooks\n"),
              std::string::npos)
        << removed;
    // The env that the session start added goes too; otherwise the document would not be empty and
    // could not be deleted.
    EXPECT_FALSE(fs::exists(config / "settings.json"));
    // A document that held something else before the install keeps it.
    testing::write_bytes(config / "settings.json", "{\"model\": \"x\"}\n");
    ok({"hook", "install"});
    // Here npos is the wanted result: the message about a document that held nothing else must not
    // appear, since "model" was there first.
    EXPECT_EQ(ok({"hook", "install", "--remove"}).find("held nothing"), std::string::npos);
    EXPECT_EQ(ordered_json::parse(testing::read_bytes(config / "settings.json")).dump(),
              R"({"model":"x"})");
    // An empty document that was there before, with no hook of ours, is not touched.
    testing::write_bytes(config / "settings.json", "{}\n");
    EXPECT_EQ(ok({"hook", "install", "--remove"}),
              "unchanged: " + (config / "settings.json").string() + "\n");
    // Being empty is not enough for deletion; the document goes only when removing our entries is
    // what emptied it.
    EXPECT_TRUE(fs::exists(config / "settings.json"));
}

// Writing through the link would create a file in an unexpected place, and renaming over it would
// replace the user's link, so both commands must stop with an error.
TEST_F(CliHookSettings, ADanglingLinkAtTheDocumentIsAnErrorNamingIt) {
    if (platform::is_windows()) GTEST_SKIP() << "makes a symbolic link";
    fs::create_directories(settings().parent_path());
    // Not even the target's directory exists, which lets the test notice any attempt to create the
    // target.
    fs::create_symlink(dir / "dotfiles" / "settings.json", settings());
    // The element type is spelled out because a loop cannot deduce it from nested braces alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hook", "session-start"},
          std::vector<std::string>{"hook", "install", "--blocking"}}) {
        const auto run = vesk(args, start_input("s"));
        EXPECT_EQ(run.status, 1) << args[1];
        EXPECT_NE(run.err.find(settings().string() + " is a symbolic link"), std::string::npos)
            << run.err;
        // Together with the next check: the link was not replaced by a regular file, and nothing
        // was made at its target.
        EXPECT_TRUE(fs::is_symlink(settings()));
        EXPECT_FALSE(fs::exists(dir / "dotfiles"));
    }
}

TEST_F(CliHookSettings, AnExecutablePathTheEnvFileCannotHoldIsANoteNotAFailure) {
    if (platform::is_windows()) GTEST_SKIP() << "copies the executable to a POSIX path";
    // Inside double quotes a shell would expand $b, so an export line with this path would yield
    // another path.
    const auto odd = dir / "a$b" / "vesk";
    fs::create_directories(odd.parent_path());
    fs::copy_file(exe(), odd);
    const auto env_file = dir / "session.env";
    testing::write_bytes(env_file, "export KEEP=\"1\"\n");
    ScopedEnv env_named{"CLAUDE_ENV_FILE", env_file.string()};
    ScopedEnv from_odd{"VESK_CLI", odd.string()};
    ScopedEnv perch_named{"VESK_PERCH", "alpha"};
    const auto run = vesk({"hook", "session-start"}, start_input("sess-3"));
    // One of the start's three jobs is skipped and the other two are still done, so the run
    // succeeds and explains itself in one line.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("vesk: note: left " + env_file.string() + " alone: ", 0), 0u)
        << run.err;
    EXPECT_EQ(testing::read_bytes(env_file), "export KEEP=\"1\"\n");
    // JSON gives $ no special meaning, so the settings document can hold the path that the env
    // file cannot.
    EXPECT_EQ(ordered_json::parse(testing::read_bytes(settings()))["env"]["VESK"],
              fs::canonical(odd).string());
    // The perch is registered with the new session even though the env file was left alone.
    EXPECT_NE(ok({"info", "alpha"}).find(R"("session_id":"sess-3")"), std::string::npos);
}

TEST_F(CliHook, InstallIntoADocumentOfAnotherShapeFailsAndChangesNothing) {
    fs::create_directories(settings().parent_path());
    // Valid JSON with the wrong containers: "hooks" as an array where an object belongs, and
    // "Stop" as an object where an array of groups belongs.
    for (const char* bytes : {R"({"hooks": []})", R"({"hooks": {"Stop": {}}})"}) {
        testing::write_bytes(settings(), bytes);
        // Remove is tried as well as install, since it walks the same structure and must not treat
        // a shape it does not know as empty.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"hook", "install", "--blocking"},
              std::vector<std::string>{"hook", "install", "--remove"}}) {
            const auto run = vesk(args);
            EXPECT_EQ(run.status, 1) << bytes;
            EXPECT_EQ(run.out, "") << bytes;
            EXPECT_EQ(run.err.rfind("vesk: cannot change the hooks of " + settings().string(), 0),
                      0u)
                << run.err;
            // Compared after each run, so a partial change by install cannot be hidden by the
            // remove that follows.
            EXPECT_EQ(testing::read_bytes(settings()), bytes);
        }
    }
}

TEST_F(CliHook, HookInputBeyondTheLimitTakesNothing) {
    live_perch_with_mail();
    std::string input = stop_input("sess-1");
    // Inserted before the closing brace, so the input remains a valid object with a known session.
    // The padding alone is as long as the limit and the rest takes it over, so length is the sole
    // reason to refuse it.
    input.insert(input.size() - 1, ",\"pad\":\"" + std::string(MAX_HOOK_INPUT_BYTES, 'x') + "\"");
    const auto run = vesk({"hook", "idle"}, input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("longer than 16 MiB"), std::string::npos) << run.err;
    // A run that had cut the input short or ignored the limit could have found "sess-1" and handed
    // the mail out; both messages must still be pending.
    EXPECT_EQ(pending(), "2\n");
}

}  // namespace
}  // namespace vesk
