// The listener against a real tmux: a private server (tmux -L NAME -f
// /dev/null) whose pane runs the stand-in agent, and the built vesk tool as
// the listener. Every wait is bounded and fails with the pane's content.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(ListenerTmux, NeedsTmux) {
    GTEST_SKIP() << "tmux and the stand-in agent run on POSIX systems";
}
#else
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "delivery/listener.hpp"
#include "delivery/pane_gate.hpp"
#include "delivery/screen_text.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"
#include "support/listener_tmux.hpp"
#include "support/tmux_server.hpp"
#include "support/tmux_wait.hpp"
#include "support/vesk_process.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::log_records;
using testing::ScopedEnv;
using testing::shell_quoted;
using testing::TmuxServer;

using testing::COMMAND_LIMIT;

class ListenerTmux : public testing::ListenerTmuxTest {
  protected:
    std::vector<std::unique_ptr<TmuxServer> > servers;

    // A private tmux server whose pane runs `command`, killed after the test.
    TmuxServer& serve(const std::string& command) {
        servers.push_back(std::make_unique<TmuxServer>(command));
        EXPECT_TRUE(servers.back()->started()) << servers.back()->start_errors();
        return *servers.back();
    }

    // One whose pane runs the stand-in agent, logging to `agent_log`, with `quirks`.
    TmuxServer& agent(const std::vector<std::string>& quirks,
                      const std::filesystem::path& agent_log) {
        return serve(testing::stand_in_command(STAND_IN_AGENT_PATH, agent_log, quirks));
    }
    TmuxServer& agent(const std::vector<std::string>& quirks) { return agent(quirks, log); }

    void send(const std::string& body, bool deferred = false) {
        const EnqueueOptions options{.deferred = deferred};
        ASSERT_TRUE(spool_message_with(perch, "alpha", body, options, veskery_dir()).has_value());
    }

    std::int64_t pending(bool non_deferred = false) {
        const auto count = non_deferred ? pending_count_non_deferred(perch, veskery_dir())
                                        : pending_count(perch, veskery_dir());
        return count.value_or(-1);
    }

    // Waits until `done` holds; a clear failure naming `what`, with the pane
    // and the listener's errors, when it does not.
    bool wait_until(const std::function<bool()>& done, const std::string& what,
                    const TmuxServer& server, milliseconds limit = milliseconds(30000)) {
        return testing::wait_until(done, what, server, limit, {dir / "listener.err"});
    }

    bool lock_taken() const {
        const auto text = platform::read_text_file(perch_path() / LISTENER_LOCK_FILE);
        return text && !text->empty();
    }
};

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts) {
        if (!all.empty()) all += '\n';
        all += text;
    }
    return all;
}

std::vector<std::string> awkward_bodies() {
    std::string long_body;
    for (int i = 0; long_body.size() < 3000; ++i) long_body += "w" + std::to_string(i) + ' ';
    long_body.resize(3000);
    return {"Enter",
            "C-m",
            "$(touch /tmp/vesk-pwned) `id` ; exit",
            "she said \"hi\" and 'bye'",
            "-n --help",
            "first line\nsecond line\n\nfourth",
            "héllo wörld ✓ 日本語",
            "\x1b[31mred\x1b[0m",
            long_body};
}

// Each quirk set the stand-in is run with.
class ListenerTmuxQuirks : public ListenerTmux,
                           public ::testing::WithParamInterface<std::vector<std::string> > {};

TEST_P(ListenerTmuxQuirks, EveryMessageSubmittedOnceInOrderAsFramedAndDeferredStay) {
    TmuxServer& server = agent(GetParam());
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    const auto bodies = awkward_bodies();
    std::vector<std::string> expected;
    send("later, when idle", true);
    for (const auto& body : bodies) {
        send(body);
        expected.push_back(pane_text("alpha", body));
    }
    const std::string all = joined(expected);
    ASSERT_TRUE(wait_until([&] { return joined(log_records(log)).size() >= all.size(); },
                           "every message in the agent's log", server, milliseconds(90000)));
    platform::sleep_for(milliseconds(1500));  // anything extra would arrive now
    const auto records = log_records(log);
    // Batches are joined by line feeds: together they are the messages in order, each once.
    EXPECT_EQ(joined(records), all);
    for (const auto& record : records) EXPECT_NE(record, "") << "an empty line was submitted";
    EXPECT_EQ(pending(true), 0);
    EXPECT_EQ(pending(), 1) << "the deferred message must stay pending";
    EXPECT_FALSE(std::filesystem::exists("/tmp/vesk-pwned"));
    listener->signal(SIGTERM);
    EXPECT_EQ(listener->wait(milliseconds(10000)), 0);
}

