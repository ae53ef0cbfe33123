// Several processes on one spool at once: overlapping drains of every kind
// while senders send, and many processes sending the first message to a perch
// that does not exist yet.
//
// VESK_STRESS_ROUNDS=N runs N rounds of each test instead of its default.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/sqlite.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

int rounds_or(int fallback) {
    const auto text = platform::env_var("VESK_STRESS_ROUNDS");
    int rounds = 0;
    if (!text || text->empty()) return fallback;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), rounds);
    return error == std::errc{} && end == text->data() + text->size() && rounds > 0 ? rounds
                                                                                    : fallback;
}

bool is_busy(const SpoolError& error) {
    const auto* failure = std::get_if<SpoolSqliteFailure>(&error.kind);
    return failure != nullptr && sqlite::is_lock_contention(*failure);
}

// --- overlapping drains ----------------------------------------------------------

constexpr int SENDERS = 4;
constexpr int DRAINERS = 4;
constexpr int MESSAGES_PER_SENDER = 150;
// Every fifth message is deferred, so that the non-deferred drains leave some.
constexpr int DEFERRED_EVERY = 5;
// A drainer gives up this long after the senders finished with messages
// still pending (a fault: the test then fails instead of hanging).
constexpr std::chrono::seconds DRAINER_GRACE{60};

std::string sender_id(int sender) {
    return "sender-" + std::to_string(sender);
}

// A body that tells its sequence number and whose length varies, so that a
// mixed-up or truncated body shows.
std::string body_of(int seq) {
    return std::to_string(seq) + ":" +
           std::string(static_cast<std::size_t>(seq % 37), static_cast<char>('a' + seq % 26));
}

int run_sender(int sender, std::string_view perch, const std::filesystem::path& base) {
    for (int seq = 0; seq < MESSAGES_PER_SENDER; ++seq) {
        for (;;) {
            const auto stored =
                seq % DEFERRED_EVERY == 0
                    ? spool_message_deferred(perch, sender_id(sender), body_of(seq), base)
                    : spool_message(perch, sender_id(sender), body_of(seq), base);
            if (stored) break;
            if (!is_busy(stored.error())) {
                std::cerr << sender_id(sender) << ": " << stored.error() << '\n';
                return 2;
            }
        }
    }
    return 0;
}

// The word a drained message is reported as: "<sender>.<seq>", or "bad" when
// its sender or body is not one the senders send.
std::string entry_of(std::string_view from_id, std::string_view body) {
    constexpr std::string_view prefix = "sender-";
    if (!from_id.starts_with(prefix)) return "bad";
    int sender = -1;
    const auto number = from_id.substr(prefix.size());
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), sender);
    if (parsed.ec != std::errc{} || parsed.ptr != number.data() + number.size()) return "bad";
    int seq = -1;
    std::from_chars(body.data(), body.data() + body.size(), seq);
    if (seq < 0 || body != body_of(seq)) return "bad";
    return std::to_string(sender) + "." + std::to_string(seq);
}

std::string entry_of_text(std::string_view text) {
    constexpr std::string_view prefix = "__REPLY_TO__:";
    const auto newline = text.find('\n');
    if (!text.starts_with(prefix) || newline == std::string_view::npos) return "bad";
    return entry_of(text.substr(prefix.size(), newline - prefix.size()), text.substr(newline + 1));
}

// What one drainer did, counted in its report's first line.
struct DrainerCounts {
    std::int64_t drains = 0;
    std::int64_t returned_to_pending = 0;
    std::int64_t busy = 0;
};

