// A team end to end: `vesk spawn`, `vesk resume` and `vesk resume --all`
// against a private tmux server (tmux -L NAME -f /dev/null), with the
// stand-in agent as every perch's agent program. `resume --all` outside
// tmux talks to the default server of TMUX_TMPDIR, which the test entry
// point makes private. Every wait is bounded.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(TeamTmux, NeedsTmux) {
    GTEST_SKIP() << "tmux and the stand-in agent run on POSIX systems";
}
#else
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live/live_files.hpp"
#include "live/live_start.hpp"
#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "perch/serving.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"
#include "support/live_tmux.hpp"
#include "support/tmux_server.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::lines_starting;
using testing::ScopedEnv;
using testing::shell_quoted;
using testing::TempDir;
using testing::text_of;
using testing::TmuxServer;

// Limit for one whole run of the tool, a `resume --all` over several perches included; wait_until
// has a limit of its own.
constexpr auto COMMAND_LIMIT = milliseconds(60000);

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". With "\n" as the part it counts lines, which is how the tests check that
// an error is a single line.
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The session id in a start line: the word after --session-id or --resume.
std::string session_of(const std::string& start) {
    // A fresh start carries --session-id and a resumed one --resume; the first flag found decides.
    // A line with neither gives an empty string.
    for (const std::string_view flag : {"--session-id ", "--resume "}) {
        const auto at = start.find(flag);
        if (at != std::string::npos) {
            const auto from = at + flag.size();
            // In "args --session-id abc --log x" the flag is at 5 and 13 long, so from is 18, the
            // next space is at 21 and 3 characters are taken. If the id is the last word, find
            // gives npos and the huge length makes substr take the rest.
            return start.substr(from, start.find(' ', from) - from);
        }
    }
    return "";
}

