// The live wrapper end to end: `vesk live` in a pane of a private tmux server
// (tmux -L NAME -f /dev/null), with the stand-in agent as its agent program.
// Every wait is bounded and fails with the pane's content and the wrapper's log.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(LiveTmux, NeedsTmux) {
    GTEST_SKIP() << "tmux and the stand-in agent run on POSIX systems";
}
#else
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "delivery/listener_files.hpp"
#include "host/host_files.hpp"
#include "live/agent_run.hpp"
#include "live/live_files.hpp"
#include "live/live_loop.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"
#include "support/live_tmux.hpp"
#include "support/tmux_server.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::COMMAND_LIMIT;
using testing::ScopedEnv;
using testing::shell_quoted;
using testing::text_of;

class LiveTmux : public testing::LiveTmuxTest {};

// Follows one session through its whole life: a fresh launch, refused rivals, delivered mail, a
// wanted exit, and a second wrapper that picks the same session up from the record.
TEST_F(LiveTmux, FreshLaunchRecordsServesAndExitResumesNextTime) {
    const auto w1 = start_live();
    ASSERT_TRUE(wait_for_starts(1));
    const auto first = starts().front();
    const auto session = session_of(first);
    EXPECT_NE(first.find("--session-id "), std::string::npos) << first;
    EXPECT_TRUE(is_uuid(session)) << first;
    EXPECT_EQ(session[14], '4') << session;
    // The record also holds the agent's environment. The "|unset" mark tells a variable that is
    // absent from one that is present but empty.
    const auto env = text_of(record);
    for (const char* line :
         {"env VESK_UNDER_WRAPPER=1\n", "env VESK_PERCH=alpha\n", "env VESK_HANDOFF_CHILD=|unset\n",
          "env VESK_ECHO_COMMUNE=|unset\n", "env CLAUDECODE=|unset\n"}) {
        EXPECT_NE(env.find(line), std::string::npos) << line << "in\n" << env;
    }
    const auto record_now = info();
    ASSERT_TRUE(record_now.has_value());
    EXPECT_EQ(record_now->state, PerchState::Live);
    EXPECT_EQ(record_now->mode, "live");
    EXPECT_EQ(record_now->session_id, session);
    // The pid field can hold more than one type, so it is fetched by pointer and a record without
    // a number fails the assertion.
    const auto* pid = std::get_if<std::uint32_t>(&record_now->pid);
    ASSERT_NE(pid, nullptr);
    EXPECT_TRUE(platform::process_status(*pid).running);

    // One wrapper per perch, and the mail is the wrapper's.
    const auto second = platform::run_program(
        {VESK_CLI_PATH, "live", perch, "--pane", "%0", "--agent", "true"}, "", COMMAND_LIMIT);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->exit_status, 1);
    // The refusal has to name the running wrapper's process, which is compared with the pid from
    // the record.
    EXPECT_NE(second->errors.find("already has a live wrapper: process " + std::to_string(*pid)),
              std::string::npos)
        << second->errors;
    const auto listen = platform::run_program(
        {VESK_CLI_PATH, "poll", perch, "listen", "--pane", "%0"}, "", COMMAND_LIMIT);
    ASSERT_TRUE(listen.has_value());
    // A plain listener is refused while the wrapper serves the perch, as two readers would compete
    // for the same mail.
    EXPECT_EQ(listen->exit_status, 1) << listen->errors;
    {
        // The same kind of request from under the wrapper ends with 2 instead of 1, so a caller
        // can tell deferring from an error. The variable is cleared again at the end of the block.
        ScopedEnv under{"VESK_UNDER_WRAPPER", "1"};
        const auto deferred = platform::run_program(
            {VESK_CLI_PATH, "poll", perch, "listen", "--live", "--pane", "%0"}, "", COMMAND_LIMIT);
        ASSERT_TRUE(deferred.has_value());
        EXPECT_EQ(deferred->exit_status, 2);
    }

    // Checks the full path of a message: from the spool through the wrapper into the terminal, and
    // from there into the agent's log.
    ASSERT_TRUE(spool_message(perch, "bob", "hello from bob", veskery_dir()).has_value());
    ASSERT_TRUE(
        wait_until([&] { return text_of(agent_log).find("hello from bob") != std::string::npos; },
                   "the message in the agent's log"));

    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
    // A wanted exit has status 0, so the wrapper ends too and starts no further agent.
    EXPECT_EQ(starts().size(), 1u);

    const auto w2 = start_live();
    ASSERT_TRUE(wait_for_starts(2));
    // Position 0 ties the match to the start of the line, and the space after the id makes sure
    // that the whole id was compared.
    EXPECT_EQ(starts()[1].find("args --resume " + session + " "), 0u) << starts()[1];
    type(w2, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w2).has_value(); }, "the second wrapper's end"));
    EXPECT_EQ(exit_of(w2), 0);
}

