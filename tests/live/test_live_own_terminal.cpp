// `vesk live` with no multiplexer at all: the test opens a pseudo-terminal,
// runs the wrapper on it (as a plain terminal, an editor's terminal or ssh
// would) and plays the person on its other side; the agent is the stand-in.
// Every wait is bounded and fails with what the person saw and the log.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(LiveOwnTerminal, NeedsPosix) {
    GTEST_SKIP() << "the stand-in agent runs on POSIX systems";
}
#else
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/listener_files.hpp"
#include "live/live_files.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "platform/pseudo_terminal.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "spool/summary.hpp"
#include "support/fixtures.hpp"
#include "support/persons_terminal.hpp"
#include "support/tmux_server.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::TempDir;

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The terminal device a process has as its standard input.
std::string terminal_of(std::uint32_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", error).string();
}

// Whether the terminal `device` is in its line mode (canonical, echoing).
std::optional<bool> line_mode(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    termios mode{};
    const bool read = ::tcgetattr(fd, &mode) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

// The state letter of /proc/PID/stat ('T' once stopped).
char process_state(std::uint32_t pid) {
    const auto stat = text_of("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class LiveOwnTerminal : public ::testing::Test {
  protected:
    TempDir dir;
    const std::string perch = "alpha";
    const std::filesystem::path home = dir / "home";
    const std::filesystem::path record = dir / "record";
    const std::filesystem::path agent_log = dir / "agent.log";
    const std::filesystem::path input = dir / "input";
    testing::ScopedEnv ruq_home{"RUQ_HOME", home.string()};
    std::optional<testing::PersonsTerminal> person;
    std::string vesk = VESK_CLI_PATH;  // the wrapper's executable

    std::filesystem::path perch_path() const { return home / VESKERY_DIR_NAME / perch; }
    std::filesystem::path base() const { return home / VESKERY_DIR_NAME; }
    std::string log_text() const { return text_of(perch_path() / LIVE_LOG_FILE); }
    std::vector<std::string> records() const { return testing::log_records(agent_log); }

    // Starts `vesk live` on the person's terminal, no multiplexer in sight.
    void start(const std::vector<std::string>& options = {},
               const std::vector<std::string>& agent_options = {}) {
        std::filesystem::create_directories(dir / "sessions");
        std::vector<std::string> command{vesk, "live", perch, "--agent", STAND_IN_AGENT_PATH};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {"--", "--log", agent_log.string(), "--sessions",
                                       (dir / "sessions").string(), "--record", record.string(),
                                       "--record-input", input.string()});
        command.insert(command.end(), agent_options.begin(), agent_options.end());
        person.emplace(command, std::vector<platform::EnvChange>{
                                    {"RUQ_HOME", home.string()},
                                    {"HOME", (dir / "userhome").string()},
                                    {"TMUX", std::nullopt},
                                    {"TMUX_PANE", std::nullopt},
                                    {"VESK_UNDER_WRAPPER", std::nullopt},
                                });
        ASSERT_TRUE(wait_until([&] { return agent_pid() != 0; }, "the agent's start"));
        ASSERT_TRUE(wait_until([&] { return person->seen().find("> ") != std::string::npos; },
                               "the agent's prompt"));
    }

    // The last agent's process id, from its record; 0 before its start.
    std::uint32_t agent_pid() const {
        const auto text = text_of(record);
        const auto at = text.rfind("pid ");
        return at == std::string::npos
                   ? 0
                   : static_cast<std::uint32_t>(std::stoul(text.substr(at + 4)));
    }

    bool wait_until(const std::function<bool()>& done, const std::string& what,
                    milliseconds limit = 30000ms) {
        if (testing::poll_until(done, limit, 20ms)) return true;
        ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what
                      << "\nlive.log:\n"
                      << log_text() << "\nrecords: " << records().size() << "\nlast seen: "
                      << (person
                              ? person->seen().substr(
                                    person->seen().size() > 600 ? person->seen().size() - 600 : 0)
                              : "");
        return false;
    }

    void send(const std::string& body, const std::string& from = "bob") {
        ASSERT_TRUE(spool_message(perch, from, body, base()).has_value());
    }

    bool logged(const std::string& text) {
        for (const auto& one : records()) {
            if (one.find(text) != std::string::npos) return true;
        }
        return false;
    }

    void exit_agent() {
        person->type("/exit");
        std::this_thread::sleep_for(100ms);
        person->type("\r");
        const auto status = person->exit_within(20s);
        ASSERT_TRUE(status.has_value()) << log_text();
        EXPECT_EQ(*status, 0) << log_text();
    }
};

TEST_F(LiveOwnTerminal, TheAgentRunsOnATerminalOfItsOwnAndThePersonsBytesPassUnchanged) {
    start();
    const auto wrapper_tty = terminal_of(person->pid());
    const auto agent_tty = terminal_of(agent_pid());
    EXPECT_TRUE(agent_tty.starts_with("/dev/pts/")) << agent_tty;
    EXPECT_NE(agent_tty, wrapper_tty);
    EXPECT_EQ(line_mode(wrapper_tty), false) << "the person's terminal is in raw mode";

    // Keys, a bracketed paste of the person's own, Ctrl-C and Ctrl-Z: bytes.
    const std::string keys = "ab\x7f\x1b[D\x1b[200~pasted\rline\x1b[201~\x03\x1a\xc3\xa9";
    person->type(keys);
    ASSERT_TRUE(wait_until([&] { return text_of(input).size() >= keys.size(); }, "the keys"));
    EXPECT_EQ(text_of(input), keys);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(person->exit_within(0ms).has_value()) << "Ctrl-C or Ctrl-Z ended the wrapper";
    EXPECT_TRUE(platform::process_status(agent_pid()).running);
    person->type("\r");

    // Mail arrives with no multiplexer anywhere.
    send("hello from bob");
    ASSERT_TRUE(wait_until([&] { return logged("hello from bob"); }, "the message submitted"));
    exit_agent();
    EXPECT_EQ(line_mode(wrapper_tty), true) << "the person's terminal is back in line mode";
}

TEST_F(LiveOwnTerminal, MailWaitsForThePersonAndNeverJoinsTheirDraft) {
    start();
    person->type("my own draft");
    ASSERT_TRUE(wait_until([&] { return person->seen().find("my own draft") != std::string::npos; },
                           "the person's draft shown"));
    send("mail for alpha");
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(records().empty()) << "the draft was submitted";
    EXPECT_NE(text_of(input).find("my own draft"), std::string::npos);
    EXPECT_EQ(text_of(input).find("mail for alpha"), std::string::npos) << "pasted into a draft";
    EXPECT_NE(log_text().find("waits for the person: the person's draft holds text they typed"),
              std::string::npos)
        << log_text();
    // They erase it: the mail goes in once they have been quiet a moment.
    person->type(std::string(12, '\x7f'));
    ASSERT_TRUE(wait_until([&] { return logged("mail for alpha"); }, "the mail submitted"));
    person->type("mine");
    std::this_thread::sleep_for(100ms);
    person->type("\r");
    ASSERT_TRUE(wait_until([&] { return records().size() >= 2; }, "the person's submit"));
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].find("my own"), std::string::npos) << all[0];
    EXPECT_EQ(all[1], "mine");
}