// The drainer process: drains in a random mix of all drain kinds until the
// senders are done and nothing is pending. Some drain_messages results are put
// back with return_to_pending, as a caller whose output failed would, and not
// reported. The report holds the counts on its first line, then one line per
// drain that returned messages, its entries in the order returned.
int run_drainer(int drainer, std::string_view perch, const std::filesystem::path& base,
                const std::filesystem::path& senders_done, const std::filesystem::path& report,
                std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    DrainerCounts counts;
    std::string lines;
    std::optional<Clock::time_point> done_at;
    for (;;) {
        if (!done_at && std::filesystem::exists(senders_done)) done_at = Clock::now();
        const int kind = static_cast<int>(rng() % 6);
        const auto began = Clock::now();
        std::vector<std::string> entries;
        std::vector<std::int64_t> ids;
        std::optional<SpoolError> error;
        if (kind < 3) {
            std::vector<std::string> texts;
            if (kind == 0) {
                auto drained = drain_all(perch, base);
                if (drained)
                    texts = std::move(*drained);
                else
                    error = drained.error();
            } else if (kind == 1) {
                auto drained = drain_non_deferred(perch, base);
                if (drained)
                    texts = std::move(*drained);
                else
                    error = drained.error();
            } else {
                auto drained = drain_one(perch, base);
                if (drained && *drained) texts.push_back(std::move(**drained));
                if (!drained) error = drained.error();
            }
            for (const auto& text : texts) entries.push_back(entry_of_text(text));
        } else {
            const DrainScope scope = kind == 3   ? DrainScope::All
                                     : kind == 4 ? DrainScope::NonDeferred
                                                 : DrainScope::One;
            auto drained = drain_messages(perch, scope, base);
            if (drained) {
                for (const auto& message : *drained) {
                    entries.push_back(entry_of(message.from_id, message.body));
                    ids.push_back(message.id);
                }
            } else {
                error = drained.error();
            }
        }
        if (error) {
            if (!is_busy(*error)) {
                std::cerr << "drainer " << drainer << ": " << *error << '\n';
                return 2;
            }
            // Counted and shown, then tried again: a lock held elsewhere
            // past the busy timeout is no fault of the drains.
            std::cerr << "drainer " << drainer << " busy after "
                      << std::chrono::duration<double>(Clock::now() - began).count()
                      << " s (drain kind " << kind << "): " << *error << '\n';
            ++counts.busy;
            continue;
        }
        ++counts.drains;

        if (!ids.empty() && !done_at && rng() % 8 == 0) {
            for (;;) {
                const auto returned = return_to_pending(perch, ids, base);
                if (returned) break;
                if (!is_busy(returned.error())) {
                    std::cerr << "drainer " << drainer << ": " << returned.error() << '\n';
                    return 2;
                }
                ++counts.busy;
            }
            ++counts.returned_to_pending;
            continue;
        }
        if (!entries.empty()) {
            for (const auto& entry : entries) lines.append(entry).push_back(' ');
            lines.push_back('\n');
        }
        if (done_at) {
            const auto pending = pending_count(perch, base);
            if (pending && *pending == 0) break;
            if (Clock::now() - *done_at > DRAINER_GRACE) {
                std::cerr << "drainer " << drainer << ": messages still pending\n";
                return 4;
            }
        }
    }
    const std::string head = std::to_string(counts.drains) + " " +
                             std::to_string(counts.returned_to_pending) + " " +
                             std::to_string(counts.busy) + "\n";
    return platform::write_file(report, head + lines) ? 0 : 3;
}

TEST(SpoolDrainStress, OverlappingDrainsReturnEveryMessageExactlyOnce) {
    if (!testing::fork_available()) GTEST_SKIP() << "the sender and drainer processes need fork";
    testing::TempDir home;
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    testing::TempDir scratch;
    const auto base = veskery_dir();
    const int rounds = rounds_or(1);
    const std::uint64_t seed = std::random_device{}();
    std::cout << "drain stress seed " << seed << '\n';

    std::int64_t messages = 0, drains = 0, returned = 0, busy = 0, duplicates = 0, losses = 0;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        const std::string perch = "inbox-" + std::to_string(round);
        const auto senders_done = scratch / ("done-" + std::to_string(round));
        const auto report_of = [&](int drainer) {
            return scratch / ("report-" + std::to_string(round) + "-" + std::to_string(drainer));
        };
        std::vector<long> drainers;
        for (int d = 0; d < DRAINERS; ++d) {
            const std::uint64_t drainer_seed = seed + static_cast<std::uint64_t>(round * 97 + d);
            const long pid = testing::fork_child([&] {
                return run_drainer(d, perch, base, senders_done, report_of(d), drainer_seed);
            });
            ASSERT_GE(pid, 0) << "fork failed";
            drainers.push_back(pid);
        }
        std::vector<long> senders;
        for (int s = 0; s < SENDERS; ++s) {
            const long pid = testing::fork_child([&] { return run_sender(s, perch, base); });
            ASSERT_GE(pid, 0) << "fork failed";
            senders.push_back(pid);
        }
        for (const long pid : senders) {
            EXPECT_EQ(testing::wait_child(pid, true), 0) << "sender exit status";
        }
        testing::write_bytes(senders_done, "");
        for (const long pid : drainers) {
            EXPECT_EQ(testing::wait_child(pid, true), 0) << "drainer exit status";
        }

        // Every (sender, seq) across all drains of the round, and the order
        // of each sender's messages within each drain.
        std::map<std::string, int> seen;
        for (int d = 0; d < DRAINERS; ++d) {
            std::istringstream report(testing::read_bytes(report_of(d)));
            DrainerCounts counts;
            report >> counts.drains >> counts.returned_to_pending >> counts.busy;
            drains += counts.drains;
            returned += counts.returned_to_pending;
            busy += counts.busy;
            std::string line;
            std::getline(report, line);
            while (std::getline(report, line)) {
                std::istringstream words(line);
                std::map<int, int> last_seq;
                std::string entry;
                while (words >> entry) {
                    ++seen[entry];
                    ASSERT_NE(entry, "bad") << "a drain returned a message nobody sent";
                    const auto dot = entry.find('.');
                    const int sender = std::stoi(entry.substr(0, dot));
                    const int seq = std::stoi(entry.substr(dot + 1));
                    const auto previous = last_seq.find(sender);
                    EXPECT_TRUE(previous == last_seq.end() || previous->second < seq)
                        << "sender " << sender << " out of order within one drain: " << line;
                    last_seq[sender] = seq;
                }
            }
        }
        for (int s = 0; s < SENDERS; ++s) {
            for (int seq = 0; seq < MESSAGES_PER_SENDER; ++seq) {
                const auto found = seen.find(std::to_string(s) + "." + std::to_string(seq));
                const int times = found == seen.end() ? 0 : found->second;
                if (times == 0) ++losses;
                if (times > 1) duplicates += times - 1;
            }
        }
        messages += SENDERS * MESSAGES_PER_SENDER;
        EXPECT_EQ(pending_count(perch, base).value_or(-1), 0) << perch;
        const auto left = peek_all(perch, base);
        EXPECT_TRUE(left.has_value() && left->empty()) << perch;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(losses, 0);
    RecordProperty("drainers", DRAINERS);
    RecordProperty("senders", SENDERS);
    RecordProperty("messages", static_cast<int>(messages));
    RecordProperty("duplicates", static_cast<int>(duplicates));
    RecordProperty("losses", static_cast<int>(losses));
    std::cout << "overlapping drains: " << rounds << " rounds, " << DRAINERS << " drainers x "
              << SENDERS << " senders, " << messages << " messages, " << drains << " drains, "
              << returned << " returned to pending, " << duplicates << " duplicates, " << losses
              << " losses, " << busy << " busy failures, " << seconds << " s\n";
}