TEST_F(LiveTmux, CrashIsResumedAfterAPauseWithNothingTypedMeanwhile) {
    const auto w1 = start_live({"--restart-pause", "3"});
    ASSERT_TRUE(wait_for_starts(1));
    const auto session = session_of(starts().front());
    type(w1, "/crash");
    // Waiting for the log entry places the following steps inside the pause; a fixed sleep might
    // begin before the crash was noticed.
    ASSERT_TRUE(wait_until([&] { return log_text().find("exit status 3") != std::string::npos; },
                           "the crash in the log"));
    // Sent while the agent is down: it waits for the agent.
    ASSERT_TRUE(spool_message(perch, "bob", "while down", veskery_dir()).has_value());
    // Half of the 3 s pause: long enough for an early restart or delivery to show, and short
    // enough to finish before the real restart.
    platform::sleep_for(milliseconds(1500));
    EXPECT_EQ(starts().size(), 1u) << "restarted before the pause";
    // The message must still be in the spool, not typed into a terminal without an agent. A failed
    // count becomes -1 and so cannot pass.
    EXPECT_EQ(pending_count(perch, veskery_dir()).value_or(-1), 1);
    EXPECT_EQ(text_of(agent_log).find("while down"), std::string::npos);
    ASSERT_TRUE(wait_for_starts(2));
    EXPECT_EQ(starts()[1].find("args --resume " + session + " "), 0u) << starts()[1];
    ASSERT_TRUE(
        wait_until([&] { return text_of(agent_log).find("while down") != std::string::npos; },
                   "the message after the restart"));
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
}

TEST_F(LiveTmux, CtrlCReachesTheAgentAloneAndSigtermEndsBoth) {
    const auto w1 = start_live();
    ASSERT_TRUE(wait_for_starts(1));
    // Read while the agent runs, because its pid is needed after the wrapper has gone.
    const auto agent = parse_agent_identity(text_of(perch_path() / LIVE_AGENT_FILE));
    ASSERT_TRUE(agent.has_value());
    const auto wrapper_pid = std::get<std::uint32_t>(info()->pid);
    (void)tmux({"send-keys", "-t", w1, "C-c"});  // the stand-in ignores the first
    // Gives a wrong reaction time to appear, since there is no event to wait for when nothing
    // should happen.
    platform::sleep_for(milliseconds(1000));
    EXPECT_TRUE(platform::process_status(wrapper_pid).running);
    EXPECT_TRUE(platform::process_status(agent->pid).running);
    EXPECT_FALSE(exit_of(w1).has_value());

    // The signal goes to the wrapper's process alone, so the agent's end below has to be the
    // wrapper's doing.
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper_pid), SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
    EXPECT_FALSE(platform::process_status(agent->pid).running);
    // The agent's end during the shutdown must not be treated as a crash that calls for a restart.
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(LiveTmux, ARestartResumesTheSessionTheHostReported) {
    const auto w1 = start_live({"--restart-pause", "1"});
    ASSERT_TRUE(wait_for_starts(1));
    // The session-start hook writes the id the host reports (after /clear).
    const std::string changed = "11111111-2222-4333-8444-555555555555";
    testing::write_bytes(dir / "sessions" / changed, "\n");
    // Runs the hook as the host would, with the session id as JSON on its input. The settings path
    // keeps its file inside the temporary directory.
    const auto hook = platform::run_program({VESK_CLI_PATH, "hook", "session-start", "--perch",
                                             perch, "--settings", (dir / "settings.json").string()},
                                            "{\"session_id\": \"" + changed + "\"}", COMMAND_LIMIT);
    ASSERT_TRUE(hook.has_value());
    ASSERT_EQ(hook->exit_status, 0) << hook->errors;
    type(w1, "/crash");
    ASSERT_TRUE(wait_for_starts(2));
    // The wrapper has to read the id again at the restart; the id it launched with would be the
    // old one.
    EXPECT_EQ(starts()[1].find("args --resume " + changed + " "), 0u) << starts()[1];
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
}