// The person types a line now and then while mail keeps coming; the agent
// takes an Enter within 800 ms of a paste for a line break, so a delivery
// lasts long enough for their next line to begin during it.
TEST_F(LiveOwnTerminal, KeysTypedWhileMailArrivesNeverMixWithIt) {
    start({}, {"--swallow-enter", "--paste-window", "800"});
    constexpr int MESSAGES = 8;
    constexpr int LINES = 8;
    std::jthread sender([&] {
        for (int i = 0; i < MESSAGES; ++i) {
            send("message number " + std::to_string(i));
            std::this_thread::sleep_for(2900ms);
        }
    });
    for (int line = 0; line < LINES; ++line) {
        const std::string text = "person line " + std::to_string(line);
        for (const char c : text) {
            person->type(std::string(1, c));
            std::this_thread::sleep_for(40ms);
        }
        std::this_thread::sleep_for(100ms);
        person->type("\r");
        std::this_thread::sleep_for(2600ms);
    }
    sender.join();
    ASSERT_TRUE(wait_until(
        [&] {
            for (int i = 0; i < MESSAGES; ++i) {
                if (!logged("message number " + std::to_string(i))) return false;
            }
            return true;
        },
        "every message"));
    int person_lines = 0;
    for (const auto& one : records()) {
        if (one.find("message number") != std::string::npos) {
            EXPECT_EQ(one.find("person"), std::string::npos) << "mixed: " << one;
        } else {
            ++person_lines;
            EXPECT_TRUE(one.starts_with("person line ") &&
                        one.size() == std::string("person line 0").size())
                << "the person's line broken: " << one;
        }
    }
    EXPECT_EQ(person_lines, LINES);
    EXPECT_EQ(pending_count(perch, base()).value_or(-1), 0);
}

