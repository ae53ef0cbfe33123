// End-to-end tests of `vesk wait`: the built executable, woken by a `vesk
// send` run as another process, in a throwaway home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "spool/wait.hpp"
#include "support/cli_runner.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Exit status of a wait that timed out.
constexpr int TIMED_OUT = 2;

using testing::CliRun;
using testing::exit_status;
using testing::quote_arg;

// Each test gets its own temporary directory, with RUQ_HOME pointing inside it; the vesk processes
// started below inherit that variable and so share one home. `home` must stay declared after
// `dir`, because its initializer reads `dir`.
class CliWait : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv home{"RUQ_HOME", (dir / "home").string()};

    // Runs vesk with `args`; `tag` names its output files so that runs may
    // overlap; `stdout_path` replaces the file standard output goes to.
    CliRun vesk(const std::vector<std::string>& args, const std::string& tag = "run",
                const std::string& stdout_path = "") {
        const auto out = dir / (tag + ".out");
        const auto err = dir / (tag + ".err");
        std::string command = quote_arg(testing::vesk_cli());
        for (const auto& arg : args) command += ' ' + quote_arg(arg);
        command += " >" + quote_arg(stdout_path.empty() ? out.string() : stdout_path) + " 2>" +
                   quote_arg(err.string());
        // On Windows std::system hands the line to cmd /c, which can strip the first and the last
        // quote of a line that starts with one. The extra outer pair is there to be stripped, so
        // that the quoted program path and redirections survive.
        if (platform::is_windows()) command = '"' + command + '"';
        CliRun run;
        run.status = exit_status(std::system(command.c_str()));
        // With a replaced standard output this run writes no .out file, so `out` stays empty
        // instead of picking up what an earlier run with the same tag left there.
        if (stdout_path.empty()) run.out = testing::read_bytes(out);
        run.err = testing::read_bytes(err);
        return run;
    }

    void ok(const std::vector<std::string>& args) {
        // The tag "ok" keeps these setup runs out of the output files of the runs under test. A
        // failure is reported but does not stop the test.
        const auto run = vesk(args, "ok");
        EXPECT_EQ(run.status, 0) << args.front() << ": " << run.err;
    }

    fs::path veskery() const { return dir / "home" / VESKERY_DIR_NAME; }
};