TEST_F(LiveTmux, ACrashLoopEndsTheWrapper) {
    // Each start ends at once with status 3. With pauses doubling from 1 s, the wrapper waits 1,
    // 2, 4 and 8 s, about 15 s in all, before the fifth failure ends it, hence the longer limit.
    const auto w1 = start_live({"--restart-pause", "1"}, {"--exit-at-start", "3"});
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end",
                           milliseconds(60000)));
    // The wrapper hands on the agent's last status as its own, so its caller sees why the loop
    // ended.
    EXPECT_EQ(exit_of(w1), 3);
    EXPECT_EQ(starts().size(), 5u);
    const auto errors = text_of(dir / ("err-" + w1));
    EXPECT_NE(errors.find("exit status 3"), std::string::npos) << errors;
}

TEST_F(LiveTmux, AnUnknownSessionFallsBackToOneFreshLaunch) {
    // A record naming a session the agent has no transcript of.
    ASSERT_TRUE(platform::create_directories(perch_path()).has_value());
    const auto stale = InfoJson::make(perch, "live", 1, "00000000-0000-4000-8000-000000000000",
                                      PerchState::Live, std::nullopt);
    // The record is in place before the wrapper starts, so the wrapper takes its first session id
    // from it.
    ASSERT_TRUE(platform::write_file(perch_path() / PERCH_RECORD_FILE, to_json(stale)).has_value());
    const auto w1 = start_live();
    // Two starts are expected: the resume that the agent refuses, and the fresh launch that
    // replaces it.
    ASSERT_TRUE(wait_for_starts(2));
    EXPECT_EQ(starts()[0].find("args --resume 00000000-0000-4000-8000-000000000000"), 0u);
    EXPECT_EQ(starts()[1].find("args --session-id "), 0u) << starts()[1];
    // The record is polled because it may be updated a little after the agent starts. Until then
    // it still names the unknown session.
    ASSERT_TRUE(wait_until([&] { return info() && info()->session_id == session_of(starts()[1]); },
                           "the fresh session in the record"));
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
}

TEST_F(LiveTmux, AWrapperKilledAndStartedAgainStartsNoSecondAgent) {
    // An agent that outlives its wrapper's terminal (it ignores the hang-up).
    const auto w1 = start_live({}, {"--ignore-hangup"});
    ASSERT_TRUE(wait_for_starts(1));
    const auto session = session_of(starts().front());
    const auto record_now = info();
    ASSERT_TRUE(record_now.has_value());
    const auto wrapper_pid = std::get<std::uint32_t>(record_now->pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper_pid), SIGKILL), 0);
    // Gone, its lock with it, before the next one starts: reaped by its
    // window's shell, which records its end. A killed process whose first
    // thread is gone may still hold its files while its other threads end.
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the killed wrapper's end"));
    const auto remembered = parse_agent_identity(text_of(perch_path() / LIVE_AGENT_FILE));
    ASSERT_TRUE(remembered.has_value());
    ASSERT_TRUE(platform::process_status(remembered->pid).running);

    const auto w2 = start_live({}, {"--ignore-hangup"});
    ASSERT_TRUE(
        wait_until([&] { return log_text().find("waiting for the agent") != std::string::npos; },
                   "the new wrapper waiting"));
    platform::sleep_for(milliseconds(1500));
    EXPECT_EQ(starts().size(), 1u) << "a second agent while the first runs";
    ::kill(static_cast<pid_t>(remembered->pid), SIGKILL);
    ASSERT_TRUE(wait_for_starts(2));
    EXPECT_EQ(starts()[1].find("args --resume " + session + " "), 0u) << starts()[1];
    type(w2, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w2).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w2), 0);
}

TEST_F(LiveTmux, ARecordOfNoAgentOfOursIsIgnoredWithALine) {
    // Process 1 runs, and on a host its start reads 0: before, this was
    // waited for as the agent of an earlier wrapper, for ever.
    ASSERT_TRUE(platform::create_directories(perch_path()).has_value());
    testing::write_bytes(perch_path() / LIVE_AGENT_FILE, "1 0\n");
    const auto w1 = start_live();
    ASSERT_TRUE(wait_for_starts(1));
    const auto log = log_text();
    EXPECT_EQ(log.find("waiting for the agent"), std::string::npos) << log;
    EXPECT_NE(log.find("ignoring " + platform::path_display(perch_path() / LIVE_AGENT_FILE) +
                       ": no start was recorded for process 1"),
              std::string::npos)
        << log;
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
}