TEST_F(LiveOwnTerminal, AResizeReachesTheAgent) {
    start();
    person->type("/size");
    std::this_thread::sleep_for(100ms);
    person->type("\r");
    ASSERT_TRUE(
        wait_until([&] { return text_of(record).find("size 24 80\n") != std::string::npos; },
                   "the first size"));
    person->resize({30, 100});
    std::this_thread::sleep_for(300ms);
    person->type("/size");
    std::this_thread::sleep_for(100ms);
    person->type("\r");
    ASSERT_TRUE(
        wait_until([&] { return text_of(record).find("size 30 100\n") != std::string::npos; },
                   "the new size"));
}

// A terminal that reports no size (0 rows, 0 columns: one made without a
// size, as some programs make them) gets the default size for the agent.
// Before, the screen model had no rows, no paste ever showed, and the
// message stayed leased as "not shown".
TEST_F(LiveOwnTerminal, ATerminalOfNoSizeGivesTheAgentTheDefaultAndMailStillComes) {
    start();
    person->resize({0, 0});
    std::this_thread::sleep_for(300ms);
    send("into a terminal of no size");
    ASSERT_TRUE(wait_until([&] { return logged("into a terminal of no size"); }, "the message"));
    person->type("/size");
    std::this_thread::sleep_for(100ms);
    person->type("\r");
    ASSERT_TRUE(wait_until(
        [&] {
            const auto text = text_of(record);
            return text.rfind("size 24 80\n") != std::string::npos &&
                   text.find("size 0 ") == std::string::npos;
        },
        "the default size"));
}

TEST_F(LiveOwnTerminal, AJobStopGivesTheTerminalBackAndAContinueTakesItAgain) {
    start();
    const auto wrapper = person->pid();
    const auto tty = terminal_of(wrapper);
    ASSERT_EQ(line_mode(tty), false);
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper), SIGTSTP), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(wrapper) == 'T'; }, "the wrapper stopped"));
    EXPECT_EQ(line_mode(tty), true) << "stopped with the terminal still raw";
    EXPECT_TRUE(platform::process_status(agent_pid()).running);
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper), SIGCONT), 0);
    ASSERT_TRUE(wait_until([&] { return line_mode(tty) == false; }, "raw mode again"));
    person->type("after the stop");
    std::this_thread::sleep_for(100ms);
    person->type("\r");
    ASSERT_TRUE(wait_until([&] { return logged("after the stop"); }, "a key after the stop"));
}

// A handoff on a plain terminal: the agent and its terminal cross the exec,
// and the successor relays it again, its screen model drawn anew by the
// agent's redraw (its window size changed and changed back). Mail and keys
// reach the same agent, and at the end the person's terminal gets its own
// mode back, not the raw mode the successor found it in.
TEST_F(LiveOwnTerminal, AHandoffKeepsTheAgentAndThePersonGetsTheirModeBackAtTheEnd) {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(VESK_CLI_PATH, bin / "vesk");
    vesk = (bin / "vesk").string();
    start({"--period", "1"});
    const auto wrapper = person->pid();
    const auto agent = agent_pid();
    const auto tty = terminal_of(wrapper);
    ASSERT_EQ(line_mode(tty), false);
    std::filesystem::copy_file(VESK_CLI_PATH, bin / "vesk.new");
    std::filesystem::rename(bin / "vesk.new", bin / "vesk");
    ASSERT_TRUE(
        wait_until([&] { return log_text().find("kept agent process") != std::string::npos; },
                   "the successor keeping the agent"));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(wrapper) + "/exe"),
              bin / "vesk");
    EXPECT_EQ(agent_pid(), agent) << "the agent was started again";
    EXPECT_TRUE(platform::process_status(agent).running);
    EXPECT_EQ(line_mode(tty), false) << "the terminal left raw mode during the handoff";
    send("mail after the handoff");
    ASSERT_TRUE(wait_until([&] { return logged("mail after the handoff"); }, "the mail"));
    person->type("typed after the handoff");
    std::this_thread::sleep_for(100ms);
    person->type("\r");
    ASSERT_TRUE(wait_until([&] { return logged("typed after the handoff"); }, "the keys"));
    exit_agent();
    EXPECT_EQ(line_mode(tty), true) << "the raw mode found at the handoff was put back";
}