// The status stays -1 until a run fills it in, and vesk() also uses -1 when the program could not
// be run, so neither case passes for an exit status of 0 or 1.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Members are built in the order written and destroyed in reverse, and the tests depend on it: dir
// comes first because home and work take their paths from it, and the environment changes are in
// force before the server is built and until it is destroyed.
class TeamTmux : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv home{"RUQ_HOME", (dir / "home").string()};
    // This and the next member keep the surroundings of the test run out of the tool: a run
    // started from within a wrapper or a tmux pane would otherwise pass these variables on. vesk()
    // sets TMUX again for just the calls that should be inside.
    ScopedEnv wrapper{"VESK_UNDER_WRAPPER", std::nullopt};
    ScopedEnv outside{"TMUX", std::nullopt};
    // The server's first window only keeps the session open.
    TmuxServer server{"sleep 600", testing::TmuxPaneSize{}, "home"};
    // Canonical because the directory is compared as text with the one the agent reports, and a
    // symbolic link in the temporary path would make them differ. It is applied to dir, which
    // exists already, and not to work, which SetUp creates later.
    const std::filesystem::path work = std::filesystem::canonical(dir.path()) / "work";

    // A fatal failure here keeps the test body from running, so no test goes on without a server.
    // The work directory must exist before start_live, whose command begins with a cd into it.
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.start_errors();
        std::filesystem::create_directories(dir / "sessions");
        std::filesystem::create_directories(work);
    }

    // Runs before the members are destroyed, so TMUX is still unset and the command reaches the
    // default server, not the private one. The result is dropped because kill-server fails when a
    // test started no default server.
    void TearDown() override {
        // The default server `resume --all` may have started outside tmux.
        (void)platform::run_program({"tmux", "kill-server"}, "", milliseconds(10000));
    }

    std::filesystem::path perch_path(std::string_view perch) const {
        return dir / "home" / VESKERY_DIR_NAME / perch;
    }

    // The stand-in agent's arguments for the perch `name`: its draft log,
    // its transcripts and its start record in the test's directory.
    std::vector<std::string> agent_args(const std::string& name) const {
        // The name only labels files and need not be a perch id: spawn("lead", "w") makes the
        // perch lead-w1, whose agent writes record-w and w.log. Use the label for starts, cwds and
        // drafts, and the perch id for served, record and pending.
        return {"--log",      (dir / (name + ".log")).string(),
                "--sessions", (dir / "sessions").string(),
                "--record",   (dir / ("record-" + name)).string()};
    }

    // Runs the tool with `args`; inside the private tmux server when `inside`.
    ToolRun vesk(std::vector<std::string> args, bool inside = true) const {
        // Held in an optional outside the if so that TMUX stays set until the function returns; a
        // ScopedEnv declared inside the if would be undone before the program runs.
        std::optional<ScopedEnv> tmux;
        if (inside) tmux.emplace("TMUX", server.tmux_variable());
        args.insert(args.begin(), VESK_CLI_PATH);
        const auto result = platform::run_program(args, "", COMMAND_LIMIT);
        if (!result) return {-1, "", result.error().message()};
        return {result->exit_status, result->output, result->errors};
    }

    // `vesk live PERCH` as the program of a new window named PERCH, started
    // in `work` (the wrapper replaces the shell, so that it owns the pane as
    // a wrapper that `vesk resume` starts does), with `live_options`.
    void start_live(const std::string& perch, const std::vector<std::string>& live_options = {},
                    const std::vector<std::string>& extra_agent_args = {}) const {
        // RUQ_HOME is written into the command because a new window gets its environment from the
        // tmux server and its session, not from the test process that asks for the window.
        std::string command = "cd " + shell_quoted(work.string()) +
                              " && exec env RUQ_HOME=" + shell_quoted((dir / "home").string()) +
                              " " + shell_quoted(VESK_CLI_PATH) + " live " + perch + " --agent " +
                              shell_quoted(STAND_IN_AGENT_PATH);
        // Options go in unquoted and before the "--", so they must be plain shell words; the
        // agent's arguments follow it and are quoted one by one.
        for (const auto& option : live_options) command += " " + option;
        command += " --";
        for (const auto& arg : agent_args(perch)) command += " " + shell_quoted(arg);
        for (const auto& arg : extra_agent_args) command += " " + shell_quoted(arg);
        // Appended, so that a second start of the same perch keeps the errors of the first.
        command += " 2>>" + shell_quoted((dir / ("err-" + perch)).string());
        // The window is named after the perch, which lets a test kill it later with the perch id
        // as the tmux target.
        const auto started = server.tmux({"new-window", "-d", "-n", perch, command});
        EXPECT_EQ(started.exit_status, 0) << started.errors;
    }

    // With -l tmux sends the text literally instead of looking for key names in it. Enter has to
    // be sent by a second call without -l, or its five letters would be typed; the pause keeps the
    // two apart for the program that reads them.
    void type(const std::string& target, const std::string& text) const {
        (void)server.tmux({"send-keys", "-t", target, "-l", text});
        platform::sleep_for(milliseconds(100));
        (void)server.tmux({"send-keys", "-t", target, "Enter"});
    }

    // The agent adds one "args " line at each start, so the size is the number of starts, front()
    // the first and back() the latest. cwds() reads the matching "cwd " lines of the same file.
    std::vector<std::string> starts(const std::string& name) const {
        return lines_starting(text_of(dir / ("record-" + name)), "args ");
    }

    std::vector<std::string> cwds(const std::string& name) const {
        return lines_starting(text_of(dir / ("record-" + name)), "cwd ");
    }

    // Only a live wrapper counts, so a perch served in another way is not served here; a lookup
    // that fails gives false as well.
    bool served(std::string_view perch) const {
        const auto servers = perch_servers(perch_path(perch));
        return servers && std::ranges::any_of(*servers, [](const PerchServer& server) {
                   return server.kind == ServerKind::LiveWrapper;
               });
    }

    // Empty both when the file cannot be read and when it does not parse, so a caller cannot tell
    // the two apart.
    std::optional<InfoJson> record(std::string_view perch) const {
        const auto text = platform::read_text_file(perch_path(perch) / PERCH_RECORD_FILE);
        if (!text) return std::nullopt;
        auto parsed = from_json(*text);
        if (!parsed) return std::nullopt;
        return *parsed;
    }

    // Every pending message of `perch` as "FROM: BODY" lines.
    std::string pending(std::string_view perch) const {
        // Peeks and does not drain, so polling leaves the messages in place and counts add up over
        // a test. The sender at the start of each entry is what the tests count, as in "lead-w1:
        // ".
        const auto messages = peek_all(perch, dir / "home" / VESKERY_DIR_NAME);
        std::string text;
        if (!messages) return text;
        for (const auto& message : *messages) text += message.from_id + ": " + message.body + "\n";
        return text;
    }

    // The drafts the stand-in agent of `name` logged (messages typed into it).
    std::string drafts(const std::string& name) const {
        // For a perch with a live wrapper the messages end up here, typed into its agent, so a
        // test with a live parent looks at drafts where one with a listener parent looks at
        // pending.
        std::string text;
        for (const auto& draft : testing::log_records(dir / (name + ".log"))) text += draft + "\n";
        return text;
    }

    std::vector<std::string> perch_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a home that does not exist yet gives an empty list instead of an
        // exception.
        for (const auto& entry :
             std::filesystem::directory_iterator(dir / "home" / VESKERY_DIR_NAME, ec)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified; sorting lets two snapshots be compared as they are.
        std::ranges::sort(names);
        return names;
    }

    bool wait_until(const std::function<bool()>& done, const std::string& what,
                    milliseconds limit = milliseconds(60000)) const {
        // Checks every 50 ms. On a timeout it records a failure with each perch's live.log and the
        // window list, but returns false without ending the test, so callers wrap it in
        // ASSERT_TRUE when later steps need the state.
        if (testing::poll_until(done, limit, milliseconds(50))) return true;
        std::string logs;
        for (const auto& name : perch_names()) {
            logs += "\nlive.log of " + name + ":\n" + text_of(perch_path(name) / LIVE_LOG_FILE);
        }
        ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what
                      << "\nwindows:\n"
                      << server.tmux({"list-windows", "-a"}).output << logs;
        return false;
    }

    // `vesk register PERCH --state STATE`.
    void register_perch(const std::string& perch, const std::string& state) const {
        const auto made = vesk({"register", perch, "--state", state}, false);
        // The assertion ends only this helper: the test is marked as failed, but its body goes on
        // after the call.
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // Spawns a worker of `parent` with `options`, its agent the stand-in
    // logging under `name`; the run.
    ToolRun spawn(const std::string& parent, const std::string& name,
                  std::vector<std::string> options = {}) const {
        // The order matters: the tool's own options come before the "--", and everything after it
        // belongs to the agent. A call without options gives a worker with no task and no
        // directory of its own.
        std::vector<std::string> args{"spawn", parent};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--agent", STAND_IN_AGENT_PATH, "--"});
        const auto agent = agent_args(name);
        args.insert(args.end(), agent.begin(), agent.end());
        return vesk(args);
    }
};