std::string quirk_set_name(const ::testing::TestParamInfo<std::vector<std::string> >& info) {
    static const std::vector<std::string> names = {"plain", "swallows_enter",
                                                   "ignores_empty_and_busy", "no_bracketed_paste"};
    return names.at(info.index);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, ListenerTmuxQuirks,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--swallow-enter"},
                      std::vector<std::string>{"--swallow-enter", "--ignore-empty-enter", "--busy",
                                               "1500"},
                      std::vector<std::string>{"--swallow-enter", "--no-bracketed-paste"}),
    quirk_set_name);

// An agent busy for a minute after a submit (it reads no input while it
// works): the messages that arrive meanwhile are pasted at most once, wait in
// the terminal, and are submitted once each, in order, when it reads again;
// no copy is stacked in the draft.
TEST_F(ListenerTmux, MessagesForAnAgentBusyAMinuteAreSubmittedOnceEachWhenItReadsAgain) {
    TmuxServer& server = agent({"--swallow-enter", "--busy", "60000", "--busy-submits", "1"});
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    send("before the work");
    ASSERT_TRUE(
        wait_until([&] { return log_records(log).size() == 1; }, "the first submit", server));
    const auto busy_since = std::chrono::steady_clock::now();
    const std::vector<std::string> bodies = {"while busy 1", "while busy 2", "while busy 3"};
    std::vector<std::string> expected = {pane_text("alpha", "before the work")};
    for (const auto& body : bodies) {
        send(body);
        expected.push_back(pane_text("alpha", body));
    }
    // Handed out and pasted while the agent works (the first batch; the rest
    // waits for it): nothing more is submitted yet.
    ASSERT_TRUE(wait_until([&] { return pending() < static_cast<std::int64_t>(bodies.size()); },
                           "the hand-out", server));
    EXPECT_EQ(log_records(log).size(), 1u);
    const std::string all = joined(expected);
    ASSERT_TRUE(wait_until([&] { return joined(log_records(log)).size() >= all.size(); },
                           "every message in the agent's log", server, milliseconds(180000)));
    EXPECT_GE(std::chrono::steady_clock::now() - busy_since, std::chrono::seconds(59));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto draft = draft_first_row(screen_rows(server.screen()));
            return !draft || draft->empty();
        },
        "an empty draft", server));
    // In order, each once; a stacked copy would stand in a draft beside its first.
    EXPECT_EQ(joined(log_records(log)), all);
    EXPECT_EQ(pending(), 0);
    listener->signal(SIGTERM);
    EXPECT_EQ(listener->wait(milliseconds(10000)), 0);
}

TEST_F(ListenerTmux, SecondListenerIsRefusedNamingTheFirst) {
    TmuxServer& server = agent({});
    auto first = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the first listener's lock", server));
    auto second = listen(server, {}, "second.err");
    EXPECT_EQ(second->wait(milliseconds(10000)), 1);
    EXPECT_EQ(
        testing::read_bytes(dir / "second.err"),
        "vesk: perch beta is already served by process " + std::to_string(first->pid()) + "\n");
    EXPECT_TRUE(first->running());
}

TEST_F(ListenerTmux, PaneKilledMidDeliveryPutsTheMessageBack) {
    TmuxServer& server = agent({"--never-submit"});
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    send("do not lose me");
    ASSERT_TRUE(
        wait_until([&] { return server.screen().find("do not lose me") != std::string::npos; },
                   "the paste in the pane", server));
    EXPECT_EQ(pending(), 0);  // handed out
    (void)server.tmux({"kill-pane", "-t", server.pane()});
    EXPECT_EQ(listener->wait(milliseconds(30000)), 1);
    const auto errors = testing::read_bytes(dir / "listener.err");
    EXPECT_NE(errors.find("does not exist (tmux server at "), std::string::npos) << errors;
    EXPECT_NE(errors.find("1 message put back to pending"), std::string::npos) << errors;
    EXPECT_EQ(pending(), 1);
    EXPECT_TRUE(log_records(log).empty());
}