TEST_F(LiveTmux, MailWaitsWhileThePersonsDraftHoldsTheirTextAndNeverJoinsIt) {
    const auto w1 = start_live();
    ASSERT_TRUE(wait_for_starts(1));
    ASSERT_TRUE(
        wait_until([&] { return screen(w1).find("stand-in agent: idle") != std::string::npos; },
                   "the agent's prompt"));
    (void)tmux({"send-keys", "-t", w1, "-l", "half a thought"});
    ASSERT_TRUE(spool_message(perch, "bob", "mail while typing", veskery_dir()));
    platform::sleep_for(milliseconds(3500));
    EXPECT_TRUE(testing::log_records(agent_log).empty());
    EXPECT_NE(log_text().find("waits for the person"), std::string::npos) << log_text();
    for (int i = 0; i < 14; ++i) (void)tmux({"send-keys", "-t", w1, "BSpace"});
    ASSERT_TRUE(wait_until(
        [&] { return text_of(agent_log).find("mail while typing") != std::string::npos; },
        "the mail once the draft is empty"));
    const auto records = testing::log_records(agent_log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].find("half"), std::string::npos) << records[0];
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
}

// Fault 3 of the wrapper that typed through tmux: killed while a paste
// waited for a busy agent, it left the agent orphaned and the text on the
// shell's command line. Now the paste is in the agent's own terminal: the
// agent gets a hang-up, the shell's program reads nothing of it, and the
// message comes back once the dead wrapper's lease is recovered.
TEST_F(LiveTmux, AWrapperKilledWhileAPasteWaitsLeavesNothingForTheShell) {
    const auto captured = dir / "captured";
    after_wrapper = "cat >" + shell_quoted(captured.string());
    const auto w1 = start_live({}, {"--busy", "20000"});
    ASSERT_TRUE(wait_for_starts(1));
    const auto agent = parse_agent_identity(text_of(perch_path() / LIVE_AGENT_FILE));
    ASSERT_TRUE(agent.has_value());
    type(w1, "a long turn");
    ASSERT_TRUE(
        wait_until([&] { return text_of(agent_log).find("a long turn") != std::string::npos; },
                   "the busy turn"));
    ASSERT_TRUE(spool_message(perch, "bob", "echo never run as a command", veskery_dir()));
    // The paste is recorded before it is written; give the write a moment.
    ASSERT_TRUE(wait_until(
        [&] { return std::filesystem::exists(perch_path() / LISTENER_PASTE_FILE); }, "the paste"));
    platform::sleep_for(milliseconds(500));
    const auto wrapper_pid = std::get<std::uint32_t>(info()->pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper_pid), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !platform::process_status(agent->pid).running; },
                           "the agent's hang-up", milliseconds(10000)));
    ASSERT_TRUE(
        wait_until([&] { return std::filesystem::exists(captured); }, "the shell's program"));
    (void)tmux({"send-keys", "-t", w1, "Enter"});
    (void)tmux({"send-keys", "-t", w1, "Enter"});
    platform::sleep_for(milliseconds(500));
    EXPECT_EQ(text_of(captured).find("never run"), std::string::npos) << text_of(captured);
    EXPECT_EQ(screen(w1).find("never run"), std::string::npos) << screen(w1);
    ASSERT_TRUE(recover_leases(perch, veskery_dir()).has_value());
    EXPECT_EQ(pending_count(perch, veskery_dir()).value_or(-1), 1);
}