// Which of the two threads gets lead-w1 is open, so the ids are compared as a set and every later
// check uses the id that its own run printed. Each thread fills its own ToolRun, read only after
// both joins.
TEST_F(TeamTmux, TwoSpawnsAtOnceGetTwoIdsAndEachItsTaskAsItsFirstMessage) {
    register_perch("lead", "listener");
    ToolRun first;
    ToolRun second;
    std::thread a([&] {
        first = spawn("lead", "a", {"--task", "task A", "--dir", work.string()});
    });
    testing::write_bytes(dir / "task-b.md", "task B\nin two lines");
    std::thread b([&] {
        second = spawn("lead", "b", {"--task-file", (dir / "task-b.md").string(), "--json"});
    });
    a.join();
    b.join();
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.err, "");
    const std::string first_id = first.out.substr(0, first.out.find('\n'));
    const auto json = nlohmann::json::parse(second.out);
    const std::string second_id = json.at("id");
    EXPECT_EQ((std::set<std::string>{first_id, second_id}),
              (std::set<std::string>{"lead-w1", "lead-w2"}))
        << first.out << second.out;
    EXPECT_EQ(first.out, first_id + "\n");
    EXPECT_TRUE(json.at("pane").get<std::string>().starts_with("%")) << second.out;
    EXPECT_TRUE(json.at("window").get<std::string>().starts_with("@")) << second.out;
    // The window is the worker's: its pane runs the worker's wrapper.
    const auto pane_window = server.tmux(
        {"display-message", "-p", "-t", json.at("pane"), "#{window_id} #{window_name}"});
    EXPECT_EQ(pane_window.output, json.at("window").get<std::string>() + " " + second_id + "\n");

    // Pairs each file label with the id its spawn returned, since label a may belong to lead-w2.
    for (const auto& [name, id, task] :
         {std::tuple{"a", first_id, "task A"}, std::tuple{"b", second_id, "task B"}}) {
        ASSERT_TRUE(wait_until(
            [&] { return !testing::log_records(dir / (std::string(name) + ".log")).empty(); },
            "the task of " + id));
        // The first draft has to be the task, with its sender named, so nothing else may be typed
        // into the agent before it.
        const auto first_draft = testing::log_records(dir / (std::string(name) + ".log")).front();
        EXPECT_NE(first_draft.find("message from lead"), std::string::npos) << first_draft;
        EXPECT_NE(first_draft.find(task), std::string::npos) << first_draft;
        const auto worker = record(id);
        ASSERT_TRUE(worker.has_value());
        EXPECT_EQ(worker->parent_id, std::optional<std::string>("lead"));
        EXPECT_EQ(worker->state, PerchState::Live);
        // A fresh session, started where spawn was told (--dir, else its own directory).
        ASSERT_EQ(starts(name).size(), 1u);
        EXPECT_NE(starts(name).front().find("--session-id "), std::string::npos);
    }
    EXPECT_EQ(cwds("a"), std::vector<std::string>{"cwd " + work.string()});
    EXPECT_EQ(cwds("b"),
              std::vector<std::string>{
                  "cwd " + std::filesystem::canonical(std::filesystem::current_path()).string()});

    // The tree, and its parent in JSON.
    const auto list = vesk({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The leading newline ties the match to the start of a line, and the two spaces before a
    // worker's id are its indent below the parent.
    const auto lead_at = list.out.find("\nlead ");
    const auto w1_at = list.out.find("\n  lead-w1 ");
    const auto w2_at = list.out.find("\n  lead-w2 ");
    EXPECT_NE(lead_at, std::string::npos) << list.out;
    // npos is the largest value, so a missing entry breaks the rising order or is caught by the
    // last check; all three are thus found and in order.
    EXPECT_TRUE(lead_at < w1_at && w1_at < w2_at && w2_at != std::string::npos) << list.out;
    const auto rows = nlohmann::json::parse(vesk({"list", "--json"}).out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["parent"], nullptr);
    EXPECT_EQ(rows[1]["parent"], "lead");
    EXPECT_EQ(rows[2]["parent"], "lead");

    // The parent stays while its workers are live, --force or not.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"forget", "lead"}, {"forget", "lead", "--force"}}) {
        const auto forget = vesk(args);
        EXPECT_EQ(forget.status, 1);
        EXPECT_NE(forget.err.find("lead-w1, lead-w2"), std::string::npos) << forget.err;
        EXPECT_EQ(count_of(forget.err, "\n"), 1u) << forget.err;
    }
    EXPECT_TRUE(std::filesystem::exists(perch_path("lead") / PERCH_RECORD_FILE));
    EXPECT_TRUE(served("lead-w1") && served("lead-w2"));
}