TEST_F(ListenerTmux, ListenerKilledMidDeliveryLosesNothing) {
    const auto hung_log = dir / "hung.log";
    TmuxServer& hung = agent({"--never-submit"}, hung_log);
    auto first = listen(hung);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the first listener's lock", hung));
    send("survive the kill");
    ASSERT_TRUE(
        wait_until([&] { return hung.screen().find("survive the kill") != std::string::npos; },
                   "the paste in the hung pane", hung));
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(milliseconds(10000)), -1);
    EXPECT_EQ(pending(), 0);  // still under the dead listener's lease

    TmuxServer& server = agent({"--swallow-enter"});
    auto second = listen(server);
    ASSERT_TRUE(
        wait_until([&] { return log_records(log).size() == 1; }, "the recovered message", server));
    EXPECT_EQ(log_records(log).front(), pane_text("alpha", "survive the kill"));
    EXPECT_EQ(pending(), 0);
}

TEST_F(ListenerTmux, StopRequestEndsWithZeroAndThePsycheMarkerGoes) {
    TmuxServer& server = agent({});
    auto listener = listen(server, {"--psyche"});
    const auto ready = perch_path() / COMPANION_READY;
    ASSERT_TRUE(
        wait_until([&] { return std::filesystem::exists(ready); }, "the ready marker", server));
    const auto record =
        from_json(platform::read_text_file(perch_path() / PERCH_RECORD_FILE).value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, PerchState::Psyche);
    EXPECT_EQ(record->pid, PidValue(static_cast<std::uint32_t>(listener->pid())));
    platform::sleep_for(milliseconds(300));  // waiting for mail now
    // The wait for mail ends at the request, well before its 5 s are up.
    listener->signal(SIGINT);
    EXPECT_EQ(listener->wait(milliseconds(3000)), 0);
    EXPECT_FALSE(std::filesystem::exists(ready));
}

TEST_F(ListenerTmux, ExistingRecordIsLeftAsItIs) {
    TmuxServer& server = agent({});
    ASSERT_TRUE(platform::create_directories(perch_path()).has_value());
    const std::string record =
        R"({"vesk_id":"beta","started":"x","mode":"live","pid":7,"session_id":"s","state":"live"})";
    testing::write_bytes(perch_path() / PERCH_RECORD_FILE, record);
    auto listener = listen(server, {"--live"});
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    EXPECT_EQ(testing::read_bytes(perch_path() / PERCH_RECORD_FILE), record);
}

TEST_F(ListenerTmux, LiveUnderTheWrapperDefersAtOnce) {
    TmuxServer& server = agent({});
    send("for the wrapper");
    for (const std::string value : {"1", "0", "yes"}) {
        ScopedEnv under("VESK_UNDER_WRAPPER", value);
        auto run = vesk(server, {"poll", perch, "listen", "--live", "--pane", server.pane()},
                        "live.err", {{"VESK_UNDER_WRAPPER", value}});
        EXPECT_EQ(run->wait(milliseconds(10000)), 2) << value;
    }
    EXPECT_EQ(pending(), 1);
    EXPECT_FALSE(std::filesystem::exists(perch_path() / LISTENER_LOCK_FILE));
    // An empty value is not set: the listener runs and delivers.
    auto run = vesk(server, {"poll", perch, "listen", "--live", "--pane", server.pane()},
                    "listener.err", {{"VESK_UNDER_WRAPPER", ""}});
    EXPECT_TRUE(wait_until([&] { return log_records(log).size() == 1; }, "the delivery", server));
}

TEST_F(ListenerTmux, MissingPaneIsAnError) {
    TmuxServer& server = agent({});
    auto run = vesk(server, {"poll", perch, "listen", "--pane", "%999"}, "missing.err");
    EXPECT_EQ(run->wait(milliseconds(10000)), 1);
    // The server asked is named; nothing is left behind.
    EXPECT_EQ(testing::read_bytes(dir / "missing.err"),
              "vesk: pane %999 does not exist (tmux server at " + server.socket() + ")\n");
    EXPECT_FALSE(std::filesystem::exists(perch_path()));
}

