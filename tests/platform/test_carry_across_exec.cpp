// A lock and a pseudo-terminal kept open across an exec and adopted by the
// program that replaced the process: the lock is never free in between, the
// adopted pseudo-terminal still reaches its program, and raw mode left on
// across the exec is put back to the mode found before it. The exec is real:
// exec_helper (tests/support/exec_helper.cpp) replaces itself.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(CarryAcrossExec, NeedsPosix) {
    GTEST_SKIP() << "nothing is carried across a replacement on Windows";
}
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/lock.hpp"
#include "platform/platform.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/terminal_mode.hpp"
#include "support/fixtures.hpp"
#include "support/vesk_process.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using platform::ProcessLock;
using platform::PseudoTerminal;
using testing::TempDir;
using testing::VeskProcess;

// The helper and the test pace each other by marker files: "locked" shows that the lock is taken
// before the exec, "adopted" that the successor has it, and "end" tells the successor to finish.
TEST(CarryAcrossExec, ALockKeptAcrossAnExecIsNeverFreeAndIsTheSuccessorsUntilItEnds) {
    TempDir dir;
    const auto path = dir / "live.lock";
    VeskProcess helper(EXEC_HELPER_PATH, {"lock", path.string(), dir.path().string()}, {},
                       dir / "errors");
    // One deadline bounds both loops below; the assertion after each loop then tells which marker
    // never came, with the helper's errors.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(dir / "locked") && std::chrono::steady_clock::now() < deadline)
        platform::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(dir / "locked")) << testing::read_bytes(dir / "errors");
    // From before the exec until the successor has adopted it, every try fails.
    int tries = 0;
    // A helper that has ended can no longer write "adopted", so the loop stops at once instead of
    // running to the deadline.
    while (!std::filesystem::exists(dir / "adopted") && helper.running() &&
           std::chrono::steady_clock::now() < deadline) {
        const auto taken = ProcessLock::try_acquire(path);
        // The answer has two levels: the outer value is missing when the try itself failed, the
        // inner one when another holder has the lock. Only the second is expected here.
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        ASSERT_FALSE(taken->has_value()) << "the lock was free after " << tries << " tries";
        ++tries;
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "adopted")) << testing::read_bytes(dir / "errors");
    // Without this the test could pass with no try made at all, had "adopted" been there at the
    // first look.
    EXPECT_GT(tries, 10);
    // The last try in the loop may have come before the adoption; this one surely comes after it.
    const auto while_held = ProcessLock::try_acquire(path);
    ASSERT_TRUE(while_held.has_value());
    EXPECT_FALSE(while_held->has_value());

    testing::write_bytes(dir / "end", "");
    // The wait must come before the next try, which could otherwise meet a successor that still
    // holds the lock.
    EXPECT_EQ(helper.wait(10s), 0) << testing::read_bytes(dir / "errors");
    const auto after = ProcessLock::try_acquire(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->has_value()) << "the successor's end let go of the lock";
}

TEST(CarryAcrossExec, APseudoTerminalKeptAcrossAnExecStillReachesItsProgram) {
    TempDir dir;
    VeskProcess helper(EXEC_HELPER_PATH, {"terminal", dir.path().string()}, {}, dir / "errors");
    ASSERT_EQ(helper.wait(20s), 0) << testing::read_bytes(dir / "errors");
    // A search, not a comparison, since a terminal may add its echo and its own line ends around
    // the text.
    EXPECT_NE(testing::read_bytes(dir / "adopted").find("got:across"), std::string::npos);
}

TEST(CarryAcrossExec, RawModeLeftOnAcrossAnExecPutsBackTheModeFoundBeforeIt) {
    TempDir dir;
    VeskProcess helper(EXEC_HELPER_PATH, {"raw", dir.path().string()}, {}, dir / "errors");
    ASSERT_EQ(helper.wait(20s), 0) << testing::read_bytes(dir / "errors");
    EXPECT_TRUE(std::filesystem::exists(dir / "adopted"));
}