TEST_F(TeamTmux, AWorkersExitAndItsCrashLoopEachReachTheParentOnce) {
    register_perch("lead", "listener");
    const auto spawned = spawn("lead", "w", {"--json"});
    ASSERT_EQ(spawned.status, 0) << spawned.err;
    const std::string pane = nlohmann::json::parse(spawned.out).at("pane");
    // The agent must have started before anything is typed, or /exit could reach the pane too
    // early.
    ASSERT_TRUE(wait_until([&] { return starts("w").size() == 1; }, "the worker's agent"));
    type(pane, "/exit");
    ASSERT_TRUE(wait_until([&] { return count_of(pending("lead"), "lead-w1: ") >= 1; },
                           "the parent's message of the exit"));
    // The wrapper has to be gone before the message is counted, so that a second one sent on its
    // way out would show, and before the same perch is started again below.
    ASSERT_TRUE(wait_until([&] { return !served("lead-w1"); }, "the worker's wrapper to end"));
    EXPECT_EQ(count_of(pending("lead"), "lead-w1: Worker lead-w1 ended: the agent quit."), 1u)
        << pending("lead");
    EXPECT_NE(pending("lead").find("Last line of its live.log: "), std::string::npos)
        << pending("lead");

    // The same worker again, now with an agent that fails at every start.
    start_live("lead-w1", {"--restart-pause", "1"}, {"--exit-at-start", "3"});
    // The exit message is still pending because nothing drains the parent, so the crash loop shows
    // as a count of 2. The longer limit leaves room for the restarts before the wrapper gives up.
    ASSERT_TRUE(wait_until([&] { return count_of(pending("lead"), "lead-w1: ") >= 2; },
                           "the parent's message of the crash loop", milliseconds(120000)));
    ASSERT_TRUE(wait_until([&] { return !served("lead-w1"); }, "the worker's wrapper to give up"));
    // Leaves time for a surplus message to arrive; without it the count of exactly 2 could be
    // taken too early.
    platform::sleep_for(milliseconds(500));
    const auto told = pending("lead");
    EXPECT_EQ(count_of(told, "lead-w1: "), 2u) << told;
    EXPECT_EQ(count_of(told, "ended: the agent kept failing and the wrapper gave up."), 1u) << told;
    // The worker's record still names its parent after its wrappers wrote it.
    EXPECT_EQ(record("lead-w1")->parent_id, std::optional<std::string>("lead"));
}