// --- parallel first sends ----------------------------------------------------------

constexpr int FIRST_SENDERS = 10;
// The senders meet at one instant of the shared monotonic clock for each new
// perch, far enough apart that the sends to one perch are over before the next.
constexpr std::chrono::milliseconds PERCH_STEP{150};

// FIRST_SENDERS processes send at the same instant to a perch whose spool and
// perch directory do not exist yet (nor the base, for every other perch), then
// together to the next new perch, one per round: every send must succeed, and
// exactly the acknowledged sends are stored.
TEST(SpoolDrainStress, ParallelFirstSendsToANewPerchAllSucceed) {
    if (!testing::fork_available()) GTEST_SKIP() << "the sender processes are made by fork";
    testing::TempDir home;
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    testing::TempDir scratch;
    const int rounds = rounds_or(30);
    const auto perch_of = [](int round) { return "new-" + std::to_string(round); };
    const auto base_of = [&](int round) {
        return scratch / ("base-" + std::to_string(round / 2)) / "spools";
    };
    const auto report_of = [&](int sender) { return scratch / ("report-" + sender_id(sender)); };

    const auto start = Clock::now();
    const auto go = start + std::chrono::milliseconds(100);
    std::vector<long> children;
    for (int s = 0; s < FIRST_SENDERS; ++s) {
        const long pid = testing::fork_child([&] {
            // One character per round: '1' stored, '0' refused.
            std::string results;
            for (int round = 0; round < rounds; ++round) {
                std::this_thread::sleep_until(go + round * PERCH_STEP);
                const auto stored =
                    spool_message(perch_of(round), sender_id(s), "first", base_of(round));
                results.push_back(stored ? '1' : '0');
                if (!stored) {
                    std::cerr << perch_of(round) << " " << sender_id(s) << ": " << stored.error()
                              << '\n';
                }
            }
            return platform::write_file(report_of(s), results) ? 0 : 3;
        });
        ASSERT_GE(pid, 0) << "fork failed";
        children.push_back(pid);
    }
    for (const long pid : children) {
        EXPECT_EQ(testing::wait_child(pid, true), 0) << "sender exit status";
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int failures = 0;
    std::vector<std::int64_t> acknowledged(static_cast<std::size_t>(rounds), 0);
    for (int s = 0; s < FIRST_SENDERS; ++s) {
        const std::string results = testing::read_bytes(report_of(s));
        ASSERT_EQ(results.size(), static_cast<std::size_t>(rounds)) << sender_id(s);
        for (int round = 0; round < rounds; ++round) {
            if (results[static_cast<std::size_t>(round)] == '1') {
                ++acknowledged[static_cast<std::size_t>(round)];
            } else {
                ++failures;
            }
        }
    }
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(pending_count(perch_of(round), base_of(round)).value_or(-1),
                  acknowledged[static_cast<std::size_t>(round)])
            << perch_of(round);
    }
    const int sends = rounds * FIRST_SENDERS;
    EXPECT_EQ(failures, 0);
    RecordProperty("sends", sends);
    RecordProperty("failures", failures);
    std::cout << "parallel first sends: " << rounds << " new perches x " << FIRST_SENDERS
              << " processes, " << sends << " sends, " << failures << " failed, " << seconds
              << " s\n";
}

}  // namespace
}  // namespace vesk
