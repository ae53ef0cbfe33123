// Several sender processes enqueue into one spool while this process drains
// it: every message must arrive exactly once, unchanged and in each sender's
// order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "perch/home.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/sqlite.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace vesk {
namespace {

// Forks the senders, then has the parent drain, reap finished children and sleep briefly in a loop
// until the children are gone or a fault is recorded. A body depends on its sequence number alone,
// so the draining side rebuilds the expected text from a counter per sender. Memory is not shared
// after the fork, so each sender hands back its busy count in a report file. The totals are
// checked after the children have been waited for and one last drain has run.
constexpr int SENDERS = 4;
constexpr int MESSAGES_PER_SENDER = 250;
constexpr std::string_view INBOX = "inbox";

bool is_busy(const SpoolError& error) {
    const auto* failure = std::get_if<SpoolSqliteFailure>(&error.kind);
    return failure != nullptr && failure->code == SQLITE_BUSY;
}

// One string serves as the sender's id in the spool, its key in next_seq and its report file name,
// so all three must come from here.
std::string sender_id(int sender) {
    return "sender-" + std::to_string(sender);
}

// A body that tells its sequence number and whose length varies, so that a
// mixed-up or truncated body shows.
std::string body_of(int seq) {
    // Sequence number 40 gives "40:ooo": 40 % 37 is 3 letters, 40 % 26 is 14, the letter 'o'.
    // Multiples of 37 have no letters after the colon.
    return std::to_string(seq) + ":" +
           std::string(static_cast<std::size_t>(seq % 37), static_cast<char>('a' + seq % 26));
}

// The sender process: enqueue every message, retrying busy failures, and
// leave the number of busy failures in a file. Returns the exit status.
int run_sender(int sender, const std::filesystem::path& base, const std::filesystem::path& report) {
    std::int64_t busy = 0;
    for (int seq = 0; seq < MESSAGES_PER_SENDER; ++seq) {
        // Stay on the same sequence number until it is stored: skipping one after a busy failure
        // would show up as a gap on the draining side.
        for (;;) {
            const auto stored = spool_message(INBOX, sender_id(sender), body_of(seq), base);
            if (stored) break;
            if (!is_busy(stored.error())) {
                std::cerr << sender_id(sender) << ": " << stored.error() << '\n';
                // No report file is written on this path, which is why the parent checks that the
                // file exists before reading it.
                return 2;
            }
            ++busy;
        }
    }
    testing::write_bytes(report, std::to_string(busy));
    return 0;
}

TEST(SpoolStress, ConcurrentSendersAreDeliveredExactlyOnceInSenderOrder) {
    if (!testing::fork_available()) GTEST_SKIP() << "the sender processes are made by fork";
    testing::TempDir home;
    // Set before the forks, because a child gets a copy of the environment as it stands at that
    // moment.
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    testing::TempDir reports;
    // The home's veskery directory as the base: the markers are written too.
    const auto base = veskery_dir();

    const auto start = std::chrono::steady_clock::now();
    std::vector<long> children;
    for (int sender = 0; sender < SENDERS; ++sender) {
        // Capturing by reference holds up here: the child runs on its own copy of the stack, so
        // the parent's next loop step does not change its sender.
        const long pid = testing::fork_child(
            [&] { return run_sender(sender, base, reports / sender_id(sender)); });
        ASSERT_GE(pid, 0) << "fork failed";
        children.push_back(pid);
    }

    std::map<std::string, int> next_seq;
    std::int64_t delivered = 0;
    std::int64_t drain_busy = 0;
    std::int64_t drains = 0;
    std::vector<std::string> faults;
    // Checks one batch in the order drained. A text is the prefix, the sender id, a newline and
    // the body. With the counter of sender-2 at 5, a text from sender-2 with the body "5:fffff"
    // passes and moves the counter to 6.
    const auto take = [&](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            ++delivered;
            const auto newline = text.find('\n');
            const std::string prefix = "__REPLY_TO__:";
            // rfind from position 0 can match only at the start, so this is a starts-with test. A
            // malformed text still counts as delivered but moves no counter.
            if (newline == std::string::npos || text.rfind(prefix, 0) != 0) {
                faults.push_back("malformed: " + text);
                continue;
            }
            const std::string sender = text.substr(prefix.size(), newline - prefix.size());
            // A sender not seen before starts at 0, the first sequence number sent.
            int& expected = next_seq[sender];
            if (text.substr(newline + 1) != body_of(expected)) {
                faults.push_back(sender + " sent " + text.substr(newline + 1) + ", expected " +
                                 body_of(expected));
            }
            // The counter advances after a mismatch too. With 0, 1, 1, 2 arriving, the second 1 is
            // a fault (2 expected), and so is the 2 after it (3 expected).
            ++expected;
        }
    };
    const auto drain_once = [&] {
        ++drains;
        auto texts = drain_all(INBOX, base);
        if (texts) {
            take(*texts);
        } else if (is_busy(texts.error())) {
            ++drain_busy;
        } else {
            faults.push_back("drain: " + texts.error().describe());
        }
    };

    std::size_t running = children.size();
    std::vector<int> statuses;
    while (running > 0 && faults.empty()) {
        drain_once();
        for (long& pid : children) {
            if (pid <= 0) continue;
            // No status leaves the child for the next round. Once there is one, zeroing the pid
            // through the reference keeps this loop and the one below from waiting for that child
            // again.
            if (const auto status = testing::wait_child(pid, false)) {
                statuses.push_back(*status);
                pid = 0;
                --running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Children are left here only when a fault ended the loop early.
    for (const long pid : children) {
        if (pid <= 0) continue;
        if (const auto status = testing::wait_child(pid, true)) statuses.push_back(*status);
    }
    // A sender can store its last messages after the round's drain and still be reaped in that
    // round.
    drain_once();  // whatever arrived after the last drain
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (const int status : statuses) {
        EXPECT_EQ(status, 0) << "sender exit status";
    }
    // Comparing with an empty list, rather than asking for emptiness, prints the faults when the
    // check fails.
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(delivered, SENDERS * MESSAGES_PER_SENDER);
    for (int sender = 0; sender < SENDERS; ++sender) {
        // The total alone could hide a message lost by one sender and doubled by another.
        EXPECT_EQ(next_seq[sender_id(sender)], MESSAGES_PER_SENDER) << sender_id(sender);
    }
    EXPECT_EQ(pending_count(INBOX, base).value_or(-1), 0);
    const auto left = peek_all(INBOX, base);
    EXPECT_TRUE(left.has_value() && left->empty());
    EXPECT_TRUE(std::filesystem::exists(base / INBOX / HAS_MESSAGES_MARKER));

    std::int64_t send_busy = 0;
    for (int sender = 0; sender < SENDERS; ++sender) {
        const auto report = reports / sender_id(sender);
        if (std::filesystem::exists(report)) send_busy += std::stoll(testing::read_bytes(report));
    }
    RecordProperty("senders", SENDERS);
    RecordProperty("messages", SENDERS * MESSAGES_PER_SENDER);
    RecordProperty("drains", static_cast<int>(drains));
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("busy_failures_send", static_cast<int>(send_busy));
    RecordProperty("busy_failures_drain", static_cast<int>(drain_busy));
    std::cout << "spool stress: " << SENDERS << " senders, " << SENDERS * MESSAGES_PER_SENDER
              << " messages, " << delivered << " delivered in " << drains << " drains, " << seconds
              << " s, busy failures: " << send_busy << " sending, " << drain_busy << " draining\n";
}

}  // namespace
}  // namespace vesk
