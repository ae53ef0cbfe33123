// The pseudo-terminal a program is started on, raw mode and the window size of
// a terminal, and the window-change wake: against real pseudo-terminals.
#include <gtest/gtest.h>

#ifdef _WIN32
// Checks how a program is started on a pseudo-terminal, raw mode, window size and the
// window-change wake by running real children and system calls; on Windows the one test here is
// skipped. Most program tests start a child, read its output up to a marker word into one growing
// string, then check that string or how the child ended. The marker also orders the steps: it
// shows that the child's trap or raw mode is in place before the test acts on it. The
// terminal-mode tests need no child and use a terminal pair opened by the test itself.
TEST(PseudoTerminal, NeedsPosix) {
    GTEST_SKIP() << "the pseudo console is not tested under Wine";
}
#else
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pseudo_terminal.hpp"
#include "platform/signals.hpp"
#include "platform/terminal_mode.hpp"
#include "support/stream_reader.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using platform::PseudoTerminal;
using platform::WindowSize;

// Throws because ASSERT can only be used in a function returning void; GoogleTest reports the
// escaping exception as a failure of the calling test.
PseudoTerminal start_shell(const std::string& script, WindowSize size = {}) {
    auto started = PseudoTerminal::start({"sh", "-c", script}, {}, size);
    if (!started) throw std::runtime_error("cannot start sh: " + started.error().message());
    return std::move(*started);
}

// A terminal pair made by the test, standing for the person's terminal.
struct TerminalPair {
    int master = -1;
    int slave = -1;
    TerminalPair() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
    }
    // A copy would close the same two descriptors a second time.
    TerminalPair(const TerminalPair&) = delete;
    TerminalPair& operator=(const TerminalPair&) = delete;
    ~TerminalPair() {
        ::close(master);
        ::close(slave);
    }
};

// The shell sets its trap before it prints "ready", so the resize cannot come before the handler
// exists. A shell runs a trap only once its foreground command has ended, so the 0.02 s sleeps
// keep that delay short.
TEST(PseudoTerminal, TheProgramSeesTheSizeGivenAtStartAndEachResizeWithItsSignal) {
    auto terminal = start_shell(
        "stty size; trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.02; done",
        {30, 100});
    std::string seen;
    ASSERT_TRUE(testing::read_until(terminal.output(), seen, "ready")) << seen;
    // stty prints rows before columns, and did so before "ready", so the text is already in what
    // was read.
    EXPECT_NE(seen.find("30 100"), std::string::npos) << seen;
    ASSERT_TRUE(terminal.resize({41, 123}).has_value());
    ASSERT_TRUE(testing::read_until(terminal.output(), seen, "41 123")) << seen;
    const auto end = terminal.wait_for(10s);
    ASSERT_TRUE(end.has_value() && end->has_value());
    EXPECT_EQ(**end, (platform::ChildEnd{0, 0}));
}