TEST_F(LiveTmux, AShortEchoWindowWakesTheCompanionOnceAndRemovesTheSentinel) {
    // The companion has a perch of its own next to the agent's, named by adding a suffix, and its
    // wake-up arrives there as an ordinary message.
    const std::string companion = perch + std::string(COMPANION_SUFFIX);
    const auto companion_dir = dir / "home" / VESKERY_DIR_NAME / companion;
    ASSERT_TRUE(platform::create_directories(companion_dir).has_value());
    // An empty file is enough, since its presence is what counts. It has to be there before the
    // wrapper looks.
    testing::write_bytes(companion_dir / COMPANION_READY, "");
    // The stand-in runs the idle hook after its turn, which leaves the sentinel.
    const auto w1 = start_live({"--period", "2", "--echo-window", "1"},
                               {"--stop-hook", shell_quoted(VESK_CLI_PATH)});
    ASSERT_TRUE(wait_for_starts(1));
    const auto session = session_of(starts().front());
    type(w1, "a turn");
    // A count that cannot be read is taken as 0, so the polling simply goes on.
    ASSERT_TRUE(wait_until([&] { return pending_count(companion, veskery_dir()).value_or(0) > 0; },
                           "the companion's wake-up"));
    EXPECT_FALSE(std::filesystem::exists(companion_dir / MORE_DONE_SENTINEL));
    platform::sleep_for(milliseconds(5000));  // two more pulses: nothing more
    // Peeking leaves the message in the spool, which the count in the second half of the test
    // relies on.
    const auto messages = peek_all(companion, veskery_dir());
    ASSERT_TRUE(messages.has_value());
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->front().from_id, perch);
    EXPECT_NE(messages->front().body.find("The agent of alpha has been idle since "),
              std::string::npos)
        << messages->front().body;
    EXPECT_NE(messages->front().body.find("session " + session), std::string::npos);

    // A new idle spell wakes it again.
    type(w1, "another turn");
    // The first message is still pending, so a count above 1 means that a second one has arrived.
    ASSERT_TRUE(wait_until([&] { return pending_count(companion, veskery_dir()).value_or(0) > 1; },
                           "the second wake-up"));
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
}

// The time a wake-up names: "YYYY-MM-DD HH:MM:SS UTC" after "idle since ".
std::string idle_since_in(const std::string& body) {
    constexpr std::string_view SINCE = "idle since ";
    const auto at = body.find(SINCE);
    return at == std::string::npos ? std::string() : body.substr(at + SINCE.size(), 23);
}

TEST_F(LiveTmux, AnIdleSpellTheBoundHeldBackIsNeverWokenForLater) {
    const std::string companion = perch + std::string(COMPANION_SUFFIX);
    const auto companion_dir = dir / "home" / VESKERY_DIR_NAME / companion;
    ASSERT_TRUE(platform::create_directories(companion_dir).has_value());
    testing::write_bytes(companion_dir / COMPANION_READY, "");
    const auto w1 = start_live({"--period", "2", "--echo-window", "1"},
                               {"--stop-hook", shell_quoted(VESK_CLI_PATH)});
    ASSERT_TRUE(wait_for_starts(1));
    const auto wakes = [&] { return pending_count(companion, veskery_dir()).value_or(0); };
    for (int turn = 1; turn <= FIRES_IN_A_ROW_LIMIT; ++turn) {
        type(w1, "turn " + std::to_string(turn));
        ASSERT_TRUE(wait_until([&] { return wakes() == turn; }, "wake-up " + std::to_string(turn)));
    }
    // One more idle spell with no mail from anyone else: held back, and let go.
    type(w1, "one turn too many");
    ASSERT_TRUE(wait_until(
        [&] { return log_text().find("this idle spell is let go") != std::string::npos; },
        "the bound holding"));
    ASSERT_TRUE(
        wait_until([&] { return !std::filesystem::exists(companion_dir / MORE_DONE_SENTINEL); },
                   "the held-back sentinel removed"));
    platform::sleep_for(milliseconds(1500));
    EXPECT_EQ(wakes(), FIRES_IN_A_ROW_LIMIT);

    // Mail from someone else lifts the bound; the wake-up that follows names
    // the idle spell after that mail, not the one held back.
    const auto mail_sent = std::chrono::system_clock::now();
    ASSERT_TRUE(spool_message(perch, "bob", "news from bob", veskery_dir()).has_value());
    ASSERT_TRUE(wait_until([&] { return wakes() == FIRES_IN_A_ROW_LIMIT + 1; },
                           "the wake-up after the bound lifted"));
    const auto messages = peek_all(companion, veskery_dir());
    ASSERT_TRUE(messages.has_value());
    const auto since = idle_since_in(messages->back().body);
    const auto sent_text = idle_since_in(fire_text(perch, mail_sent, 0, ""));
    ASSERT_FALSE(since.empty()) << messages->back().body;
    // Same form, so the texts compare as the times do.
    EXPECT_GE(since, sent_text) << messages->back().body;
    EXPECT_NE(text_of(agent_log).find("news from bob"), std::string::npos);
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
}

