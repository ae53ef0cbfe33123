// The detached child that the wake hook starts as its watcher: it must hold
// nothing of the starter's (a stream the host waits to see closed above all),
// live apart from its session and group, and hear it through the one pipe.
// POSIX only: it looks into /proc.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/detached_child.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_host.hpp"
#include "support/vesk_process.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Descriptor -> what it points at, for process `pid`.
std::map<int, std::string> open_descriptors(std::uint32_t pid) {
    std::map<int, std::string> found;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        found[std::stoi(fd.path().filename().string())] =
            fs::read_symlink(fd.path(), unreadable).string();
    }
    return found;
}

// Field `n` (from 1) of /proc/<pid>/stat, after the command's parentheses.
long stat_field(std::uint32_t pid, int n) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= n; ++i) rest >> field;
    return std::stol(field);
}

TEST(DetachedChild, HoldsOnlyItsPipeAndTheNullDeviceApartFromTheStarter) {
    testing::TempDir dir;
    // A descriptor a plain child would inherit, as the hook's standard error is.
    const auto held = dir / "held.err";
    const int inheritable = ::open(held.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inheritable, 0);
    const auto received = dir / "received";
    auto child =
        platform::DetachedChild::start({"/bin/sh", "-c", "exec cat >\"$0\"", received.string()});
    ASSERT_TRUE(child) << child.error().message();
    const auto pid = child->pid();
    std::map<int, std::string> fds;
    for (int i = 0; i < 200; ++i) {
        fds = open_descriptors(pid);
        if (fds.size() == 3 && fds[1] != "/dev/null") break;  // cat has opened its file
        std::this_thread::sleep_for(5ms);
    }
    ::close(inheritable);
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0].rfind("pipe:", 0), 0u) << fds[0];
    EXPECT_EQ(fds[1], received.string());
    EXPECT_EQ(fds[2], "/dev/null");
    EXPECT_TRUE(testing::holders_of(held).empty());
    {
        // The look finds a process that does hold it.
        testing::VeskProcess plain("/bin/sleep", {"5"}, {}, held);
        bool found = false;
        for (int i = 0; i < 200 && !found; ++i) {
            const auto holders = testing::holders_of(held);
            found = std::find(holders.begin(), holders.end(), plain.pid()) != holders.end();
            if (!found) std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(found);
    }
    // Not this process's child, in another process group and session.
    EXPECT_NE(stat_field(pid, 4), static_cast<long>(::getpid()));
    EXPECT_NE(stat_field(pid, 5), static_cast<long>(::getpgrp()));
    EXPECT_NE(stat_field(pid, 6), static_cast<long>(::getsid(0)));

    ASSERT_TRUE(child->send("token\n!"));
    { const auto closing = std::move(*child); }  // the pipe closes: the child reads its end
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        ended = !platform::process_status(pid).running;
        if (!ended) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(testing::read_bytes(received), "token\n!");
}

TEST(DetachedChild, TellingAChildThatEndedFailsAndAMissingProgramDoesNotStart) {
    platform::ignore_write_signals();
    auto child = platform::DetachedChild::start({"/bin/true"});
    ASSERT_TRUE(child) << child.error().message();
    for (int i = 0; i < 400 && platform::process_status(child->pid()).running; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    const auto sent = child->send("x");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error() == std::errc::broken_pipe) << sent.error().message();

    const auto missing = platform::DetachedChild::start({"/nonexistent/vesk"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory)
        << missing.error().message();
}

}  // namespace
}  // namespace vesk
