// `vesk hook wake`, run as the host runs an asyncRewake Stop hook: in the
// background, its standard error kept, status 2 waking the agent with that
// text, SIGTERM at the session's end. POSIX only (the waiter is started with
// fork and exec and stopped with signals).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/idle_delivery.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "spool/frame.hpp"
#include "support/cli_runner.hpp"
#include "support/vesk_process.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::VeskProcess;

class HookWake : public testing::CliTest {
  protected:
    testing::ScopedEnv perch_{"VESK_PERCH", std::nullopt};
    int started_ = 0;

    void SetUp() override {
        if (platform::is_windows()) GTEST_SKIP() << "the waiter is run with fork and exec";
        ok({"register", "alpha", "--state", "live", "--session", "sess-1"});
    }

    std::string exe() const { return testing::vesk_cli(); }

    fs::path errors_of(int n) const { return dir / ("wake-" + std::to_string(n) + ".err"); }

    // Starts a waiter as the host starts a Stop hook: the input on standard
    // input, standard error to `errors` (a new file unless given).
    std::unique_ptr<VeskProcess> start(const std::string& host_timeout = "600",
                                       std::optional<fs::path> errors = std::nullopt) {
        const auto input = dir / "hook-input.json";
        testing::write_bytes(input, R"({"session_id":"sess-1","hook_event_name":"Stop"})");
        const auto err = errors.value_or(errors_of(++started_));
        return std::make_unique<VeskProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", R"(exec "$0" hook wake --host-timeout "$1" <"$2")",
                                     exe(), host_timeout, input.string()},
            std::vector<std::pair<std::string, std::string>>{}, err);
    }

    void send(const std::string& from, const std::string& body, bool deferred = false) {
        std::vector<std::string> args{"send", "alpha", "--from", from};
        if (deferred) args.push_back("--deferred");
        const auto run = vesk(args, body);
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // Until the waiter serves the perch (holds its lock), as `vesk list` says.
    void until_serving(const VeskProcess& waiter) {
        const std::string shown = "wake hook " + std::to_string(waiter.pid());
        for (int i = 0; i < 250; ++i) {
            if (vesk({"list"}).out.find(shown) != std::string::npos) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the waiter never served: " << vesk({"list"}).out;
    }
};

TEST_F(HookWake, PendingMailIsWrittenWholeInOrderAndMarkedDelivered) {
    send("bob", "first\nwith a second line");
    send("carol", "second");
    auto waiter = start();
    EXPECT_EQ(waiter->wait(10s), 2);
    EXPECT_EQ(testing::read_bytes(errors_of(1)), frame_message("bob", "first\nwith a second line") +
                                                     "\n" + frame_message("carol", "second") +
                                                     "\n");
    EXPECT_EQ(ok({"count", "alpha"}), "0\n");
}

TEST_F(HookWake, AnIdleWaiterWakesForMailThatArrivesLater) {
    auto waiter = start();
    until_serving(*waiter);
    EXPECT_TRUE(waiter->running());
    send("bob", "later");
    EXPECT_EQ(waiter->wait(10s), 2);
    EXPECT_EQ(testing::read_bytes(errors_of(1)), frame_message("bob", "later") + "\n");
    EXPECT_EQ(ok({"count", "alpha"}), "0\n");
}

TEST_F(HookWake, DeferredMailStaysAndDoesNotWake) {
    send("bob", "for later", /*deferred=*/true);
    auto waiter = start();
    until_serving(*waiter);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(waiter->running());
    ASSERT_TRUE(waiter->signal(SIGTERM));
    EXPECT_EQ(waiter->wait(10s), 0);
    EXPECT_EQ(testing::read_bytes(errors_of(1)), "");
    EXPECT_EQ(ok({"count", "alpha"}), "1\n");
}

// Each way a waiter ends with nothing taken, which must be status 0, quick,
// and leave the mail sent afterwards pending.
TEST_F(HookWake, EndsWithNothingTaken) {
    struct Case {
        const char* name;
        std::string host_timeout;
        std::function<void(VeskProcess&)> act;
    };
    const std::vector<Case> cases = {
        {"SIGTERM", "600", [](VeskProcess& w) { ASSERT_TRUE(w.signal(SIGTERM)); }},
        {"SIGINT", "600", [](VeskProcess& w) { ASSERT_TRUE(w.signal(SIGINT)); }},
        {"SIGHUP", "600", [](VeskProcess& w) { ASSERT_TRUE(w.signal(SIGHUP)); }},
        // A host limit of 10 s leaves the waiter 5 s before its margin.
        {"its run time", "10", [](VeskProcess&) {}},
        {"the perch forgotten", "600",
         [this](VeskProcess&) {
             EXPECT_EQ(vesk({"forget", "alpha"}).status, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(veskery() / "alpha")) {
            ok({"register", "alpha", "--state", "live", "--session", "sess-1"});
        }
        auto waiter = start(c.host_timeout);
        until_serving(*waiter);
        c.act(*waiter);
        EXPECT_EQ(waiter->wait(15s), 0);
        EXPECT_EQ(testing::read_bytes(errors_of(started_)), "");
    }
}

TEST_F(HookWake, ANewerWaiterSupersedesTheOlderWhichTakesNothing) {
    auto older = start();
    until_serving(*older);
    auto newer = start();
    EXPECT_EQ(older->wait(5s), 0);
    until_serving(*newer);
    send("bob", "for the newer");
    EXPECT_EQ(newer->wait(10s), 2);
    EXPECT_EQ(testing::read_bytes(errors_of(1)), "");
    EXPECT_EQ(testing::read_bytes(errors_of(2)), frame_message("bob", "for the newer") + "\n");
}

TEST_F(HookWake, EndsWhenTheHostThatStartedItIsGone) {
    // A host that starts the waiter and ends (as a session that ends without
    // a word to its hooks): the waiter is left to another parent.
    const auto input = dir / "hook-input.json";
    testing::write_bytes(input, R"({"session_id":"sess-1"})");
    const auto pid_file = dir / "waiter.pid";
    VeskProcess host("/bin/sh",
                     {"-c", R"("$0" hook wake <"$1" 2>/dev/null & echo $! >"$2"; sleep 1)", exe(),
                      input.string(), pid_file.string()},
                     {}, dir / "host.err");
    EXPECT_EQ(host.wait(10s), 0);
    const auto pid = static_cast<std::uint32_t>(std::stoul(testing::read_bytes(pid_file)));
    bool running = true;
    for (int i = 0; i < 300 && running; ++i) {
        running = platform::process_status(pid).running;
        if (running) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(running) << "the waiter outlived its host";
    send("bob", "stays");
    EXPECT_EQ(ok({"count", "alpha"}), "1\n");
}

TEST_F(HookWake, AFailedWriteEndsWithOneAndPutsTheMailBack) {
    send("bob", "kept");
    auto waiter = start("600", fs::path("/dev/full"));
    EXPECT_EQ(waiter->wait(10s), 1);
    EXPECT_EQ(ok({"count", "alpha"}), "1\n");
}

TEST_F(HookWake, OnlyWhatFitsGoesAndALongMessageGoesThroughItsFile) {
    // Three of 4,000 bytes: two fit under the cap, the third waits.
    for (int k = 0; k < 3; ++k) send("bob", std::string(4000, static_cast<char>('a' + k)));
    auto first = start();
    EXPECT_EQ(first->wait(10s), 2);
    const auto text = testing::read_bytes(errors_of(1));
    EXPECT_LT(text.size(), HOST_OUTPUT_CAP);
    EXPECT_EQ(text, frame_message("bob", std::string(4000, 'a')) + "\n" +
                        frame_message("bob", std::string(4000, 'b')) + "\n");
    EXPECT_EQ(ok({"count", "alpha"}), "1\n");
    EXPECT_EQ(start()->wait(10s), 2);
    // One longer than any output: its start, and the file that holds it whole.
    const std::string body = "[[long]] " + std::string(30000, 'x');
    send("bob", body);
    EXPECT_EQ(start()->wait(10s), 2);
    const auto shown = testing::read_bytes(errors_of(3));
    EXPECT_LT(shown.size(), HOST_OUTPUT_CAP);
    std::smatch match;
    static const std::regex held(R"(bytes of it are in ([^\]]+)\])");
    ASSERT_TRUE(std::regex_search(shown, match, held)) << shown.substr(0, 200);
    EXPECT_EQ(testing::read_bytes(match[1].str()), frame_message("bob", body));
}

TEST_F(HookWake, InstallAddsNothingWhereTheHostsPluginProvidesTheHooks) {
    testing::ScopedEnv home{"HOME", dir.path().string()};
    testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", (dir / "config").string()};
    fs::create_directories(dir / ".claude" / "plugins");
    testing::write_bytes(dir / ".claude" / "plugins" / "installed_plugins.json",
                         R"({"version":2,"plugins":{"ruq@kelbra":[{"installPath":"/p/ruq"}]}})");
    const auto refused = vesk({"hook", "install"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out.rfind("unchanged: the host's plugin ruq@kelbra", 0), 0u) << refused.out;
    EXPECT_FALSE(fs::exists(dir / "config" / "settings.json"));
    const auto forced = vesk({"hook", "install", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.out.find("hook wake --host-timeout 86400"), std::string::npos) << forced.out;
    // Removal is never held back.
    EXPECT_NE(vesk({"hook", "install", "--remove"}).out.find("removed Stop"), std::string::npos);
}

}  // namespace
}  // namespace vesk