// A --pane given wins over the pane the command runs in ($TMUX_PANE).
TEST_F(ListenerTmux, GivenPaneWinsOverTheOwnPane) {
    TmuxServer& server = agent({});
    auto run = vesk(server, {"poll", perch, "listen", "--pane", "%999"}, "given.err",
                    {{"TMUX_PANE", server.pane()}});
    EXPECT_EQ(run->wait(milliseconds(10000)), 1);
    EXPECT_EQ(testing::read_bytes(dir / "given.err"),
              "vesk: pane %999 does not exist (tmux server at " + server.socket() + ")\n");
}

// The agent left its pane to a shell: a message meant to run a command stays
// text that is never typed, and goes in once the agent runs again.
TEST_F(ListenerTmux, NothingIsTypedIntoAShell) {
    TmuxServer& server = serve("sh");
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    const auto planted = dir / "PWNED";
    send("touch " + planted.string());
    platform::sleep_for(milliseconds(3000));
    EXPECT_FALSE(std::filesystem::exists(planted));
    EXPECT_EQ(pending(), 1);
    EXPECT_NE(testing::read_bytes(dir / "listener.err").find("runs sh, a shell"), std::string::npos)
        << testing::read_bytes(dir / "listener.err");
    (void)server.tmux({"send-keys", "-t", server.pane(), "-l",
                       "exec " + testing::stand_in_command(STAND_IN_AGENT_PATH, log)});
    (void)server.tmux({"send-keys", "-t", server.pane(), "Enter"});
    ASSERT_TRUE(wait_until([&] { return log_records(log).size() == 1; }, "the delivery", server));
    EXPECT_EQ(log_records(log).front(), pane_text("alpha", "touch " + planted.string()));
    EXPECT_FALSE(std::filesystem::exists(planted));
    EXPECT_EQ(pending(), 0);
}

// Bytes that could end the paste or act as keys arrive as visible text, in
// one submit.
TEST_F(ListenerTmux, ControlBytesArriveAsTextInOneSubmit) {
    TmuxServer& server = agent({"--swallow-enter"});
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    const std::string body = "x\x1b\x1b[201~\x03\x03\rexit\r\x1b[200~y\x7f\x7fz";
    send(body);
    ASSERT_TRUE(wait_until([&] { return log_records(log).size() == 1; }, "the delivery", server));
    platform::sleep_for(milliseconds(500));
    ASSERT_EQ(log_records(log).size(), 1u);
    EXPECT_EQ(log_records(log).front(),
              "--- [INCOMING] message from alpha ---\nx^[^[[201~^C^C^Mexit^M^[[200~y^?^?z");
}

// A person's half-typed draft is never submitted; the message goes in once
// the person has emptied the box.
TEST_F(ListenerTmux, APersonsDraftIsNeverSubmitted) {
    TmuxServer& server = agent({});
    (void)server.tmux({"send-keys", "-t", server.pane(), "-l", "my half-typed draft "});
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    send("after the draft");
    platform::sleep_for(milliseconds(3000));
    EXPECT_TRUE(log_records(log).empty());
    EXPECT_EQ(pending(), 1);
    for (int i = 0; i < 20; ++i) (void)server.tmux({"send-keys", "-t", server.pane(), "BSpace"});
    ASSERT_TRUE(wait_until([&] { return log_records(log).size() == 1; }, "the delivery", server));
    EXPECT_EQ(log_records(log).front(), pane_text("alpha", "after the draft"));
}

// Started in the foreground of the pane it would type into, the listener
// refuses at once and says how to start it.
TEST_F(ListenerTmux, ListenerInItsOwnPaneIsRefused) {
    const auto status = dir / "status";
    const std::string command = "RUQ_HOME=" + shell_quoted((dir / "home").string()) + " " +
                                shell_quoted(VESK_CLI_PATH) + " poll " + perch + " listen 2>" +
                                shell_quoted((dir / "own.err").string()) + "; echo $? >" +
                                shell_quoted(status.string()) + "; sleep 60";
    TmuxServer& server = serve(command);
    // The shell makes the file before it writes the status into it.
    ASSERT_TRUE(wait_until(
        [&] {
            return std::filesystem::exists(status) && testing::read_bytes(status).ends_with('\n');
        },
        "the refusal", server));
    EXPECT_EQ(testing::read_bytes(status), "1\n");
    const auto errors = testing::read_bytes(dir / "own.err");
    EXPECT_NE(errors.find("it would type into itself; pass --pane"), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(perch_path()));
}

