// The context text of `vesk hook session-start`: what an agent is told about
// its perch, run as the host runs the hook, and the commands in it run as an
// agent would run them, through the shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/agent_context.hpp"
#include "host/host_settings.hpp"
#include "perch/record.hpp"
#include "support/hook_cli.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::CliInput;
using testing::CliOutput;
using testing::ScopedEnv;

constexpr std::string_view START_INPUT =
    R"({"session_id":"sess-9","cwd":"/w","hook_event_name":"SessionStart","source":"startup"})";

class CliHookContext : public testing::HookCliTest {
  protected:
    ScopedEnv switch_{NO_CONTEXT_VARIABLE, std::nullopt};

    // The text after "LABEL: " on the context line that begins with `label`.
    static std::string command_on(const std::string& text, std::string_view label) {
        const auto at = text.find(std::string(label) + ": ");
        if (at == std::string::npos) return {};
        const auto start = at + label.size() + 2;
        return text.substr(start, text.find('\n', start) - start);
    }

    static std::string replaced(std::string text, std::string_view from, std::string_view to) {
        if (const auto at = text.find(from); at != std::string::npos) {
            text.replace(at, from.size(), to);
        }
        return text;
    }
};

TEST(AgentContext, TextIsFixedAndNamesThePerchAndTheTool) {
    EXPECT_EQ(agent_context(PerchId::parse("alpha").value(), "/home/me/.local/bin/vesk", {}),
              "You are the agent at vesk perch alpha; other agents on this machine send you "
              "messages through it.\n"
              "A message arrives as your next input after the line "
              "\"--- [INCOMING] message from ID ---\", ID being the sender's perch.\n"
              "Nothing brings your mail by itself: take it with \"/home/me/.local/bin/vesk\" "
              "drain alpha\n"
              "Send a message (reply to ID): \"/home/me/.local/bin/vesk\" send ID --from alpha -- "
              "'TEXT'\n"
              "See every perch and whether it is served: \"/home/me/.local/bin/vesk\" list\n");
}

// Which route the text names, for what is installed and serving.
TEST(AgentContext, TheRouteLineNamesWhatBringsTheMail) {
    const auto alpha = PerchId::parse("alpha").value();
    const std::string wake = "the wake hook starts your next turn";
    struct Case {
        const char* name;
        MailRoutes routes;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"the settings' wake hook", {MailRoute::Wake, false, false, false}, wake},
        {"the plugin", {std::nullopt, true, false, false}, wake},
        // A waiter serves alone: the typing routes are not named beside it.
        {"wake beside a wrapper", {MailRoute::Wake, false, true, true}, wake},
        {"the Stop hook",
         {MailRoute::Blocking, false, false, false},
         "when your turn ends (the Stop hook gives it to you).\n"},
        {"Stop hook and wrapper",
         {MailRoute::Blocking, false, true, true},
         "gives it to you); while you are idle, the live wrapper types it into your input.\n"},
        {"Stop hook and listener",
         {MailRoute::Blocking, false, false, true},
         "; while you are idle, the pane listener types it into your pane.\n"},
        {"the wrapper",
         {std::nullopt, false, true, false},
         "by itself: while you are idle, the live wrapper types it"},
        {"the listener", {std::nullopt, false, false, true}, "the pane listener types it"},
        {"nothing", {}, "Nothing brings your mail by itself: take it with \"v\" drain alpha\n"},
    };
    for (const auto& c : cases) {
        const auto line = mail_route_line(c.routes, alpha, "\"v\"");
        EXPECT_NE(line.find(c.says), std::string::npos) << c.name << ": " << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    }
}