// The agent runs on across the exec, on its own terminal carried to the
// successor, which relays it again: no restart, the same session.
TEST_F(LiveTmux, AReplacedExecutableTakesTheSessionOverWithTheAgentKept) {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const auto vesk = bin / "vesk";
    std::filesystem::copy_file(VESK_CLI_PATH, vesk);
    const auto w1 = start_live({"--period", "1"}, {}, vesk.string());
    ASSERT_TRUE(wait_for_starts(1));
    const auto session = session_of(starts().front());
    const auto wrapper_pid = std::get<std::uint32_t>(info()->pid);

    // A new build: another file put in place by a rename.
    std::filesystem::copy_file(VESK_CLI_PATH, bin / "vesk.new");
    std::filesystem::rename(bin / "vesk.new", vesk);
    // The successor notes the takeover, then the agent it kept.
    ASSERT_TRUE(wait_until(
        [&] {
            return log_text().find("took over session " + session + " (generation 1)") !=
                       std::string::npos &&
                   log_text().find("kept agent process") != std::string::npos;
        },
        "the successor's takeover"));
    EXPECT_FALSE(std::filesystem::exists(perch_path() / WRAPPER_STATE_FILE));
    const auto running =
        std::filesystem::read_symlink("/proc/" + std::to_string(wrapper_pid) + "/exe");
    EXPECT_EQ(running, vesk) << "the wrapper still runs the replaced file";
    EXPECT_EQ(starts().size(), 1u) << "the agent was started again";
    EXPECT_NE(log_text().find("held across the exec: the live lock, the listener's perch lock, "
                              "its pane lock"),
              std::string::npos)
        << log_text();

    ASSERT_TRUE(spool_message(perch, "bob", "after the handoff", veskery_dir()).has_value());
    ASSERT_TRUE(wait_until(
        [&] { return text_of(agent_log).find("after the handoff") != std::string::npos; },
        "mail after the handoff"));
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
}

TEST_F(LiveTmux, AnInstallOfThePluginNamingAnotherVeskTakesTheSessionOver) {
    const auto wrapper_vesk = dir / "bin" / "vesk";
    const auto plugin_vesk = dir / "plugin" / "bin" / "vesk";
    std::filesystem::create_directories(wrapper_vesk.parent_path());
    std::filesystem::create_directories(plugin_vesk.parent_path());
    // Two copies of the same program at different paths, so that the path alone tells which of
    // them is running.
    std::filesystem::copy_file(VESK_CLI_PATH, wrapper_vesk);
    std::filesystem::copy_file(VESK_CLI_PATH, plugin_vesk);
    const auto w1 = start_live({"--period", "1"}, {}, wrapper_vesk.string());
    ASSERT_TRUE(wait_for_starts(1));
    const auto wrapper_pid = std::get<std::uint32_t>(info()->pid);

    // The host installs the plugin: its manifest names the new install path.
    const auto manifest =
        dir / "userhome" / HOST_DIR_NAME / HOST_PLUGINS_DIR_NAME / HOST_INSTALLED_PLUGINS_FILE;
    std::filesystem::create_directories(manifest.parent_path());
    // The manifest gives the plugin's directory, and the program is expected at bin/vesk below it,
    // which is the second copy made above. The file the wrapper was started from does not change
    // in this test.
    testing::write_bytes(manifest,
                         R"({"version": 2, "plugins": {"ruq@kelbra": [{"installPath": ")" +
                             (dir / "plugin").string() + R"(", "version": "9.9.9"}]}})");
    ASSERT_TRUE(wait_until(
        [&] {
            // Both entries are required: the first shows that a successor took over, the second
            // that it kept the agent it found.
            return log_text().find("(generation 1)\n") != std::string::npos &&
                   log_text().find("kept agent process") != std::string::npos;
        },
        "the successor's takeover"));
    // The pid is the old one and the file is the plugin's, so the wrapper changed its program in
    // place instead of starting a second process.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(wrapper_pid) + "/exe"),
              plugin_vesk);
    EXPECT_EQ(starts().size(), 1u);
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    // The successor still collects the agent's end and passes status 0 on to the window's shell.
    EXPECT_EQ(exit_of(w1), 0);
}