// The agent's pane killed while the listener idles: it ends within seconds,
// the messages untouched, and list no longer shows the perch served.
TEST_F(ListenerTmux, KilledPaneEndsTheIdleListenerWithinSeconds) {
    TmuxServer& server = agent({});
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    send("deferred for later", true);
    platform::sleep_for(milliseconds(500));
    (void)server.tmux({"kill-pane", "-t", server.pane()});
    EXPECT_EQ(listener->wait(milliseconds(6000)), 1);
    EXPECT_NE(testing::read_bytes(dir / "listener.err").find("its messages stay pending"),
              std::string::npos);
    EXPECT_EQ(pending(), 1);
}

// `list` shows a listener's perch served only while its listener runs, and
// `send` notes a listener that is gone.
TEST_F(ListenerTmux, ListTellsWhetherTheListenerRuns) {
    TmuxServer& server = agent({});
    auto listener = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    const auto list = [] {
        auto run = platform::run_program({VESK_CLI_PATH, "list"}, "", COMMAND_LIMIT);
        return run ? run->output : std::string();
    };
    const auto row = [](const std::string& table) {
        const auto at = table.find("\nbeta ");
        return table.substr(at, table.find('\n', at + 1) - at);
    };
    EXPECT_NE(row(list()).find(" listener "), std::string::npos) << list();
    listener->signal(SIGKILL);
    EXPECT_EQ(listener->wait(milliseconds(5000)), -1);
    EXPECT_NE(row(list()).find(" listener (gone) "), std::string::npos) << list();
    auto sent = platform::run_program({VESK_CLI_PATH, "send", perch, "--from", "alpha", "hi"}, "",
                                      COMMAND_LIMIT);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->exit_status, 0);
    EXPECT_NE(sent->errors.find("vesk: note: beta's record says a pane listener serves it, but "
                                "none runs"),
              std::string::npos)
        << sent->errors;
}

// A second perch's listener pointed at a served pane is refused, naming the
// perch, whether it names the pane by its id or by session, window and index.
TEST_F(ListenerTmux, OnePanePerListener) {
    TmuxServer& server = agent({});
    auto first = listen(server);
    ASSERT_TRUE(wait_until([&] { return lock_taken(); }, "the listener's lock", server));
    const auto place = server.tmux({"display-message", "-p", "-t", server.pane(),
                                    "#{session_name}:#{window_index}.#{pane_index}"});
    ASSERT_EQ(place.exit_status, 0) << place.errors;
    const auto other_name = place.output.substr(0, place.output.find('\n'));
    ASSERT_NE(other_name, server.pane());
    for (const auto& name : {server.pane(), other_name}) {
        SCOPED_TRACE(name);
        auto other = vesk(server, {"poll", "gamma", "listen", "--pane", name}, "other.err");
        EXPECT_EQ(other->wait(milliseconds(10000)), 1);
        EXPECT_EQ(testing::read_bytes(dir / "other.err"),
                  "vesk: note: perch gamma has no record (info.json) and no spool yet: serving it "
                  "as a new perch; check the id, or refuse such a perch with --require-record\n"
                  "vesk: pane " +
                      name + " is already served by perch beta (process " +
                      std::to_string(first->pid()) + ")\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "home" / VESKERY_DIR_NAME / "gamma"));
    }
    auto strict =
        vesk(server, {"poll", "delta", "listen", "--pane", server.pane(), "--require-record"},
             "strict.err");
    EXPECT_EQ(strict->wait(milliseconds(10000)), 1);
    EXPECT_EQ(testing::read_bytes(dir / "strict.err"),
              "vesk: perch delta has no record (info.json) and no spool: not served "
              "(--require-record)\n");
}

}  // namespace
}  // namespace vesk
#endif