// The session-start hook finds the route: our Stop hook in the settings it
// keeps, or the host's plugin in the manifest.
TEST_F(CliHookContext, TheTextNamesTheInstalledRoute) {
    ScopedEnv named{"VESK_PERCH", "alpha"};
    // The user's home, where the host keeps its plugin manifest.
    ScopedEnv home{std::string(platform::is_windows() ? USER_PROFILE_VARIABLE : HOME_VARIABLE),
                   (dir / "host-home").string()};
    const auto settings = (dir / "settings.json").string();
    const auto context = [&] {
        const auto run =
            vesk({"hook", "session-start", "--settings", settings}, std::string(START_INPUT));
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    };
    EXPECT_NE(context().find("Nothing brings your mail"), std::string::npos);
    ASSERT_EQ(vesk({"hook", "install", "--settings", settings, "--blocking"}).status, 0);
    EXPECT_NE(context().find("the Stop hook gives it to you"), std::string::npos);
    ASSERT_EQ(vesk({"hook", "install", "--settings", settings}).status, 0);
    EXPECT_NE(context().find("the wake hook starts your next turn"), std::string::npos);
    ASSERT_EQ(vesk({"hook", "install", "--settings", settings, "--remove"}).status, 0);
    fs::create_directories(dir / "host-home" / ".claude" / "plugins");
    testing::write_bytes(dir / "host-home" / ".claude" / "plugins" / "installed_plugins.json",
                         R"({"version":2,"plugins":{"ruq@kelbra":[{"installPath":"/p/ruq"}]}})");
    EXPECT_NE(context().find("the wake hook starts your next turn"), std::string::npos);
}

// The commands the text gives work as written when the agent runs them
// through the shell, from an executable whose path the shell would otherwise
// change (a blank, a dollar sign, a backquote, a double quote).
TEST_F(CliHookContext, CommandsInTheTextWorkThroughTheShell) {
    if (platform::is_windows()) GTEST_SKIP() << "runs the commands with the POSIX shell";
    const auto odd = dir / "tools $HOME `x` \"q\"";
    fs::create_directories(odd);
    fs::copy_file(exe(), odd / "vesk");
    fs::permissions(odd / "vesk", fs::perms::owner_all);
    ScopedEnv copied{"VESK_CLI", (odd / "vesk").string()};
    ScopedEnv named{"VESK_PERCH", "alpha"};

    const auto run = vesk({"hook", "session-start"}, std::string(START_INPUT));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, agent_context(PerchId::parse("alpha").value(), (odd / "vesk").string(), {}));

    const auto send = command_on(run.out, "Send a message (reply to ID)");
    ASSERT_FALSE(send.empty()) << run.out;
    // As the agent fills it in: the recipient, and its text quoted for the shell.
    const std::string body = "it's green; $x `y`";
    const auto line =
        replaced(replaced(send, " send ID ", " send beta "), "'TEXT'", testing::quote_arg(body)) +
        " 2>" + testing::quote_arg((dir / "send.err").string());
    ASSERT_EQ(testing::exit_status(std::system(line.c_str())), 0)
        << line << "\n"
        << testing::read_bytes(dir / "send.err");
    EXPECT_EQ(ok({"drain", "beta"}), "__REPLY_TO__:alpha\n" + body + "\n");

    const auto list = command_on(run.out, "See every perch and whether it is served") + " >" +
                      testing::quote_arg((dir / "list.out").string());
    ASSERT_EQ(testing::exit_status(std::system(list.c_str())), 0) << list;
    EXPECT_NE(testing::read_bytes(dir / "list.out").find("alpha"), std::string::npos);
}

