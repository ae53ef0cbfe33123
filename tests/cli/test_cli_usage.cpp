// How the tool answers a newcomer's mistakes: a mistyped command or option, no
// command at all, a relative RUQ_HOME, an agent program that is not there; and
// what drain's help says about stopping early.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using CliUsage = testing::CliTest;

// CLI11's statuses for an unexpected argument and for a missing one.
constexpr int EXTRAS_STATUS = 109;
constexpr int REQUIRED_STATUS = 106;

TEST_F(CliUsage, AMistypedCommandIsNamedWithTheNearestOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sned", "send"},        {"drian", "drain"},          {"mrak", "mark"}, {"lsit", "list"},
        {"chek-id", "check-id"}, {"echo-chek", "echo-check"}, {"dra", "drain"}, {"Send", "send"},
        {"regster", "register"}, {"frobnicate", ""},          {"x", ""},        {"", ""},
    };
    for (const auto& [word, nearest] : cases) {
        const auto run = vesk({word, "b", "--", "hi"});
        EXPECT_EQ(run.status, EXTRAS_STATUS) << word;
        EXPECT_EQ(run.out, "") << word;
        const std::string hint = nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?";
        EXPECT_EQ(run.err, "vesk: unknown command \"" + word + "\"" + hint +
                               " (vesk --help lists every command)\n");
    }
    // Nothing was sent anywhere, and no home was made for it.
    EXPECT_FALSE(fs::exists(dir / "home"));
}

TEST_F(CliUsage, AMistypedOptionIsNamedWithTheNearestOneAndNothingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string option;
        std::string command;
        std::string nearest;
    };
    const std::vector<Case> cases = {
        {{"send", "beta", "--frm", "alpha", "--", "hi"}, "--frm", "vesk send", "--from"},
        {{"send", "beta", "--from", "alpha", "--ttll=5", "--", "hi"},
         "--ttll",
         "vesk send",
         "--ttl"},
        {{"send", "beta", "--frobnicate", "--", "hi"}, "--frobnicate", "vesk send", ""},
        {{"drain", "beta", "--jsn"}, "--jsn", "vesk drain", "--json"},
        {{"hook", "install", "--remov"}, "--remov", "vesk hook install", "--remove"},
    };
    for (const auto& c : cases) {
        const auto run = vesk(c.args);
        EXPECT_EQ(run.status, EXTRAS_STATUS) << c.option;
        EXPECT_EQ(run.out, "") << c.option;
        const std::string hint = c.nearest.empty() ? "" : "; did you mean \"" + c.nearest + "\"?";
        EXPECT_EQ(run.err, "vesk: unknown option \"" + c.option + "\" for " + c.command + hint +
                               " (" + c.command + " --help lists its options)\n");
    }
    // Nothing was sent: no perch, not even a home.
    EXPECT_FALSE(fs::exists(dir / "home"));
    // After "--" an option-like word is the message itself.
    EXPECT_EQ(ok({"send", "beta", "--from", "alpha", "--", "--frm"}), "");
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
}

TEST_F(CliUsage, LiveWithAnAgentProgramThatIsNotThereLeavesNothingBehind) {
    std::vector<std::string> agents = {"vesk-no-such-agent-program",
                                       (dir / "missing" / "agent").string(), dir.path().string()};
    // A file without execute permission (Windows runs any file it finds).
    if (!platform::is_windows()) {
        const auto plain_file = dir / "not-executable";
        testing::write_bytes(plain_file, "#!/bin/sh\n");
        agents.push_back(plain_file.string());
    }
    for (const auto& agent : agents) {
        const auto run = vesk({"live", "alpha", "--pane", "%0", "--agent", agent});
        EXPECT_EQ(run.status, 1) << agent;
        EXPECT_EQ(run.out, "") << agent;
        // The name as given (a Windows path shows its backslashes escaped).
        const auto name = fs::path(agent).filename().string();
        EXPECT_TRUE(run.err.starts_with("vesk: the agent program \"")) << run.err;
        EXPECT_NE(run.err.find(name + "\" was not found"), std::string::npos) << run.err;
    }
    // No perch record, no session, no spool: the perch was never made.
    EXPECT_FALSE(fs::exists(dir / "home" / "veskery" / "alpha"));
}

TEST_F(CliUsage, NoCommandPrintsTheUsage) {
    const auto run = vesk({});
    EXPECT_EQ(run.status, REQUIRED_STATUS);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: vesk [OPTIONS] SUBCOMMAND"), std::string::npos) << run.err;
    for (const char* command : {"home", "send", "wait", "drain", "mark", "list", "check-id"}) {
        EXPECT_NE(run.err.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
}

TEST_F(CliUsage, ARelativeHomeIsRefused) {
    // Named afresh so that a fault cannot meet what an earlier run left behind.
    const std::string relative = "relative-home-" + dir.path().filename().string();
    testing::ScopedEnv env("RUQ_HOME", relative);
    const std::string refusal = "vesk: RUQ_HOME must be an absolute path, not \"" + relative +
                                "\": a relative one names another directory from every working "
                                "directory\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"home"},
             {"send", "beta", "--", "hi"},
             {"count", "beta"},
             {"drain", "beta"},
             {"mark", "beta", "1"},
             {"list"},
             {"wait", "beta", "--timeout", "0"},
             {"register", "beta", "--state", "live"},
         }) {
        const auto run = vesk(args);
        EXPECT_EQ(run.status, 1) << args.front();
        EXPECT_EQ(run.out, "") << args.front();
        EXPECT_EQ(run.err, refusal) << args.front();
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / relative));
    // What needs no home still works, and usage errors and help come first.
    EXPECT_EQ(ok({"check-id", "beta"}), "");
    EXPECT_EQ(vesk({"count", "--help"}).status, 0);
    EXPECT_EQ(vesk({"count"}).status, REQUIRED_STATUS);
}

TEST_F(CliUsage, AHomeThatCannotBeCreatedIsAnErrorLineNamingIt) {
    testing::write_bytes(dir / "file", "x");
    const auto home = dir / "file" / "home";
    testing::ScopedEnv env("RUQ_HOME", home.string());
    const std::string line =
        "vesk: Failed to create RUQ_HOME directory: " + platform::path_display(home) + ": ";
    // A stand-in agent that would start at once: the home stops the wrapper first.
    const auto agent = platform::current_executable();
    ASSERT_TRUE(agent.has_value());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"home"},
             {"live", "alpha", "--pane", "%0", "--agent", agent->string()},
             {"send", "beta", "--", "hi"},
             {"drain", "beta"},
             {"wait", "beta", "--timeout", "0"},
             {"register", "beta", "--state", "live"},
             {"idle", "beta"},
             {"prune", "--all"},
         }) {
        const auto run = vesk(args);
        EXPECT_EQ(run.status, 1) << args.front();
        EXPECT_EQ(run.out, "") << args.front();
        EXPECT_TRUE(run.err.starts_with(line)) << args.front() << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_FALSE(fs::exists(home));
}

TEST_F(CliUsage, DrainHelpSaysItHandsOverEverythingItPrints) {
    const auto help = vesk({"drain", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"A drain hands over everything it prints", "vesk drain me --one", "--json array whole"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
}

}  // namespace
}  // namespace vesk
