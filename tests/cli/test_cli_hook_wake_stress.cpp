// A stand-in for the agent host's background Stop hook with asyncRewake, run
// against `vesk hook wake`: at each turn's end the host starts the hook in
// the background; when it ends with 2, its standard error is the idle
// agent's next input, which starts a turn of random length, at whose end the
// hook is started again; a hook that ends otherwise wakes nothing; at the
// session's end the host sends SIGTERM to the hook. Meanwhile three senders
// send 100 messages each, and the hook is killed with SIGKILL at random
// moments; a killed hook wakes nothing, so the host starts the next one only
// after the person's next prompt, some idle time later, has run a turn.
// POSIX only (fork, exec and signals).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/cli_runner.hpp"
#include "support/vesk_process.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::VeskProcess;

constexpr int SENDERS = 3;
constexpr int PER_SENDER = 100;

class HookWakeHost : public testing::CliTest {
  protected:
    testing::ScopedEnv perch_{"VESK_PERCH", std::nullopt};
    int started_ = 0;

    void SetUp() override {
        if (platform::is_windows()) GTEST_SKIP() << "the hook is run with fork and exec";
        ok({"register", "alpha", "--state", "live", "--session", "sess-1"});
        testing::write_bytes(dir / "hook-input.json",
                             R"({"session_id":"sess-1","hook_event_name":"Stop"})");
    }

    std::string exe() const { return testing::vesk_cli(); }

    fs::path errors_of(int n) const { return dir / ("hook-" + std::to_string(n) + ".err"); }

    void run_session(int kill_count);

    // The host starts the Stop hook in the background.
    std::unique_ptr<VeskProcess> start_hook() {
        ++started_;
        return std::make_unique<VeskProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", R"(exec "$0" hook wake --host-timeout 600 <"$1")", exe(),
                                     (dir / "hook-input.json").string()},
            std::vector<std::pair<std::string, std::string>>{}, errors_of(started_));
    }
};

// Every message "[[s<sender>-<n>]]" seen by the agent.
std::vector<std::pair<int, int>> markers(const std::string& text) {
    static const std::regex marker(R"(\[\[s(\d+)-(\d+)\]\])");
    std::vector<std::pair<int, int>> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), marker);
         it != std::sregex_iterator(); ++it) {
        found.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    }
    return found;
}