TEST(CarryAcrossExec, RawModeAdoptsOnlyACarriedModeOnATerminal) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The mode travels as text, two characters for each byte of termios: a structure of 60 bytes
    // needs 120. These are '0' characters, not zero bytes.
    const std::string zeros(2 * sizeof(termios), '0');
    struct Case {
        int fd;
        std::string mode;
        std::errc error;
    };
    // The first text is well formed, so only the pipe is at fault. The other three (empty, one
    // byte short, right length with wrong characters) use the same pipe but expect
    // invalid_argument, so the text must be judged before the descriptor.
    for (const auto& [fd, mode, error] : {
             Case{pipe_ends[0], zeros, std::errc::inappropriate_io_control_operation},
             Case{pipe_ends[0], "", std::errc::invalid_argument},
             Case{pipe_ends[0], zeros.substr(2), std::errc::invalid_argument},
             Case{pipe_ends[0], "zz" + zeros.substr(2), std::errc::invalid_argument},
         }) {
        const auto adopted = platform::RawMode::adopt({fd}, mode);
        ASSERT_FALSE(adopted.has_value()) << mode.size();
        EXPECT_EQ(adopted.error(), error) << mode.size();
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// What adopt refuses, and what it leaves open.
TEST(CarryAcrossExec, AdoptTakesOnlyALockHeldThroughTheDescriptorItIsGiven) {
    TempDir dir;
    const auto path = dir / "a.lock";
    auto held = ProcessLock::try_acquire(path);
    ASSERT_TRUE(held && *held);
    EXPECT_TRUE((*held)->is_lock_of(path));
    EXPECT_FALSE((*held)->is_lock_of(dir / "other"));

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // A second open makes an open file of its own, which a dup would not, so the lock taken
    // through `held` is not held through it.
    const int other_open = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other_open, 0);
    struct Case {
        std::int64_t fd;
        std::errc error;
        bool left_open;
    };
    // For 4096 the false means that it was not open to begin with; for other_open it means that
    // adopt closed it, which is why it is not closed below.
    for (const auto& [fd, error, left_open] : {
             Case{0, std::errc::bad_file_descriptor, true},
             Case{2, std::errc::bad_file_descriptor, true},
             Case{pipe_ends[0], std::errc::invalid_argument, true},
             Case{4096, std::errc::bad_file_descriptor, false},
             // The file's lock, but held through another open file: not ours.
             Case{other_open, std::errc::device_or_resource_busy, false},
         }) {
        const auto adopted = ProcessLock::adopt(fd);
        ASSERT_FALSE(adopted.has_value()) << fd;
        EXPECT_EQ(adopted.error(), error) << fd;
        EXPECT_EQ(::fcntl(static_cast<int>(fd), F_GETFD) >= 0, left_open) << fd;
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    // A lock file replaced by another at the same name is no longer its lock.
    testing::write_bytes(dir / "new", "");
    // The name now leads to a different file while `held` still has the old one open, so comparing
    // paths alone would give the wrong answer.
    std::filesystem::rename(dir / "new", path);
    EXPECT_FALSE((*held)->is_lock_of(path));
}

TEST(CarryAcrossExec, AdoptTakesOnlyAPseudoTerminalMasterAndAChildOfThisProcess) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Process 1 is no child of this process either, yet the error is about the descriptor: that is
    // checked first.
    const auto not_master = PseudoTerminal::adopt({pipe_ends[0], 1});
    ASSERT_FALSE(not_master.has_value());
    EXPECT_EQ(not_master.error(), std::errc::invalid_argument);
    EXPECT_GE(::fcntl(pipe_ends[0], F_GETFD), 0) << "a descriptor that is not a master is left";
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    // A master whose program is not this process's child: refused, closed.
    auto terminal = PseudoTerminal::start({"sleep", "30"}, {}, {});
    ASSERT_TRUE(terminal.has_value());
    // adopt closes the descriptor it is given here, so it gets a copy and `terminal` keeps its
    // own.
    const int copy = ::dup(static_cast<int>(terminal->output().native));
    ASSERT_GE(copy, 3);
    const auto stranger = PseudoTerminal::adopt({copy, 1});
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error(), std::errc::no_child_process);
    EXPECT_LT(::fcntl(copy, F_GETFD), 0);
    // Ends the sleep now, which would otherwise run on for its 30 seconds.
    terminal->kill();
    (void)terminal->wait_for(10s);
}

}  // namespace
}  // namespace vesk
#endif
