// The kill-anywhere run through the live wrapper: `vesk live` on a bare
// pseudo-terminal, three senders writing to its perch while the agent is
// killed at random moments (restarted by the wrapper each time). No message
// may be lost; one may come twice only when the agent that was killed had
// submitted it just before (the last draft it logged), since the wrapper
// could not see that submit confirmed. Rounds (kills) and seed from
// VESK_STRESS_ROUNDS and VESK_STRESS_SEED.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(LiveKillStress, NeedsPosix) {
    GTEST_SKIP() << "the stand-in agent runs on POSIX systems";
}
#else
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/live_files.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"
#include "spool/spool.hpp"
#include "spool/summary.hpp"
#include "support/fixtures.hpp"
#include "support/persons_terminal.hpp"
#include "support/stress_knobs.hpp"
#include "support/tmux_server.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr int SENDERS = 3;
constexpr int MESSAGES_EACH = 100;

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A message's body: unique, and found whole or not at all in a draft.
std::string body(int sender, int number) {
    return "<s" + std::to_string(sender) + " m" + std::to_string(number) + ">";
}

// The last agent's process id in the stand-in's record; 0 before its start.
std::uint32_t last_agent(const std::filesystem::path& record) {
    const auto text = text_of(record);
    const auto at = text.rfind("pid ");
    return at == std::string::npos ? 0
                                   : static_cast<std::uint32_t>(std::stoul(text.substr(at + 4)));
}

TEST(LiveKillStress, AgentsKilledAnywhereLoseNothingAndDoubleOnlyWhatTheyHeld) {
    const int kills = testing::stress_rounds(15);
    auto random = testing::seeded_generator("LiveKillStress");
    TempDir dir;
    const auto home = dir / "home";
    const auto base = home / VESKERY_DIR_NAME;
    const auto record = dir / "record";
    const auto log = dir / "agent.log";
    testing::ScopedEnv ruq_home{"RUQ_HOME", home.string()};
    const std::string perch = "alpha";
    testing::PersonsTerminal person(
        {VESK_CLI_PATH, "live", perch, "--agent", STAND_IN_AGENT_PATH, "--restart-pause", "1",
         "--longest-pause", "1", "--give-up-after", "1000", "--fresh", "--", "--log", log.string(),
         "--record", record.string(), "--swallow-enter"},
        {{"RUQ_HOME", home.string()},
         {"HOME", (dir / "userhome").string()},
         {"TMUX", std::nullopt},
         {"TMUX_PANE", std::nullopt},
         {"VESK_UNDER_WRAPPER", std::nullopt}});
    ASSERT_TRUE(testing::poll_until([&] { return last_agent(record) != 0; }, 30s));

    // The senders spread their messages over the kills.
    std::atomic<bool> send_failed{false};
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < SENDERS; ++sender) {
        senders.emplace_back([&, sender] {
            std::mt19937 pace(static_cast<unsigned>(sender));
            for (int number = 0; number < MESSAGES_EACH; ++number) {
                if (!spool_message(perch, "sender" + std::to_string(sender), body(sender, number),
                                   base)) {
                    send_failed = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pace() % 250));
            }
        });
    }

    // After each kill: how many drafts the agents had logged by then.
    std::vector<std::size_t> logged_at_kill;
    std::uint32_t killed = 0;
    for (int kill = 0; kill < kills; ++kill) {
        ASSERT_TRUE(testing::poll_until(
            [&] {
                const auto pid = last_agent(record);
                return pid != killed && platform::process_status(pid).running;
            },
            30s))
            << "no agent after kill " << kill << "\n"
            << text_of(dir / "home" / VESKERY_DIR_NAME / perch / LIVE_LOG_FILE);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 1900));
        killed = last_agent(record);
        ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
        ASSERT_TRUE(
            testing::poll_until([&] { return !platform::process_status(killed).running; }, 10s));
        logged_at_kill.push_back(testing::log_records(log).size());
    }
    senders.clear();  // joined
    ASSERT_FALSE(send_failed);

    // Every message submitted at least once, and none left in the spool.
    std::map<std::string, std::vector<std::size_t> > where;  // the drafts holding each
    const auto all_there = [&] {
        where.clear();
        const auto records = testing::log_records(log);
        for (std::size_t i = 0; i < records.size(); ++i) {
            for (int sender = 0; sender < SENDERS; ++sender) {
                for (int number = 0; number < MESSAGES_EACH; ++number) {
                    const auto text = body(sender, number);
                    if (records[i].find(text) != std::string::npos) where[text].push_back(i);
                }
            }
        }
        return where.size() == static_cast<std::size_t>(SENDERS * MESSAGES_EACH);
    };
    ASSERT_TRUE(testing::poll_until(all_there, 120s))
        << where.size() << " of " << SENDERS * MESSAGES_EACH << " messages submitted\n"
        << text_of(dir / "home" / VESKERY_DIR_NAME / perch / LIVE_LOG_FILE);
    ASSERT_TRUE(testing::poll_until(
        [&] {
            const auto summary = spool_summary(perch, base);
            return summary && summary->pending == 0;
        },
        30s));

    // A message twice: its first draft was the last one a killed agent logged.
    const std::set<std::size_t> held(logged_at_kill.begin(), logged_at_kill.end());
    std::size_t doubled = 0;
    for (const auto& [text, drafts] : where) {
        if (drafts.size() < 2) continue;
        ++doubled;
        for (std::size_t i = 0; i + 1 < drafts.size(); ++i) {
            EXPECT_TRUE(held.contains(drafts[i] + 1))
                << text << " came again though its draft " << drafts[i]
                << " was not the last one of a killed agent";
        }
    }
    std::cout << "LiveKillStress: " << kills << " kills, " << SENDERS * MESSAGES_EACH
              << " messages, " << doubled << " doubled\n";
}

}  // namespace
}  // namespace vesk
#endif
