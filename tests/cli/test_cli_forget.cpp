// `vesk forget`: a perch directory goes only when nothing is pending and
// nothing serves it, and removing it never reaches outside the home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "spool/lease.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Cli = testing::CliTest;

// Every path under `root` with its file content ("" for a directory), for
// checking that a refused forget changed nothing.
std::vector<std::string> snapshot(const fs::path& root) {
    std::vector<std::string> entries;
    // The iterator does not descend into directory links by default, so a link shows up as one
    // entry and a link loop cannot keep the walk going.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto name = entry.path().filename().string();
        // A look at a spool in write-ahead-log mode may leave SQLite's files.
        if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
        // A file `tree/precious` holding `keep` becomes `tree/precious=keep`, while a directory
        // gives its path alone. A lost entry, a new one and a changed byte therefore all make two
        // snapshots differ.
        std::string line = fs::relative(entry.path(), root).string();
        if (entry.is_regular_file()) line += "=" + testing::read_bytes(entry.path());
        entries.push_back(line);
    }
    // Directory iteration has no fixed order, so two looks at the same tree compare equal only
    // once sorted.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Gives alpha a used spool, nested files and a stale lock, then forgets it without --force and
// checks that its neighbours are as they were.
TEST_F(Cli, ForgetRemovesAnIdlePerchAndNothingElse) {
    ok({"register", "alpha", "--state", "listener"});
    ok({"send", "alpha", "--from", "beta", "--", "read already"});
    // Draining leaves nothing pending; without it the plain forget below would be refused, as the
    // next test shows.
    ok({"drain", "alpha"});
    fs::create_directories(veskery() / "alpha" / "scratch" / "deeper");
    testing::write_bytes(veskery() / "alpha" / "scratch" / "deeper" / "note", "x");
    // A lock left by a listener that has ended serves nobody.
    testing::write_bytes(veskery() / "alpha" / LISTENER_LOCK_FILE, "999999");
    ok({"register", "beta", "--state", "listener"});
    ok({"send", "beta", "--from", "alpha", "--", "stays"});
    // This id begins with "alpha", so a removal that matched names by prefix would take it too and
    // fail the listing below.
    ok({"register", "alpha-psyche", "--state", "psyche"});

    const auto run = vesk({"forget", "alpha"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "forgot alpha\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(veskery() / "alpha"));
    // Nothing left aside, the neighbours untouched.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(veskery())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"alpha-psyche", "beta"}));
    // The message to beta names alpha as its sender and is still counted after alpha has gone.
    EXPECT_EQ(ok({"count", "beta"}), "1\n");

    // Gone for good: forgetting it again names it as missing.
    const auto again = vesk({"forget", "alpha"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no perch alpha"), std::string::npos) << again.err;
}

// Runs the plain forget first, which must leave the home as it was, and then the forced one on the
// same perch, which must report the number of messages it drops.
TEST_F(Cli, ForgetRefusesPendingMessagesUnlessForced) {
    ok({"register", "one", "--state", "listener"});
    ok({"send", "one", "--from", "beta", "--", "only"});
    ok({"register", "two", "--state", "listener"});
    ok({"send", "two", "--from", "beta", "--", "one"});
    ok({"send", "two", "--from", "beta", "--deferred", "--", "two"});
    ok({"send", "two", "--from", "beta", "--", "three"});
    // Three messages were sent to two and one is taken here, which leaves 3 - 1 = 2. One of the
    // three was deferred, so the count holds whether or not the deferred one is still there.
    ok({"drain", "two", "--one"});
    const struct {
        const char* perch;
        const char* pending;
    } cases[] = {{"one", "1 pending message"}, {"two", "2 pending messages"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perch);
        // Takes in the whole home and not just the perch, so that a refusal which left a trace
        // elsewhere would show up as well.
        const auto before = snapshot(dir / "home");
        const auto refused = vesk({"forget", c.perch});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        // Compares the full line, so the singular of "1 pending message" and the plural of "2
        // pending messages" are both pinned down.
        EXPECT_EQ(refused.err, std::string("vesk: cannot forget ") + c.perch + ": " + c.pending +
                                   " (vesk drain takes them; --force drops them)\n");
        EXPECT_EQ(snapshot(dir / "home"), before);

        const auto forced = vesk({"forget", c.perch, "--force"});
        ASSERT_EQ(forced.status, 0) << forced.err;
        EXPECT_EQ(forced.out, std::string("forgot ") + c.perch + ", dropping " + c.pending + "\n");
        EXPECT_FALSE(fs::exists(veskery() / c.perch));
    }
}

// A message handed out and never confirmed (its holder killed before it could
// settle) is still to come: it counts as pending.
TEST_F(Cli, ForgetCountsAHandedOutUnconfirmedMessageAsPending) {
    ok({"register", "alpha", "--state", "live"});
    ok({"send", "alpha", "--from", "beta", "--", "in the pane, never submitted"});
    ok({"send", "alpha", "--from", "beta", "--", "still waiting"});
    // This test's process stands in for the killed holder: it takes the
    // oldest and settles nothing while the tool looks.
    auto lease = hand_out("alpha", HandOutOptions{DrainScope::One}, veskery());
    ASSERT_TRUE(lease.has_value());
    ASSERT_EQ(lease->messages().size(), 1u);
    ASSERT_EQ(ok({"count", "alpha"}), "1\n");
    const auto before = snapshot(dir / "home");

    const auto refused = vesk({"forget", "alpha"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "vesk: cannot forget alpha: 2 pending messages, 1 of them handed out and not yet "
              "confirmed (vesk drain takes them; --force drops them)\n");
    EXPECT_EQ(snapshot(dir / "home"), before);

    // With the other one drained, the handed-out one alone still stops it.
    ok({"drain", "alpha"});
    const auto still = vesk({"forget", "alpha"});
    EXPECT_EQ(still.status, 1);
    EXPECT_NE(still.err.find(": 1 pending message, 1 of them handed out"), std::string::npos)
        << still.err;

    const auto forced = vesk({"forget", "alpha", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "forgot alpha, dropping 1 pending message\n");
    EXPECT_FALSE(fs::exists(veskery() / "alpha"));
}

// A listener or the live wrapper holds its lock in the perch directory while
// it serves the perch; here this test's process holds it in the server's place.
TEST_F(Cli, ForgetRefusesAServedPerchEvenWhenForced) {
    struct Case {
        std::string_view lock;
        std::string server;
    };
    const std::vector<Case> cases = {{LISTENER_LOCK_FILE, "listener"},
                                     {LIVE_LOCK_FILE, "live wrapper"}};
    // The refusal quotes the process id written in the lock, so the test must know its own to
    // build the expected text.
    const auto pid = std::to_string(platform::current_process_id());
    for (const auto& c : cases) {
        // The forced forget at the end of a pass removes alpha, so each pass registers it and
        // sends its message anew.
        ok({"register", "alpha", "--state", "live"});
        ok({"send", "alpha", "--from", "beta", "--", "waiting"});
        auto lock = platform::ProcessLock::try_acquire(veskery() / "alpha" / c.lock);
        // Two things are checked: that the attempt gave no error, and that it yielded a lock. Both
        // must hold before `(*lock)->write` below may be used.
        ASSERT_TRUE(lock && lock->has_value()) << c.server;
        ASSERT_TRUE((*lock)->write(pid));
        // Taken after the lock has been written, since the lock file with its process id is part
        // of the state a refusal must preserve.
        const auto before = snapshot(dir / "home");

        for (const auto& args : {std::vector<std::string>{"forget", "alpha"},
                                 std::vector<std::string>{"forget", "alpha", "--force"}}) {
            const auto refused = vesk(args);
            EXPECT_EQ(refused.status, 1) << c.server;
            EXPECT_NE(refused.err.find("cannot forget alpha: it is served by the " + c.server +
                                       " (process " + pid + "), which must stop first"),
                      std::string::npos)
                << refused.err;
            EXPECT_EQ(snapshot(dir / "home"), before) << c.server;
        }
        // Both obstacles are named in the one line.
        EXPECT_NE(vesk({"forget", "alpha"}).err.find("; 1 pending message ("), std::string::npos);

        // Empties the inner optional and so destroys the lock object. Nothing here deletes the
        // lock file, so the forget that follows may meet it in the directory.
        lock->reset();  // the server has stopped
        // The message sent above is still pending, so --force is needed even now that nobody
        // serves the perch.
        const auto forced = vesk({"forget", "alpha", "--force"});
        EXPECT_EQ(forced.status, 0) << c.server << ": " << forced.err;
        EXPECT_FALSE(fs::exists(veskery() / "alpha")) << c.server;
    }
}

TEST_F(Cli, ForgetNeverFollowsALinkOutOfTheHome) {
    if (platform::is_windows()) GTEST_SKIP() << "symbolic links need privileges on Windows";
    const auto outside = dir / "outside";
    fs::create_directories(outside / "tree");
    testing::write_bytes(outside / "tree" / "precious", "keep");
    testing::write_bytes(outside / "file", "keep too");
    const auto outside_before = snapshot(outside);

    // Links inside the perch directory go; what they point at stays.
    ok({"register", "alpha", "--state", "listener"});
    fs::create_directories(veskery() / "alpha" / "sub");
    fs::create_directory_symlink(outside / "tree", veskery() / "alpha" / "tree-link");
    fs::create_directory_symlink(outside / "tree", veskery() / "alpha" / "sub" / "deep-link");
    fs::create_symlink(outside / "file", veskery() / "alpha" / "file-link");
    // A link to itself cannot be resolved, so a removal that looked at the target instead of the
    // link would get an error here.
    fs::create_symlink(veskery() / "alpha" / "loop", veskery() / "alpha" / "loop");
    const auto run = vesk({"forget", "alpha"});
    ASSERT_EQ(run.status, 0) << run.err;
    // symlink_status looks at the path itself. A plain exists would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(veskery() / "alpha")));
    EXPECT_EQ(snapshot(outside), outside_before);

    // A perch directory that is itself a link is refused, link and target kept.
    ok({"register", "beta", "--state", "listener"});
    // Moves the real perch directory out of the home and puts a link in its place, so following
    // the link would delete files outside.
    fs::rename(veskery() / "beta", outside / "beta");
    fs::create_directory_symlink(outside / "beta", veskery() / "beta");
    // The outside tree now holds beta too, so the earlier snapshot no longer fits and a new one is
    // needed.
    const auto beta_before = snapshot(outside);
    const auto refused = vesk({"forget", "beta", "--force"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is a symbolic link"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_symlink(veskery() / "beta"));
    EXPECT_EQ(snapshot(outside), beta_before);
}

TEST_F(Cli, ForgetNamesWhatIsNotAPerch) {
    struct Case {
        std::string name;
        std::string perch;
        std::string error;
    };
    // No command has run yet to create this directory, and the plain file below needs it.
    fs::create_directories(veskery());
    testing::write_bytes(veskery() / "plain-file", "");
    const std::vector<Case> cases = {
        {"missing", "nobody", "vesk: no perch nobody: "},
        {"a file", "plain-file", " is not a directory"},
        {"an invalid id", "../home", "vesk: invalid perch id"},
    };
    for (const auto& c : cases) {
        const auto run = vesk({"forget", c.perch});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
    }
    EXPECT_TRUE(fs::exists(veskery() / "plain-file"));
}

// No perch is registered first, so the home does not exist; a failing forget must not create it as
// a side effect.
TEST_F(Cli, ForgetOnAFreshMachineCreatesNoHome) {
    const auto run = vesk({"forget", "alpha"});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(dir / "home"));
}

}  // namespace
}  // namespace vesk
