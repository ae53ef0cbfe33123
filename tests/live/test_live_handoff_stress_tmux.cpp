// Handoffs of the live wrapper under load, in a private tmux server with the
// stand-in agent: mail sent all the while to a busy agent arrives once each
// across three handoffs, and listeners and second wrappers started in a loop
// meanwhile never take the perch from the successor.
#include <gtest/gtest.h>

#ifdef _WIN32
// Windows builds only this test, so the suite shows up there as skipped instead of vanishing.
TEST(LiveHandoffStress, NeedsTmux) {
    GTEST_SKIP() << "tmux and the stand-in agent run on POSIX systems";
}
#else
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "platform/program.hpp"
#include "spool/spool.hpp"
#include "support/live_tmux.hpp"
#include "support/stress_knobs.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::ScopedEnv;
using testing::text_of;

class LiveHandoffStress : public testing::LiveTmuxTest {};

// The angle brackets keep one token from matching inside another: "<s1-2>" does not occur in
// "<s1-29>", while a bare "s1-2" would.
std::string token(int sender, int index) {
    return "<s" + std::to_string(sender) + "-" + std::to_string(index) + ">";
}

// Three threads send 90 messages while the executable is replaced under the running wrapper. The
// log is first polled until each token has appeared, then counted after a pause, which tells a
// late message from a lost one and exposes doubles.
TEST_F(LiveHandoffStress, ThreeHandoffsUnderLoadWithABusyAgentDeliverEachMessageOnce) {
    const int handoffs = testing::stress_rounds(3);
    constexpr int SENDERS = 3;
    constexpr int EACH = 30;
    const auto vesk = own_vesk();
    // The wrapper runs from the same path that install_over replaces below.
    const auto w1 = start_live({"--period", "1"}, {"--busy", "700"}, vesk.string());
    ASSERT_TRUE(wait_for_starts(1));
    // Kept from before the first handoff, to check at the end that this same process is still
    // running.
    const auto wrapper_pid = std::get<std::uint32_t>(info()->pid);

    std::atomic<bool> sending{true};
    // Guards the list while the senders run; after the joins it is read without the lock.
    std::mutex failed_mutex;
    std::vector<std::string> failed;
    std::vector<std::thread> senders;
    for (int sender = 0; sender < SENDERS; ++sender) {
        // The sender number is copied because the loop variable changes while the thread runs.
        senders.emplace_back([&, sender] {
            for (int i = 0; i < EACH; ++i) {
                const auto from = "sender" + std::to_string(sender);
                if (!spool_message(perch, from, "message " + token(sender, i), veskery_dir())) {
                    const std::lock_guard<std::mutex> hold(failed_mutex);
                    failed.push_back("cannot send " + token(sender, i));
                }
                // Spread over the handoffs: about 12 s in all.
                platform::sleep_for(milliseconds(400));
            }
        });
    }
    for (int gen = 1; gen <= handoffs; ++gen) {
        // Three pauses come to 7.5 s, within the roughly 12 s of sending, so mail is still
        // arriving as the executable is replaced.
        platform::sleep_for(milliseconds(2500));
        install_over(vesk);
        // Each generation must be reached before the next install, so that handoffs do not merge:
        // the first install leads to generation 1.
        ASSERT_TRUE(wait_for_generation(static_cast<std::uint32_t>(gen), milliseconds(90000)));
    }
    for (auto& sender : senders) sender.join();
    sending = false;
    // The streamed front() is evaluated only when the check fails, so an empty list is never asked
    // for its first element.
    EXPECT_TRUE(failed.empty()) << failed.front();

    const auto all_came = [&] {
        const auto log = text_of(agent_log);
        for (int sender = 0; sender < SENDERS; ++sender) {
            for (int i = 0; i < EACH; ++i) {
                if (log.find(token(sender, i)) == std::string::npos) return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(wait_until(all_came, "every message in the agent's log", milliseconds(120000)));
    platform::sleep_for(milliseconds(2000));  // a message doubled would be submitted by now
    // Read again after the pause, since the text that all_came saw may predate a second copy.
    const auto log = text_of(agent_log);
    for (int sender = 0; sender < SENDERS; ++sender) {
        for (int i = 0; i < EACH; ++i) {
            EXPECT_EQ(occurrences(log, token(sender, i)), 1u) << token(sender, i);
        }
    }
    // A count that fails becomes -1 and so cannot pass for an empty spool.
    EXPECT_EQ(pending_count(perch, veskery_dir()).value_or(-1), 0);
    EXPECT_EQ(starts().size(), 1u) << "the agent was started again";
    EXPECT_TRUE(platform::process_status(wrapper_pid).running);
    EXPECT_FALSE(exit_of(w1).has_value());
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
}

// What each try must end with: refused, with the line naming the holder.
struct Attempt {
    // Program and arguments; the word at index 1, "poll" or "live", labels a failure.
    std::vector<std::string> command;
    // Looked for as a part of the error output, not as the whole of it.
    std::string refusal;
};

// Six threads, three for each kind of attempt, keep trying to take the perch while handoffs go on.
// Every run must be refused; anything else is collected and reported after the threads have ended,
// and then the wrapper must still serve mail.
TEST_F(LiveHandoffStress, ListenersAndSecondWrappersStartedInALoopNeverTakeThePerch) {
    const int handoffs = testing::stress_rounds(3);
    const auto vesk = own_vesk();
    const auto w1 = start_live({"--period", "1"}, {}, vesk.string());
    ASSERT_TRUE(wait_for_starts(1));
    const auto wrapper_pid = std::get<std::uint32_t>(info()->pid);
    // The loop's listeners reach the wrapper's pane on the private server.
    ScopedEnv tmux_env{"TMUX", server->tmux_variable()};
    const std::vector<Attempt> attempts{
        {{VESK_CLI_PATH, "poll", perch, "listen", "--pane", server->pane()}, "already served"},
        {{VESK_CLI_PATH, "live", perch, "--pane", server->pane(), "--agent", "true"},
         "already has a live wrapper"},
    };
    std::atomic<bool> looping{true};
    std::atomic<int> tries{0};
    std::mutex taken_mutex;
    std::vector<std::string> taken;
    std::vector<std::thread> loops;
    for (int copy = 0; copy < 3; ++copy) {
        for (const auto& attempt : attempts) {
            // The attempt is captured by reference, which holds because the vector is constant and
            // outlives the threads.
            loops.emplace_back([&] {
                while (looping) {
                    const auto ran =
                        platform::run_program(attempt.command, "", milliseconds(10000));
                    // Counts runs of any outcome, including those that could not start or timed
                    // out.
                    ++tries;
                    // Exit status 1 alone is not enough: the error output must also name the
                    // expected reason, so an unrelated failure is not taken for a refusal.
                    if (ran && ran->exit_status == 1 &&
                        ran->errors.find(attempt.refusal) != std::string::npos) {
                        continue;
                    }
                    const std::lock_guard<std::mutex> hold(taken_mutex);
                    taken.push_back(
                        attempt.command[1] + ": " +
                        (ran ? "exit " + std::to_string(ran->exit_status) + ", " + ran->errors
                             : ran.error().message()));
                }
            });
        }
    }
    for (int gen = 1; gen <= handoffs; ++gen) {
        platform::sleep_for(milliseconds(1500));
        install_over(vesk);
        // A failed wait must not leave the test here, because the looping threads still have to be
        // stopped and joined below.
        EXPECT_TRUE(wait_for_generation(static_cast<std::uint32_t>(gen)));
    }
    // Leaves time for tries against the last successor as well.
    platform::sleep_for(milliseconds(1000));
    // Each thread notices this only after its current run ends, so a join may wait for that run's
    // limit of 10 s.
    looping = false;
    for (auto& loop : loops) loop.join();
    std::cout << tries.load() << " tries to take the perch during " << handoffs << " handoffs\n";
    // Shows that the perch was really contested: three handoffs need more than 30 tries.
    EXPECT_GT(tries.load(), 10 * handoffs);
    for (const auto& what : taken) ADD_FAILURE() << "not refused: " << what;

    EXPECT_TRUE(platform::process_status(wrapper_pid).running);
    EXPECT_FALSE(exit_of(w1).has_value()) << text_of(dir / ("err-" + w1));
    // The perch still names the first wrapper's process, so no other one took it over.
    EXPECT_EQ(std::get<std::uint32_t>(info()->pid), wrapper_pid);
    // A live process is not proof of service, so one more message must reach the agent.
    ASSERT_TRUE(spool_message(perch, "bob", "after the loop", veskery_dir()).has_value());
    ASSERT_TRUE(
        wait_until([&] { return text_of(agent_log).find("after the loop") != std::string::npos; },
                   "mail served by the last successor"));
    EXPECT_EQ(starts().size(), 1u);
    type(w1, "/exit");
    ASSERT_TRUE(wait_until([&] { return exit_of(w1).has_value(); }, "the wrapper's end"));
    EXPECT_EQ(exit_of(w1), 0);
}

}  // namespace
}  // namespace vesk
#endif