// A worker (its record names a parent) is told whom it reports to, and the
// report command it is given reaches the parent from the worker.
TEST_F(CliHookContext, AWorkerLearnsItsParentAndHowToReport) {
    if (platform::is_windows()) GTEST_SKIP() << "runs the commands with the POSIX shell";
    auto worker = InfoJson::make("alpha-w1", "live", 1, "", PerchState::Live, std::nullopt);
    worker.parent_id = "alpha";
    fs::create_directories(dir / "home" / "veskery" / "alpha-w1");
    testing::write_bytes(dir / "home" / "veskery" / "alpha-w1" / "info.json", to_json(worker));
    ScopedEnv named{"VESK_PERCH", "alpha-w1"};
    // Without the parent's record, no parent is named.
    const auto orphan = vesk({"hook", "session-start"}, std::string(START_INPUT));
    ASSERT_EQ(orphan.status, 0) << orphan.err;
    EXPECT_EQ(orphan.out, agent_context(PerchId::parse("alpha-w1").value(), exe(), {}));
    ok({"register", "alpha", "--state", "live"});

    const auto run = vesk({"hook", "session-start"}, std::string(START_INPUT));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto own = PerchId::parse("alpha-w1").value();
    EXPECT_EQ(run.out, agent_context(own, exe(), {}) +
                           worker_context(own, PerchId::parse("alpha").value(), exe()));
    EXPECT_NE(run.out.find("You are a worker of perch alpha"), std::string::npos) << run.out;

    const auto report =
        command_on(run.out, "Report to alpha (results, questions, when you are done or stuck)");
    ASSERT_FALSE(report.empty()) << run.out;
    const auto line = replaced(report, "'TEXT'", "'done: 3 files'");
    ASSERT_EQ(testing::exit_status(std::system(line.c_str())), 0) << line;
    EXPECT_EQ(ok({"drain", "alpha"}), "__REPLY_TO__:alpha-w1\ndone: 3 files\n");

    // Its parent, whose record names none, is told nothing more.
    ScopedEnv parent{"VESK_PERCH", "alpha"};
    const auto plain = vesk({"hook", "session-start"}, std::string(START_INPUT));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, agent_context(PerchId::parse("alpha").value(), exe(), {}));
}

// When the text is printed, and which perch it names.
TEST_F(CliHookContext, PrintedOnlyForAKnownPerchUnlessSwitchedOff) {
    struct Case {
        std::string name;
        std::optional<std::string> variable;  // VESK_PERCH
        std::vector<std::string> options;
        std::optional<std::string> switched;  // VESK_NO_CONTEXT
        std::optional<std::string> perch;     // the perch the text names; nothing: no text
    };
    const std::vector<Case> cases = {
        {"from VESK_PERCH", "alpha", {}, std::nullopt, "alpha"},
        {"--perch before VESK_PERCH", "alpha", {"--perch", "gamma"}, std::nullopt, "gamma"},
        {"no perch known", std::nullopt, {}, std::nullopt, std::nullopt},
        {"--quiet", "alpha", {"--quiet"}, std::nullopt, std::nullopt},
        {"switched off", "alpha", {}, "1", std::nullopt},
        {"an empty switch is no switch", "alpha", {}, "", "alpha"},
    };
    for (const auto& c : cases) {
        ScopedEnv named{"VESK_PERCH", c.variable};
        ScopedEnv off{NO_CONTEXT_VARIABLE, c.switched};
        std::vector<std::string> args = {"hook", "session-start"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = vesk(args, std::string(START_INPUT));
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.out,
                  c.perch ? agent_context(PerchId::parse(*c.perch).value(), exe(), {}) : "")
            << c.name;
    }
}

TEST_F(CliHookContext, AnInvalidPerchGetsNoTextAndAFailedWriteIsAnError) {
    ScopedEnv bad{"VESK_PERCH", "a b"};
    const auto invalid = vesk({"hook", "session-start"}, std::string(START_INPUT));
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.out, "");
    EXPECT_NE(invalid.err.find("invalid perch id"), std::string::npos) << invalid.err;

    if (platform::is_windows()) return;  // no /dev/full
    ScopedEnv named{"VESK_PERCH", "alpha"};
    const auto full = vesk_with({"hook", "session-start"}, std::string(START_INPUT), CliInput::Text,
                                CliOutput::Full);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("vesk: cannot write output: "), std::string::npos) << full.err;
    // The other steps ran all the same.
    EXPECT_NE(ok({"info", "alpha"}).find("\"session_id\":\"sess-9\""), std::string::npos);
}

}  // namespace
}  // namespace vesk
