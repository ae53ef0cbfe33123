// The wake hook under the stand-in host (tests/support/stand_in_host.hpp),
// installed as the host installs our plugin: the marketplace folder that
// scripts/package-plugin builds, copied into a throwaway host home whose
// installed_plugins.json records ruq@kelbra, beside a Stop hook of the
// user's own settings. At each turn's end the host runs the Stop hooks, the
// wake hook in the background; when it ends with 2 its standard error is the
// idle agent's next prompt, which starts a turn of random length. Meanwhile
// three senders send 100 messages each, and the hook is killed with SIGKILL
// at random moments; a killed hook wakes nothing, so the host starts the next
// one only after the person's next prompt, some idle time later, has run a
// turn. POSIX only (the stand-in host forks and signals).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/cli_runner.hpp"
#include "support/stand_in_host.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandInHost;

constexpr int SENDERS = 3;
constexpr int PER_SENDER = 100;
constexpr std::string_view HOOK_INPUT = R"({"session_id":"sess-1","hook_event_name":"Stop"})";

class HookWakeHost : public testing::CliTest {
  protected:
    testing::ScopedEnv perch_{"VESK_PERCH", std::nullopt};
    std::optional<testing::PluginHome> plugin_;
    std::unique_ptr<StandInHost> host_;

    void SetUp() override {
        if (platform::is_windows()) GTEST_SKIP() << "the stand-in host forks and signals";
        ok({"register", "alpha", "--state", "live", "--session", "sess-1"});
        auto installed = testing::install_plugin(PACKAGE_PLUGIN_SCRIPT, exe(), dir / "host");
        ASSERT_TRUE(installed) << installed.error();
        plugin_ = *installed;
        // The user's own Stop hook, which the host runs beside the plugin's.
        const auto settings = plugin_->home / ".claude" / "settings.json";
        testing::write_bytes(
            settings,
            R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "echo x >>)" +
                (dir / "own-stop.log").string() + R"("}]}]}})");
        auto hooks = testing::load_host_hooks(plugin_->home, settings);
        ASSERT_TRUE(hooks) << hooks.error();
        host_ = std::make_unique<StandInHost>(
            *hooks, std::string(HOOK_INPUT), dir / "host-logs",
            std::vector<std::pair<std::string, std::string>>{{"VESK_PERCH", "alpha"},
                                                             {"HOME", plugin_->home.string()}});
    }

    std::string exe() const { return testing::vesk_cli(); }

    // The one background hook running: the waiter.
    long waiter() const {
        const auto running = host_->running();
        return running.size() == 1 ? running.front() : 0;
    }

    void run_session(int kill_count);
};

// Every message "[[s<sender>-<n>]]" in `text`.
std::vector<std::pair<int, int>> markers(const std::string& text) {
    static const std::regex marker(R"(\[\[s(\d+)-(\d+)\]\])");
    std::vector<std::pair<int, int>> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), marker);
         it != std::sregex_iterator(); ++it) {
        found.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    }
    return found;
}

TEST_F(HookWakeHost, ThePluginsHooksAreLoadedWithTheirRootExpanded) {
    const auto hooks = testing::load_host_hooks(plugin_->home, dir / "none.json");
    ASSERT_TRUE(hooks) << hooks.error();
    ASSERT_EQ(hooks->size(), 2u);
    const auto& stop = hooks->at(0).event == "Stop" ? hooks->at(0) : hooks->at(1);
    EXPECT_TRUE(stop.async_rewake && stop.async);
    EXPECT_EQ(stop.timeout, 86400s);
    EXPECT_EQ(stop.command, "exec \"" + (plugin_->install_path / "bin" / "vesk").string() +
                                "\" hook wake --host-timeout 86400");
    // The session start runs the plugin's vesk, which names the route.
    const auto context = host_->run_event("SessionStart");
    EXPECT_NE(context.find("You are the agent at vesk perch alpha"), std::string::npos) << context;
    EXPECT_NE(context.find("the wake hook starts your next turn"), std::string::npos) << context;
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
    int turns = 0;
    const auto end_turn = [&] {
        ++turns;
        (void)host_->run_event("Stop");
    };
    // The idle agent is woken with the hook's standard error.
    const auto wake = [&](const std::string& prompt) {
        ++wakes;
        for (const auto& m : markers(prompt)) {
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
    (void)host_->run_event("SessionStart");
    end_turn();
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
            end_turn();
            continue;
        }
        // A kill at a random moment, mostly while mail is coming.
        if (kills < kill_count && random() % 10 == 0 && waiter() != 0) {
            const long pid = waiter();
            ASSERT_TRUE(host_->signal(pid, SIGKILL));
            while (!host_->running().empty()) {
                std::this_thread::sleep_for(1ms);
                host_->poll();
            }
            const auto& end = host_->ended().back();
            ASSERT_EQ(end.pid, pid);
            // Ended by itself before the signal came: a wake, taken below.
            if (end.exit_status != 2) {
                for (const auto& m : markers(end.errors)) held_by_killed.insert(m);
                ++kills;
                next_prompt = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(100 + random() % 300);
                continue;
            }
        }
        if (const auto prompt = host_->next_prompt()) {
            wake(*prompt);
            // A turn of random length, then the Stop hooks at its end.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
            end_turn();
            continue;
        }
        if (host_->running().empty()) {
            const auto& end = host_->ended().back();
            FAIL() << "the waiter ended with " << end.exit_status << ": " << end.errors;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (next_prompt) end_turn();  // the person's next prompt, and its turn's end
    for (auto& sender : senders) sender.join();
    // The session ends: the host stops the waiting hook, which ends with 0.
    const std::string serving = "wake hook " + std::to_string(waiter());
    for (int i = 0; i < 250 && vesk({"list"}).out.find(serving) == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(host_->end_session(), 0) << "a hook outlived SIGTERM";
    EXPECT_EQ(host_->ended().back().exit_status, 0) << host_->ended().back().errors;
    EXPECT_EQ(vesk({"list"}).out.find("wake hook"), std::string::npos) << vesk({"list"}).out;
    // No hook left its standard error open in another process (its watcher).
    for (const auto& end : host_->ended()) {
        EXPECT_TRUE(end.errors_held_by.empty()) << "hook " << end.pid;
    }
    // The user's own Stop hook ran at every turn's end.
    EXPECT_EQ(testing::read_bytes(dir / "own-stop.log").size(), 2u * static_cast<size_t>(turns));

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

// A hook whose timeout in the host is shorter than the limit it was told is
// killed by the host at that timeout; the mail sent after it stays pending.
TEST_F(HookWakeHost, TheHostKillsAHookAtItsTimeout) {
    StandInHost host(
        {testing::HostHook{"Stop", "exec \"" + exe() + "\" hook wake --host-timeout 600", true,
                           true, 1s, std::nullopt}},
        std::string(HOOK_INPUT), dir / "timeout-logs", {{"VESK_PERCH", "alpha"}});
    (void)host.run_event("Stop");
    for (int i = 0; i < 300 && !host.running().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        host.poll();
    }
    ASSERT_TRUE(host.running().empty());
    ASSERT_EQ(host.ended().size(), 1u);
    EXPECT_TRUE(host.ended().front().timed_out);
    EXPECT_EQ(host.ended().front().signal, SIGKILL);
    ASSERT_EQ(vesk({"send", "alpha", "--from", "bob"}, "after the kill").status, 0);
    EXPECT_EQ(ok({"count", "alpha"}), "1\n");
    EXPECT_FALSE(host.next_prompt().has_value());
}

}  // namespace
}  // namespace vesk