// The agent busy for longer than a paste is waited for: the paste waits in its
// terminal, unread, when the executable is replaced. The handoff waits until
// the agent has read and submitted it; the successor pastes nothing again.
TEST_F(LiveTmux, AHandoffWhileAPasteWaitsForABusyAgentSubmitsThePasteOnce) {
    const auto vesk = own_vesk();
    const auto w1 =
        start_live({"--period", "1"}, {"--busy", "15000", "--busy-submits", "1"}, vesk.string());
    ASSERT_TRUE(wait_for_starts(1));
    ASSERT_TRUE(spool_message(perch, "bob", "first <m1>", veskery_dir()).has_value());
    ASSERT_TRUE(wait_until([&] { return text_of(agent_log).find("<m1>") != std::string::npos; },
                           "the first message submitted"));
    ASSERT_TRUE(spool_message(perch, "bob", "second <m2>", veskery_dir()).has_value());
    ASSERT_TRUE(
        wait_until([&] { return log_text().find("not submitted yet") != std::string::npos; },
                   "the second paste waiting for the busy agent"));

    install_over(vesk);
    ASSERT_TRUE(
        wait_until([&] { return log_text().find("handing the session over") != std::string::npos; },
                   "the handoff", milliseconds(60000)));
    // Handed over only once the paste was submitted.
    EXPECT_NE(text_of(agent_log).find("<m2>"), std::string::npos) << log_text();
    ASSERT_TRUE(wait_for_generation(1));
    ASSERT_TRUE(wait_until([&] { return text_of(agent_log).find("<m2>") != std::string::npos; },
                           "the second message submitted"));
    platform::sleep_for(milliseconds(3000));  // a second paste would be submitted by now
    EXPECT_EQ(occurrences(text_of(agent_log), "<m2>"), 1u) << text_of(agent_log);
    EXPECT_EQ(occurrences(text_of(agent_log), "<m1>"), 1u) << text_of(agent_log);
    EXPECT_EQ(pending_count(perch, veskery_dir()).value_or(-1), 0);
    EXPECT_EQ(starts().size(), 1u);
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
}

// A non-atomic install: the file removed and written again in two steps. The
// first part alone is refused by its probe, never exec'd, and not probed again
// while it stays as it is; the completed file takes the session over.
TEST_F(LiveTmux, ATruncatedSuccessorIsRefusedAndTheCompletedFileTakesOver) {
    const auto vesk = own_vesk();
    const auto w1 = start_live({"--period", "1"}, {}, vesk.string());
    ASSERT_TRUE(wait_for_starts(1));
    const auto wrapper_pid = std::get<std::uint32_t>(info()->pid);
    const auto whole = testing::read_bytes(VESK_CLI_PATH);
    const auto cut = whole.size() / 3;
    std::filesystem::remove(vesk);
    testing::write_bytes(vesk, whole.substr(0, cut));
    std::filesystem::permissions(vesk, std::filesystem::perms::owner_all);
    const auto refusal = "not handing over to " + vesk.string() + ": ";
    ASSERT_TRUE(wait_until([&] { return log_text().find(refusal) != std::string::npos; },
                           "the refusal of the truncated file"));
    const auto refusals = occurrences(log_text(), refusal);
    ASSERT_TRUE(spool_message(perch, "bob", "while refused", veskery_dir()).has_value());
    ASSERT_TRUE(
        wait_until([&] { return text_of(agent_log).find("while refused") != std::string::npos; },
                   "mail while the successor is refused"));
    platform::sleep_for(milliseconds(2500));  // more pulses, the same file
    EXPECT_EQ(occurrences(log_text(), refusal), refusals) << log_text();
    EXPECT_EQ(log_text().find("handing the session over"), std::string::npos) << log_text();
    EXPECT_FALSE(std::filesystem::exists(perch_path() / WRAPPER_STATE_FILE));
    EXPECT_TRUE(platform::process_status(wrapper_pid).running);
    EXPECT_FALSE(exit_of(w1).has_value());

    {
        std::ofstream rest(vesk, std::ios::binary | std::ios::app);
        rest << whole.substr(cut);
        ASSERT_TRUE(rest.flush());
    }
    ASSERT_TRUE(wait_for_generation(1));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(wrapper_pid) + "/exe"), vesk);
    EXPECT_EQ(starts().size(), 1u);
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
}

}  // namespace
}  // namespace vesk
#endif