TEST_F(TeamTmux, ResumeAfterThePaneWasKilledResumesTheSameSessionInTheSameDirectory) {
    start_live("lead");
    ASSERT_TRUE(wait_until([&] { return starts("lead").size() == 1 && served("lead"); },
                           "the first start"));
    const auto session = session_of(starts("lead").front());
    ASSERT_FALSE(session.empty());
    const auto kept = read_live_start(perch_path("lead"));
    // The outer value says that the read worked, the inner one that a start was kept at all.
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ((*kept)->dir, work);

    // While it is served, nothing is resumed.
    const auto refused = vesk({"resume", "lead"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("served already by the live wrapper (process "), std::string::npos)
        << refused.err;
    EXPECT_EQ(count_of(refused.err, "\n"), 1u) << refused.err;

    ASSERT_EQ(server.tmux({"kill-window", "-t", "lead"}).exit_status, 0);
    // Resume refuses a perch that is still served, as checked above, so it has to wait for the old
    // wrapper's end.
    ASSERT_TRUE(wait_until([&] { return !served("lead"); }, "the wrapper to end with its pane"));
    const auto resumed = vesk({"resume", "lead"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(resumed.out.starts_with("resumed lead in window @")) << resumed.out;
    EXPECT_NE(resumed.out.find(", in " + work.string() + "\n"), std::string::npos) << resumed.out;
    EXPECT_EQ(resumed.err, "");
    ASSERT_TRUE(wait_until([&] { return starts("lead").size() == 2; }, "the resumed start"));
    EXPECT_NE(starts("lead").back().find("--resume " + session), std::string::npos)
        << starts("lead").back();
    EXPECT_EQ(cwds("lead").back(), "cwd " + work.string());
    EXPECT_TRUE(served("lead"));
    EXPECT_EQ(record("lead")->session_id, session);
}

TEST_F(TeamTmux, ResumeHereRunsTheWrapperInThisTerminalInTheKeptDirectory) {
    start_live("lead");
    ASSERT_TRUE(wait_until([&] { return starts("lead").size() == 1 && served("lead"); },
                           "the first start"));
    const auto session = session_of(starts("lead").front());
    ASSERT_EQ(server.tmux({"kill-window", "-t", "lead"}).exit_status, 0);
    ASSERT_TRUE(wait_until([&] { return !served("lead"); }, "the wrapper to end with its pane"));
    // A shell in another directory runs the resume; the wrapper takes its place.
    const std::string command = "cd / && env RUQ_HOME=" + shell_quoted((dir / "home").string()) +
                                " " + shell_quoted(VESK_CLI_PATH) + " resume lead --here 2>" +
                                shell_quoted((dir / "err-here").string()) + "; sleep 600";
    ASSERT_EQ(server.tmux({"new-window", "-d", "-n", "here", command}).exit_status, 0);
    // Being served matters here as well as the start, because the lock file read below must hold
    // the new wrapper's process id.
    ASSERT_TRUE(wait_until([&] { return starts("lead").size() == 2 && served("lead"); },
                           "the resumed start"));
    EXPECT_NE(starts("lead").back().find("--resume " + session), std::string::npos)
        << starts("lead").back();
    EXPECT_EQ(cwds("lead").back(), "cwd " + work.string());
    EXPECT_EQ(text_of(dir / "err-here"), "");
    // The wrapper is the window's process now, no child of a resume.
    const auto holder = text_of(perch_path("lead") / LIVE_LOCK_FILE);
    const auto shell = server.tmux({"display-message", "-p", "-t", "here", "#{pane_pid}"}).output;
    // /proc/PID/stat: "PID (NAME) STATE PPID ...".
    const auto stat = text_of("/proc/" + holder + "/stat");
    // Searched from the end because the process name in the parentheses may itself contain a
    // parenthesis or a space.
    const auto after_name = stat.rfind(") ");
    ASSERT_NE(after_name, std::string::npos) << stat;
    const auto fields = stat.substr(after_name + 2);
    // For "S 1234 ..." the state is at 0 and the parent id starts at 2; the next space is at 6, so
    // 4 characters are taken. The trailing sleep in the command keeps the shell alive as the
    // pane's process, so a wrapper that took the resume's place has that shell as its parent.
    const auto ppid = fields.substr(2, fields.find(' ', 2) - 2);
    EXPECT_EQ(ppid, shell.substr(0, shell.find('\n'))) << stat;
}

TEST_F(TeamTmux, ResumeAllAfterKillServerBringsBackExactlyTheLivePerchesOnce) {
    start_live("lead");
    ASSERT_TRUE(wait_until([&] { return served("lead"); }, "the parent's wrapper"));
    ASSERT_EQ(spawn("lead", "w1", {"--task", "first"}).status, 0);
    ASSERT_EQ(spawn("lead", "w2", {"--task", "second"}).status, 0);
    register_perch("quiet", "listener");
    ASSERT_TRUE(wait_until(
        [&] {
            return starts("lead").size() == 1 && starts("w1").size() == 1 &&
                   starts("w2").size() == 1;
        },
        "three agents"));
    // Taken before the server is killed and keyed by file label, to be compared with the --resume
    // argument of each second start.
    std::map<std::string, std::string> sessions;
    for (const auto* name : {"lead", "w1", "w2"}) sessions[name] = session_of(starts(name).front());

    ASSERT_EQ(server.tmux({"kill-server"}).exit_status, 0);
    ASSERT_TRUE(
        wait_until([&] { return !served("lead") && !served("lead-w1") && !served("lead-w2"); },
                   "every wrapper to end with the server"));

    // Outside tmux: the windows go into a new session "vesk" of the default server.
    const auto all = vesk({"resume", "--all"}, false);
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    const auto lines = lines_starting(all.out, "");
    ASSERT_EQ(lines.size(), 4u) << all.out;
    EXPECT_TRUE(lines[0].starts_with("lead: resumed in window @")) << all.out;
    EXPECT_TRUE(lines[1].starts_with("lead-w1: resumed in window @")) << all.out;
    EXPECT_TRUE(lines[2].starts_with("lead-w2: resumed in window @")) << all.out;
    EXPECT_EQ(lines[3], "quiet: not live (listener): left as it is");
    // Checked without waiting: the command must not return before the wrappers it reports are
    // serving.
    EXPECT_TRUE(served("lead") && served("lead-w1") && served("lead-w2"));
    EXPECT_FALSE(served("quiet"));

    const auto again = vesk({"resume", "--all"}, false);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(count_of(again.out, "already served by the live wrapper"), 3u) << again.out;
    const auto windows = platform::run_program(
        {"tmux", "list-windows", "-t", "vesk", "-F", "#{window_name}"}, "", COMMAND_LIMIT);
    ASSERT_TRUE(windows.has_value());
    // Each name once shows that the second run opened nothing, and that the new session holds no
    // spare window besides the perches'.
    EXPECT_EQ(windows->output, "lead\nlead-w1\nlead-w2\n");

    for (const auto* name : {"lead", "w1", "w2"}) {
        ASSERT_TRUE(wait_until([&] { return starts(name).size() == 2; },
                               std::string("the resumed start of ") + name));
        EXPECT_NE(starts(name).back().find("--resume " + sessions[name]), std::string::npos)
            << starts(name).back();
        // The lead was started in work; the workers were spawned without --dir and so belong in
        // the directory the tests run in.
        EXPECT_EQ(
            cwds(name).back(),
            "cwd " + (name == std::string("lead")
                          ? work.string()
                          : std::filesystem::canonical(std::filesystem::current_path()).string()));
    }
    // A perch resumed twice would start its agent a third time, perhaps late, so the count is
    // taken again after a pause.
    platform::sleep_for(milliseconds(1000));
    for (const auto* name : {"lead", "w1", "w2"}) EXPECT_EQ(starts(name).size(), 2u) << name;
    // The parent hears once of each worker's end with the server and of its resume.
    ASSERT_TRUE(wait_until([&] { return count_of(drafts("lead"), "was resumed in window") == 2; },
                           "the parent's messages of the resumes"));
    const auto heard = drafts("lead");
    EXPECT_EQ(count_of(heard, "Worker lead-w1 was resumed in window @"), 1u) << heard;
    EXPECT_EQ(count_of(heard, "Worker lead-w2 was resumed in window @"), 1u) << heard;
}

TEST_F(TeamTmux, SpawnIntoASplitOfAPane) {
    register_perch("lead", "listener");
    const auto spawned = spawn("lead", "w", {"--split", server.pane(), "--json"});
    ASSERT_EQ(spawned.status, 0) << spawned.err;
    const auto json = nlohmann::json::parse(spawned.out);
    EXPECT_EQ(json.at("id"), "lead-w1");
    // The new pane is the second of the first pane's window, and no window was added.
    const auto window =
        server.tmux({"display-message", "-p", "-t", server.pane(), "#{window_id}"}).output;
    // The id has to match the first pane's window exactly; the pane list then shows the old pane
    // followed by the new one.
    EXPECT_EQ(window, json.at("window").get<std::string>() + "\n");
    EXPECT_EQ(server.tmux({"list-panes", "-t", server.pane(), "-F", "#{pane_id}"}).output,
              server.pane() + "\n" + json.at("pane").get<std::string>() + "\n");
    EXPECT_EQ(server.tmux({"list-windows", "-F", "#{window_name}"}).output, "home\n");
    ASSERT_TRUE(
        wait_until([&] { return starts("w").size() == 1; }, "the task-less worker's agent"));
}

TEST_F(TeamTmux, AnOldRecordWithoutAKeptStartIsResumedInTheCurrentDirectorySaidSo) {
    register_perch("old", "live");
    // Without a kept start the wrapper's default agent is asked for, absent here.
    const ScopedEnv path{"PATH", "/usr/bin:/bin"};
    const auto run = vesk({"resume", "old"});
    EXPECT_EQ(run.status, 1);
    const auto cwd = std::filesystem::current_path().string();
    EXPECT_NE(run.err.find("vesk: note: no working directory kept for old: resuming in the current "
                           "one, " +
                           cwd + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the agent program claude was not found"), std::string::npos) << run.err;
    EXPECT_EQ(server.tmux({"list-windows", "-F", "#{window_name}"}).output, "home\n");
}

TEST_F(TeamTmux, BadInputIsOneLineAndCreatesNothing) {
    register_perch("lead", "live");
    const auto before = perch_names();
    // TMUX has the form socket path, server process, session; this one names a socket that does
    // not exist, so the tool believes it is inside tmux but finds no server.
    const std::string missing_server = (dir / "no-server").string() + ",0,0";
    // In tmux an empty value means the variable is left to vesk(), which follows inside; when it
    // is set, inside is not used. The text in says need only occur somewhere in the error.
    const struct {
        std::string what;
        std::vector<std::string> args;
        bool inside;
        std::optional<std::string> tmux;  // TMUX instead of the server's
        std::string says;
    } cases[] = {
        {"unknown perch", {"resume", "nosuch"}, true, {}, "no perch nosuch"},
        {"mistyped perch", {"resume", "laed"}, true, {}, "did you mean \"lead\"?"},
        {"invalid perch", {"resume", "bad id"}, true, {}, "invalid perch id"},
        {"invalid parent", {"spawn", "bad!", "--agent", "true"}, true, {}, "invalid perch id"},
        {"unknown parent", {"spawn", "nosuch", "--agent", "true"}, true, {}, "no perch nosuch"},
        {"missing pane",
         {"spawn", "lead", "--split", "%999", "--agent", "true"},
         true,
         {},
         "no pane %999"},
        {"missing pane to resume in",
         {"resume", "lead", "--split", "%999"},
         true,
         {},
         "no pane %999"},
        {"spawn outside tmux", {"spawn", "lead", "--agent", "true"}, false, {}, "tmux"},
        {"spawn, no tmux server",
         {"spawn", "lead", "--agent", "true"},
         true,
         missing_server,
         "no tmux server"},
        {"resume, no tmux server", {"resume", "lead"}, true, missing_server, "no tmux server"},
        {"no agent",
         {"spawn", "lead", "--agent", "no-such-agent-program"},
         true,
         {},
         "no-such-agent-program"},
        {"missing directory",
         {"spawn", "lead", "--dir", (dir / "nowhere").string(), "--agent", "true"},
         true,
         {},
         "is not a directory"},
        {"missing task file",
         {"spawn", "lead", "--task-file", (dir / "no-task").string(), "--agent", "true"},
         true,
         {},
         "cannot read the task file"},
        {"window outside tmux", {"resume", "lead", "--window"}, false, {}, "needs tmux"},
        {"two places", {"resume", "lead", "--here", "--window"}, true, {}, "--"},
    };
    for (const auto& c : cases) {
        ToolRun run;
        if (c.tmux) {
            const ScopedEnv tmux{"TMUX", *c.tmux};
            // Passes false so that vesk() leaves TMUX alone; with true it would replace the value
            // just set with the private server's.
            run = vesk(c.args, false);
        } else {
            run = vesk(c.args, c.inside);
        }
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(count_of(run.err, "\n"), 1u) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.what;
        // Compared after every case, so a perch created by mistake is reported with the case that
        // made it.
        EXPECT_EQ(perch_names(), before) << c.what;
    }
    // Nothing was opened either: the server holds its first window alone.
    EXPECT_EQ(server.tmux({"list-windows", "-F", "#{window_name}"}).output, "home\n");
}

}  // namespace
}  // namespace vesk
#endif
