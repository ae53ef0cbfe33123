// A stand-in for the agent host of our own, doing for the Stop hook what the
// host documents: it runs the hook command with the input on standard input;
// a block decision makes the agent go on with the reason as its next input,
// and the next Stop of that turn says stop_hook_active true; after `cap`
// consecutive blocks it ends the turn anyway and discards the next block
// without a word; output longer than 10,000 characters reaches the agent as
// its first 2,000 characters only. The agent here records which messages it
// saw, and reads a file that a reason names, as a real agent would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "host/host_files.hpp"
#include "host/idle_delivery.hpp"
#include "platform/platform.hpp"
#include "spool/frame.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// What the host shows of an output over its cap.
constexpr std::size_t HOST_PREVIEW = 2000;

// A body that names its message: "[[m<k>]]" then `size` bytes in all.
std::string body(int k, std::size_t size) {
    std::string text = "[[m" + std::to_string(k) + "]] ";
    while (text.size() < size) text += "lorem ipsum \"quoted\" \\ line\n";
    text.resize(size);
    return text;
}

class StandInHost : public testing::CliTest {
  protected:
    static constexpr std::size_t CAP = 3;
    ScopedEnv cap_{std::string(STOP_BLOCK_CAP_VARIABLE), std::to_string(CAP)};
    ScopedEnv perch_{"VESK_PERCH", std::nullopt};
    std::map<int, int> seen_;    // message number -> times the agent saw it
    std::map<int, bool> whole_;  // message number -> the agent had all of it
    std::mutex sent_mutex_;
    std::map<int, std::string> sent_;  // message number -> body
    std::size_t discarded_ = 0;        // blocks the host threw away
    std::size_t turns_ = 0;

    std::string exe() const { return testing::vesk_cli(); }

    void send(int k, std::size_t size) {
        const std::string text = body(k, size);
        {
            const std::lock_guard lock(sent_mutex_);
            sent_[k] = text;
        }
        // Started as the host starts the hook, with the body on standard
        // input: it holds line feeds and quotes, which a command line through
        // cmd.exe cannot carry, and the sender runs beside the host's hooks,
        // where on Windows a child would inherit the runner's open redirect
        // files (cmd.exe then reports a sharing violation).
        const auto run = platform::run_program({exe(), "send", "alpha", "--from", "bob"}, text,
                                               std::chrono::seconds(30));
        ASSERT_TRUE(run.has_value()) << run.error().message();
        ASSERT_EQ(run->exit_status, 0) << run->errors;
    }

    // What was sent as message k (the sender may be adding others meanwhile).
    std::string sent(int k) {
        const std::lock_guard lock(sent_mutex_);
        return sent_[k];
    }

    // The agent reads what reached it: every message named there, and a file
    // that holds a message whole.
    void agent_reads(const std::string& visible) {
        static const std::regex marker(R"(\[\[m(\d+)\]\])");
        for (auto it = std::sregex_iterator(visible.begin(), visible.end(), marker);
             it != std::sregex_iterator(); ++it) {
            const int k = std::stoi((*it)[1]);
            ++seen_[k];
            if (visible.find(frame_message("bob", sent(k))) != std::string::npos) whole_[k] = true;
        }
        static const std::regex held(R"(bytes of it are in ([^\]]+)\])");
        std::smatch match;
        if (std::regex_search(visible, match, held)) {
            const std::string text = testing::read_bytes(match[1].str());
            std::smatch inside;
            ASSERT_TRUE(std::regex_search(text, inside, marker)) << text.substr(0, 100);
            const int k = std::stoi(inside[1]);
            whole_[k] = text == frame_message("bob", sent(k));
        }
    }

    // One turn: the agent works, stops, and goes on while the hook blocks.
    void turn(std::chrono::milliseconds work) {
        ++turns_;
        bool active = false;
        std::size_t blocks = 0;
        for (;;) {
            std::this_thread::sleep_for(work);
            nlohmann::ordered_json input = nlohmann::ordered_json::object();
            input["session_id"] = "sess-1";
            input["hook_event_name"] = "Stop";
            input["stop_hook_active"] = active;
            const auto run = platform::run_program({exe(), "hook", "idle"}, input.dump(),
                                                   std::chrono::seconds(30));
            ASSERT_TRUE(run.has_value()) << run.error().message();
            ASSERT_EQ(run->exit_status, 0) << run->errors;
            if (run->output.empty()) return;  // the turn ends
            const auto decision = nlohmann::json::parse(run->output);
            ASSERT_EQ(decision.at("decision"), "block");
            if (blocks == CAP) {
                ++discarded_;  // past the cap: the turn ends, the block is lost
                return;
            }
            ++blocks;
            std::string reason = decision.at("reason");
            if (run->output.size() > HOST_OUTPUT_CAP) reason = reason.substr(0, HOST_PREVIEW);
            agent_reads(reason);
            active = true;
        }
    }

    // Every message sent was seen once, whole, and nothing is left.
    void expect_each_seen_once() {
        for (const auto& [k, text] : sent_) {
            EXPECT_EQ(seen_[k], 1) << "message " << k;
            EXPECT_TRUE(whole_[k]) << "message " << k << " of " << text.size() << " bytes";
        }
        EXPECT_EQ(seen_.size(), sent_.size());
        EXPECT_EQ(discarded_, 0u);
        EXPECT_EQ(ok({"count", "alpha"}), "0\n");
    }

    void SetUp() override { ok({"register", "alpha", "--state", "live", "--session", "sess-1"}); }
};

TEST_F(StandInHost, MessagesArrivingContinuouslyAreEachSeenOnce) {
    // Mail comes faster than the agent finishes a turn, so blocks follow one
    // another up to the host's cap.
    std::atomic<bool> sending = true;
    std::thread sender([&] {
        for (int k = 0; k < 40; ++k) {
            send(k, 200);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        sending = false;
    });
    while (sending) turn(std::chrono::milliseconds(40));
    sender.join();
    while (ok({"count", "alpha"}) != "0\n" && turns_ < 100) turn(std::chrono::milliseconds(1));
    expect_each_seen_once();
}

TEST_F(StandInHost, ALongBacklogArrivesOverSeveralTurnsNoneLost) {
    // 60 messages of 600 bytes: some 15 fit in one decision, and three
    // decisions in a row is the cap, so the backlog takes two turns; one
    // message longer than any decision goes through its file.
    for (int k = 0; k < 60; ++k) send(k, k == 20 ? 25000 : 600);
    turn(std::chrono::milliseconds(0));
    EXPECT_NE(ok({"count", "alpha"}), "0\n") << "one turn cannot take it all";
    while (ok({"count", "alpha"}) != "0\n" && turns_ < 20) turn(std::chrono::milliseconds(0));
    EXPECT_GE(turns_, 2u);
    expect_each_seen_once();
    // The held file goes when prune takes its message's row.
    ok({"prune", "alpha"});
    for (const auto& entry : fs::directory_iterator(veskery() / "alpha")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(HELD_MESSAGE_PREFIX))
            << entry.path();
    }
}

}  // namespace
}  // namespace vesk