TEST_F(LiveOwnTerminal, AJobStopDuringARestartPauseStopsTheWrapperToo) {
    start({"--restart-pause", "4"});
    const auto wrapper = person->pid();
    const auto first = agent_pid();
    person->type("/crash");
    std::this_thread::sleep_for(100ms);
    person->type("\r");
    ASSERT_TRUE(wait_until([&] { return log_text().find("restarting in") != std::string::npos; },
                           "the restart pause"));
    EXPECT_EQ(line_mode(terminal_of(wrapper)), true);
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper), SIGTSTP), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(wrapper) == 'T'; }, "the wrapper stopped"));
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper), SIGCONT), 0);
    ASSERT_TRUE(wait_until([&] { return agent_pid() != first; }, "the restart after it"));
}

TEST_F(LiveOwnTerminal, TheAlternateScreenPassesThroughAndMailIsConfirmedThere) {
    start({}, {"--alternate-screen"});
    EXPECT_NE(person->seen().find("\x1b[?1049h"), std::string::npos);
    send("mail on the alternate screen");
    ASSERT_TRUE(wait_until([&] { return logged("mail on the alternate screen"); }, "the mail"));
    EXPECT_EQ(pending_count(perch, base()).value_or(-1), 0);
    exit_agent();
    EXPECT_NE(person->seen().find("\x1b[?1049l"), std::string::npos);
}

// Real agents draw a long paste as "[Pasted text #N +M lines]" and take an
// Enter soon after a paste for a line break; a busy one reads nothing for a
// while after a submit.
TEST_F(LiveOwnTerminal, QuirksOfRealAgentsStillGetEachMessageSubmittedOnce) {
    start({}, {"--collapse-pastes", "20", "--swallow-enter", "--busy", "1500"});
    send("a long message\nwith a second line\nand a third one");
    send("a short one");
    ASSERT_TRUE(wait_until([&] { return logged("and a third one") && logged("a short one"); },
                           "both messages"));
    std::this_thread::sleep_for(2000ms);
    std::size_t long_ones = 0;
    for (const auto& one : records()) long_ones += one.find("and a third one") != std::string::npos;
    EXPECT_EQ(long_ones, 1u);
    EXPECT_NE(person->seen().find("[Pasted text #"), std::string::npos);
    EXPECT_EQ(pending_count(perch, base()).value_or(-1), 0);
}

TEST_F(LiveOwnTerminal, NothingIsTypedWhileTheWakeHookServes) {
    start();
    auto lock = platform::ProcessLock::try_acquire(perch_path() / WAKE_LOCK_FILE);
    ASSERT_TRUE(lock.has_value() && lock->has_value());
    send("for the wake hook");
    ASSERT_TRUE(wait_until(
        [&] { return log_text().find("the wake hook serves the perch") != std::string::npos; },
        "the reason in the log"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(text_of(input).find("for the wake hook"), std::string::npos);
    lock->reset();
    ASSERT_TRUE(wait_until([&] { return logged("for the wake hook"); }, "the mail afterwards"));
}

// Faults 1 and 2 of the wrapper that typed through tmux: an agent killed
// right after a paste, before its Enter, lost the message or left it leased
// for minutes. Now it is pending again at once and the next agent gets it.
TEST_F(LiveOwnTerminal, AnAgentKilledRightAfterAPasteLeavesItsMessagePendingAtOnce) {
    start({"--restart-pause", "3"});
    const auto first = agent_pid();
    send("killed with it");
    ASSERT_TRUE(wait_until([&] { return text_of(input).find("\x1b[200~") != std::string::npos; },
                           "the paste", 30000ms));
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto summary = spool_summary(perch, base());
            return summary && summary->pending == 1;
        },
        "the message pending again", 2000ms));
    EXPECT_NE(log_text().find("the agent ended before the paste was submitted"), std::string::npos)
        << log_text();
    ASSERT_TRUE(wait_until([&] { return agent_pid() != first; }, "the next agent"));
    ASSERT_TRUE(wait_until([&] { return logged("killed with it"); }, "the message again"));
}

}  // namespace
}  // namespace vesk
#endif