TEST_F(CliWait, ExitsAtOnceWhenAMessageIsPendingAndPrintsNothing) {
    ok({"send", "beta", "hello", "--from", "alpha"});
    const auto run = vesk({"wait", "beta", "--timeout", "0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // With no --timeout given, only the message already pending is there to end this run, and
    // std::system blocks until it does.
    const auto forever = vesk({"wait", "beta"});
    EXPECT_EQ(forever.status, 0) << forever.err;
}

TEST_F(CliWait, JsonPrintsBothCountsOnOneLine) {
    ok({"send", "beta", "one"});
    ok({"send", "beta", "two", "--deferred"});
    ok({"send", "beta", "three", "--deferred"});
    const auto run = vesk({"wait", "beta", "--json", "--timeout", "5"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Deferred messages count in the first number only: three sends, two of them deferred, give 3
    // and 1.
    EXPECT_EQ(run.out, "{\"perch\":\"beta\",\"pending\":3,\"pending_non_deferred\":1}\n");
}

TEST_F(CliWait, TimesOutWithStatusTwoAndCreatesNothing) {
    const auto run = vesk({"wait", "ghost", "--timeout", "0.3"});
    EXPECT_EQ(run.status, TIMED_OUT) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(veskery() / "ghost"));

    // The same deferred message must leave a --non-deferred wait to time out, yet satisfy the
    // plain wait that follows.
    ok({"send", "beta", "x", "--deferred"});
    const auto deferred_only = vesk({"wait", "beta", "--non-deferred", "--timeout", "0.3"});
    EXPECT_EQ(deferred_only.status, TIMED_OUT) << deferred_only.err;
    EXPECT_EQ(vesk({"wait", "beta", "--timeout", "0.3"}).status, 0);
}

TEST_F(CliWait, WakesOnASendFromAnotherProcess) {
    // "late" has no perch directory when the wait starts; "beta" has an
    // emptied spool.
    ok({"send", "beta", "old"});
    ok({"drain", "beta"});
    for (const std::string perch : {"late", "beta"}) {
        CliRun waited;
        // The wait runs in a thread because vesk() blocks until its process ends. `waited` is
        // written there and may be read only after join(). The 60 second limit makes a missed
        // wake-up end as a failure, not a hang.
        std::thread waiter([&] { waited = vesk({"wait", perch, "--timeout", "60"}, "waiter"); });
        // Gives the waiter time to start and go to sleep. A message sent earlier would be found
        // pending at the start, and the wake-up would go untested.
        std::this_thread::sleep_for(300ms);
        const auto sent = vesk({"send", perch, "hello"}, "sender");
        // Taken after the sender has exited, so the time measured leaves out the sender's own run.
        const auto sent_at = std::chrono::steady_clock::now();
        waiter.join();
        // Woken by the send's marker, not found by a re-check seconds later.
        EXPECT_LT(std::chrono::steady_clock::now() - sent_at, WAIT_RECHECK_INTERVAL / 2)
            << perch << ": found by a re-check, not woken by the marker";
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(waited.status, 0) << perch << ": " << waited.err;
        EXPECT_EQ(waited.out, "");
    }
}

TEST_F(CliWait, NonDeferredSleepsThroughADeferredSendAndWakesOnAnOrdinaryOne) {
    CliRun waited;
    std::thread waiter([&] {
        waited = vesk({"wait", "beta", "--non-deferred", "--json", "--timeout", "60"}, "waiter");
    });
    std::this_thread::sleep_for(300ms);
    const auto deferred = vesk({"send", "beta", "later", "--deferred"}, "sender");
    // Leaves time for a wrong wake-up on the deferred message to show. Without the pause both
    // messages could be in the spool before the waiter counts, and the output would be the same
    // whether or not it had slept through the first.
    std::this_thread::sleep_for(500ms);
    const auto ordinary = vesk({"send", "beta", "now"}, "sender");
    const auto sent_at = std::chrono::steady_clock::now();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, WAIT_RECHECK_INTERVAL / 2)
        << "found by a re-check, not woken by the marker";
    EXPECT_EQ(deferred.status, 0) << deferred.err;
    EXPECT_EQ(ordinary.status, 0) << ordinary.err;
    EXPECT_EQ(waited.status, 0) << waited.err;
    // Had the deferred message ended the wait, it would have counted no ordinary one.
    EXPECT_EQ(waited.out, "{\"perch\":\"beta\",\"pending\":2,\"pending_non_deferred\":1}\n");
}

TEST_F(CliWait, ConsumesNothing) {
    ok({"send", "beta", "one", "--from", "alpha"});
    ok({"send", "beta", "two", "--deferred"});
    const auto before = vesk({"peek", "beta", "--json"}, "peek");
    // One ordinary message is pending, so all three forms return without a timeout, the
    // --non-deferred one included.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"wait", "beta"}, {"wait", "beta", "--non-deferred"}, {"wait", "beta", "--json"}}) {
        EXPECT_EQ(vesk(args).status, 0) << args.back();
    }
    EXPECT_EQ(vesk({"peek", "beta", "--json"}, "peek").out, before.out);
    EXPECT_EQ(vesk({"count", "beta"}, "count").out, "2\n");
}

TEST_F(CliWait, TimeoutTakesNonNegativeDecimalSeconds) {
    ok({"send", "beta", "x"});
    // A message is pending, so each accepted value returns without being waited out, even
    // 1000000000 seconds.
    for (const std::string good : {"0", "0.25", ".5", "2.", "30", "1000000000"}) {
        const auto run = vesk({"wait", "beta", "--timeout", good});
        EXPECT_EQ(run.status, 0) << good << ": " << run.err;
    }
    // Here too the message is pending: a value wrongly accepted would exit with 0 and be caught by
    // the first check. 1000000001 is one above the largest value accepted above.
    for (const std::string bad : {"-1", "-0.5", "abc", "", "1e3", "inf", "nan", "+1", "1.2.3",
                                  "0x10", "1000000001", "5s"}) {
        const auto run = vesk({"wait", "beta", "--timeout", bad});
        EXPECT_NE(run.status, 0) << bad;
        EXPECT_NE(run.status, 1) << bad << ": usage errors keep CLI11's own status";
        EXPECT_NE(run.status, TIMED_OUT) << bad;
        EXPECT_NE(run.err.find("--timeout"), std::string::npos) << bad << ": " << run.err;
    }
}

TEST_F(CliWait, InvalidPerchIdIsOneErrorLineAndCreatesNothing) {
    for (const std::string id : {"../x", "a/b", "a b", ""}) {
        const auto run = vesk({"wait", id, "--timeout", "0"});
        EXPECT_EQ(run.status, 1) << id;
        EXPECT_EQ(run.out, "");
        // rfind from position 0 can match only at the very start, so this checks a prefix.
        EXPECT_EQ(run.err.rfind("vesk: invalid perch id \"", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(veskery() / "a"));
}

TEST_F(CliWait, FailedWriteOfTheCountsIsAnError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to make a write fail";
    ok({"send", "beta", "x"});
    // The pending message lets the wait itself succeed, which leaves the write to /dev/full as the
    // step that fails. Standard error still goes to its own file and can be checked.
    const auto run = vesk({"wait", "beta", "--json"}, "full", "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("vesk: ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace vesk