// The empty headings, as in "sid=", make ps print bare numbers, and $$ is the shell's own pid, so
// the three words can be compared directly with the pid the terminal reports.
TEST(PseudoTerminal, TheProgramRunsInANewSessionWithTheTerminalAsItsOwn) {
    // Its session id is its own pid, and its terminal's foreground group is
    // its group: keys typed there (and their signals) reach it alone.
    auto terminal = start_shell("ps -o sid= -o tpgid= -o pgid= -p $$; echo done");
    std::string seen;
    ASSERT_TRUE(testing::read_until(terminal.output(), seen, "done")) << seen;
    const std::string pid = std::to_string(terminal.pid());
    std::vector<std::string> words;
    std::string word;
    // A word is stored only when a separator follows it; the line end after the last number does
    // that. The terminal sends line ends as "\r\n", so '\r' must separate too.
    for (const char c : seen.substr(0, seen.find("done"))) {
        if (c == ' ' || c == '\r' || c == '\n') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    EXPECT_EQ(words, (std::vector<std::string>{pid, pid, pid})) << seen;
}

TEST(PseudoTerminal, BytesWrittenAreReadByTheProgramAsTyped) {
    // In raw mode the program reads every byte, escapes and controls included.
    auto terminal = start_shell("stty raw -echo; echo ready; head -c 12 | od -An -tx1; echo end");
    std::string seen;
    ASSERT_TRUE(testing::read_until(terminal.output(), seen, "ready")) << seen;
    // head takes the first 12 bytes: the six of "\x1b[200~", then "a", 03, 1a and "\x1b[2". The
    // rest stays unread. Without raw mode, 03 and 1a would become signals instead of input.
    ASSERT_TRUE(platform::write_all(terminal.input(), "\x1b[200~a\x03\x1a\x1b[201~\r").has_value());
    ASSERT_TRUE(testing::read_until(terminal.output(), seen, "end")) << seen;
    EXPECT_NE(seen.find("1b 5b 32 30 30 7e 61 03 1a 1b 5b 32"), std::string::npos) << seen;
}

// The sleep of 30 s outlasts the 10 s wait, so an end seen here cannot be the program finishing by
// itself.
TEST(PseudoTerminal, ClosingTheOwnersSideHangsTheProgramUp) {
    auto started = PseudoTerminal::start({"sleep", "30"}, {}, {});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_FALSE(started->hang_up());
    const auto end = started->wait_for(10s);
    ASSERT_TRUE(end.has_value() && end->has_value());
    EXPECT_TRUE(platform::is_hangup(**end)) << (*end)->signal;
}

TEST(PseudoTerminal, AnOwnerKilledOutrightLeavesItsProgramAHangUp) {
    // The owner is a child of the test; the test adopts the orphaned program
    // as a subreaper, so that it can see how the program ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // The forked owner must not return into the test runner, so it waits here to be killed. A pid
    // of 0 reports that the start failed.
    if (owner == 0) {
        auto terminal = PseudoTerminal::start({"sleep", "30"}, {}, {});
        const std::uint32_t pid = terminal ? terminal->pid() : 0;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::uint32_t program = 0;
    ASSERT_EQ(::read(report[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    ::close(report[0]);
    // A 0 must stop the test here, since waitpid would take it to mean any child in the process
    // group.
    ASSERT_NE(program, 0u);
    ::kill(owner, SIGKILL);
    int status = 0;
    // Reaping the owner first makes sure that it is gone and its program has passed to the test;
    // before that, waiting for the program would fail because it is not yet a child.
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    // Overwrites the owner's status, so the checks below are about the program and not about the
    // SIGKILL sent to its owner.
    ASSERT_EQ(::waitpid(static_cast<pid_t>(program), &status, 0), static_cast<pid_t>(program));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST(PseudoTerminal, AProgramThatCannotBeFoundIsAnError) {
    const auto started = PseudoTerminal::start({"/nonexistent/program"}, {}, {});
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error() == std::errc::no_such_file_or_directory)
        << started.error().message();
}

// "${NAME-unset}" prints "unset" only for a variable that does not exist; one that is merely empty
// would print nothing. So HOME must really be removed, not blanked.
TEST(PseudoTerminal, TheProgramGetsTheEnvironmentAsChanged) {
    auto started =
        PseudoTerminal::start({"sh", "-c", "echo \"[${VESK_TEST_SET-unset}][${HOME-unset}]\""},
                              {{"VESK_TEST_SET", "yes"}, {"HOME", std::nullopt}}, {});
    ASSERT_TRUE(started.has_value());
    std::string seen;
    ASSERT_TRUE(testing::read_until(started->output(), seen, "]\r\n")) << seen;
    EXPECT_NE(seen.find("[yes][unset]"), std::string::npos) << seen;
}

TEST(TerminalMode, WindowSizeIsTheTerminalsAndFailsOnWhatIsNoTerminal) {
    TerminalPair pair;
    winsize size{};
    size.ws_row = 17;
    size.ws_col = 91;
    // Set on the master and read through the slave: both ends share one window size.
    ASSERT_EQ(::ioctl(pair.master, TIOCSWINSZ, &size), 0);
    EXPECT_EQ(platform::window_size({pair.slave}), (WindowSize{17, 91}));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_FALSE(platform::window_size({ends[0]}).has_value());
    EXPECT_FALSE(platform::RawMode::enter({ends[0]}).has_value());
    ::close(ends[0]);
    ::close(ends[1]);
}

// Compares field by field because padding bytes, which memcmp would include, have no defined
// value.
bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

TEST(TerminalMode, RawModeIsPutBackOnEveryWayOut) {
    enum class Exit { scope_end, thrown, restored_then_destroyed, moved_from };
    for (const Exit exit :
         {Exit::scope_end, Exit::thrown, Exit::restored_then_destroyed, Exit::moved_from}) {
        SCOPED_TRACE(static_cast<int>(exit));
        TerminalPair pair;
        termios before{};
        ASSERT_EQ(::tcgetattr(pair.slave, &before), 0);
        try {
            // Lives inside the try block, so its destructor has run on each path before the mode
            // is read again below.
            auto raw = platform::RawMode::enter({pair.slave});
            ASSERT_TRUE(raw.has_value());
            termios during{};
            ASSERT_EQ(::tcgetattr(pair.slave, &during), 0);
            EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
            EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
            if (exit == Exit::thrown) throw std::runtime_error("out");
            if (exit == Exit::restored_then_destroyed) {
                ASSERT_TRUE(raw->restore().has_value());
            }
            if (exit == Exit::moved_from) {
                // Moving must not restore the terminal, so the mode is still raw here. The new
                // object then ends with this block, and the moved-from one after it.
                auto moved = std::move(*raw);
                termios still{};
                ASSERT_EQ(::tcgetattr(pair.slave, &still), 0);
                EXPECT_TRUE(same_mode(still, during));
            }
        } catch (const std::runtime_error&) {
        }
        termios after{};
        ASSERT_EQ(::tcgetattr(pair.slave, &after), 0);
        EXPECT_TRUE(same_mode(before, after));
    }
}

TEST(WindowChanges, ASizeChangeWakesTheRelayOnce) {
    auto wake = platform::Wake::create();
    ASSERT_TRUE(wake.has_value());
    platform::WindowChanges changes(*wake);
    EXPECT_FALSE(changes.take());
    // raise returns only after a handler in this thread has run, so the change is already noted
    // when the wait begins.
    ASSERT_EQ(::raise(SIGWINCH), 0);
    const std::vector<platform::Stream> streams{wake->stream()};
    const auto ready = platform::wait_readable(streams, 1000ms);
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE((*ready)[0]);
    // The wake and the change are taken separately, and each reports the one signal once: the
    // second take of either is false.
    EXPECT_TRUE(wake->take());
    EXPECT_TRUE(changes.take());
    EXPECT_FALSE(changes.take());
    EXPECT_FALSE(wake->take());
}

}  // namespace
}  // namespace vesk
#endif