// The host's session with `kill_count` kills of the hook at random moments.
void HookWakeHost::run_session(int kill_count) {
    std::atomic<int> sending = SENDERS;
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&, s] {
            std::mt19937 random(static_cast<unsigned>(s + 1));
            for (int n = 0; n < PER_SENDER; ++n) {
                const std::string body = "[[s" + std::to_string(s) + "-" + std::to_string(n) +
                                         "]] " +
                                         std::string(random() % 300, static_cast<char>('a' + s));
                const auto run = platform::run_program(
                    {exe(), "send", "alpha", "--from", "sender" + std::to_string(s)}, body, 30s);
                EXPECT_TRUE(run && run->exit_status == 0);
                // With kills, slower, so that the kills and the idle times after
                // them fall while mail comes.
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(random() % 40 + (kill_count > 0 ? 60 : 0)));
            }
            --sending;
        });
    }

    std::mt19937 random(7);
    std::map<std::pair<int, int>, int> seen;  // message -> times the agent saw it
    std::set<std::pair<int, int>> held_by_killed;
    std::map<int, int> last_seen;  // sender -> last number seen first time
    bool in_order = true;
    int kills = 0;
    int wakes = 0;
    // The idle agent is woken with the hook's standard error.
    const auto wake = [&](int number) {
        ++wakes;
        for (const auto& m : markers(testing::read_bytes(errors_of(number)))) {
            if (seen[m]++ == 0) {
                const auto last = last_seen.find(m.first);
                if (last != last_seen.end() && last->second >= m.second) in_order = false;
                last_seen[m.first] = m.second;
            }
        }
    };
    const auto all_seen = [&] {
        for (int s = 0; s < SENDERS; ++s) {
            for (int n = 0; n < PER_SENDER; ++n) {
                if (!seen.contains({s, n})) return false;
            }
        }
        return true;
    };
    auto hook = start_hook();
    int hook_number = started_;
    // While no hook runs (one was killed), when the person types next.
    std::optional<std::chrono::steady_clock::time_point> next_prompt;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (sending == 0 && kills == kill_count && ok({"count", "alpha"}) == "0\n" && all_seen()) {
            break;
        }
        if (next_prompt) {
            // A killed hook wakes nothing and the agent stays idle: the host
            // starts no hook until the person's next prompt has run a turn.
            if (std::chrono::steady_clock::now() < *next_prompt) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            next_prompt.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
            hook = start_hook();
            hook_number = started_;
            continue;
        }
        // A kill at a random moment, mostly while mail is coming.
        if (kills < kill_count && random() % 10 == 0) {
            ASSERT_TRUE(hook->signal(SIGKILL));
            const auto status = hook->wait(5s);
            ASSERT_TRUE(status.has_value());
            if (*status == 2) {
                // It had ended by itself before the signal came: a wake.
                wake(hook_number);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
                hook = start_hook();
                hook_number = started_;
                continue;
            }
            // Killed before it opened its standard error, it held nothing.
            if (fs::exists(errors_of(hook_number))) {
                for (const auto& m : markers(testing::read_bytes(errors_of(hook_number)))) {
                    held_by_killed.insert(m);
                }
            }
            ++kills;
            next_prompt =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + random() % 300);
            continue;
        }
        const auto status = hook->wait(10ms);
        if (!status) continue;
        ASSERT_EQ(*status, 2) << testing::read_bytes(errors_of(hook_number));
        wake(hook_number);
        // A turn of random length, then the hook again at its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        hook = start_hook();
        hook_number = started_;
    }
    if (next_prompt) {
        hook = start_hook();  // the person's next prompt, and its turn's end
        hook_number = started_;
    }
    for (auto& sender : senders) sender.join();
    // The session ends: the host stops the waiting hook, which ends with 0.
    const std::string serving = "wake hook " + std::to_string(hook->pid());
    for (int i = 0; i < 250 && vesk({"list"}).out.find(serving) == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(hook->signal(SIGTERM));
    EXPECT_EQ(hook->wait(10s), 0);
    EXPECT_EQ(vesk({"list"}).out.find("wake hook"), std::string::npos) << vesk({"list"}).out;

    EXPECT_TRUE(in_order);
    EXPECT_GT(wakes, 1);
    int doubled = 0;
    for (int s = 0; s < SENDERS; ++s) {
        for (int n = 0; n < PER_SENDER; ++n) {
            const auto times = seen[{s, n}];
            EXPECT_NE(times, 0) << "lost: s" << s << "-" << n;
            // A double only for what a killed waiter had written when it died.
            if (times > 1) {
                ++doubled;
                EXPECT_EQ(times, 2) << "s" << s << "-" << n;
                EXPECT_TRUE(held_by_killed.contains({s, n})) << "doubled: s" << s << "-" << n;
            }
        }
    }
    EXPECT_EQ(kills, kill_count);
    std::cout << "wakes " << wakes << ", kills " << kills << ", killed holding "
              << held_by_killed.size() << ", doubled " << doubled << "\n";
}

TEST_F(HookWakeHost, MailWakesTheIdleAgentEachMessageOnceInOrder) {
    run_session(0);
}

// A killed hook loses nothing: its watcher puts back what it had handed out,
// and what it had written comes again (a double, only of what it held).
TEST_F(HookWakeHost, MailWakesTheIdleAgentEachMessageOnceInOrderThroughKills) {
    run_session(15);
}

}  // namespace
}  // namespace vesk
