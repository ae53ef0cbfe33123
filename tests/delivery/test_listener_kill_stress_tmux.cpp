// The pane listener killed anywhere: a private tmux server whose pane runs the
// stand-in agent with the quirks of a real agent (an Enter within 150 ms of a
// paste is a line break, a long paste is drawn collapsed), three senders
// sending 100 messages each, and the listener (`vesk poll beta listen`, the
// built tool) killed with SIGKILL at 15 seeded random moments and started
// again each time. Every message must end up submitted, none twice in one
// draft, and one in two drafts only where a kill fell between the agent
// taking the Enter and the listener releasing the lease.
//
// The seed is printed; VESK_STRESS_SEED=N runs the same kill moments again.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(ListenerKillStressTmux, NeedsTmux) {
    GTEST_SKIP() << "tmux and the stand-in agent run on POSIX systems";
}
#else
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/pane_gate.hpp"
#include "delivery/screen_text.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "support/fixtures.hpp"
#include "support/listener_tmux.hpp"
#include "support/tmux_server.hpp"
#include "support/tmux_wait.hpp"
#include "support/vesk_process.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::log_records;
using testing::TmuxServer;
using testing::VeskProcess;

constexpr int SENDERS = 3;
constexpr int MESSAGES_PER_SENDER = 100;
constexpr int KILLS = 15;
// Each sender pauses up to this long between its messages (0.2 s on average),
// so that the sending lasts about 20 s and the kills fall among deliveries.
constexpr int LONGEST_GAP_MS = 400;
constexpr auto SENDING = milliseconds(MESSAGES_PER_SENDER * LONGEST_GAP_MS / 2);

// The tag that names a message in the drafts: "[s1-m042]".
std::string tag_of(int sender, int number) {
    char text[32];
    std::snprintf(text, sizeof text, "[s%d-m%03d]", sender, number);
    return text;
}

// Every fifth message is long and of many lines, more than the agent draws
// whole (--collapse-pastes), so that its paste shows as a summary.
std::string body_of(int sender, int number) {
    const auto tag = tag_of(sender, number);
    if (number % 5 != 0) return tag + " short message";
    std::string body = tag + " a long one";
    for (int line = 1; line <= 24; ++line) {
        body += "\n  line " + std::to_string(line) + " of a long message, to be drawn collapsed";
    }
    return body;
}

std::vector<std::string> all_tags() {
    std::vector<std::string> tags;
    for (int sender = 1; sender <= SENDERS; ++sender) {
        for (int number = 1; number <= MESSAGES_PER_SENDER; ++number) {
            tags.push_back(tag_of(sender, number));
        }
    }
    return tags;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The tags of the messages under a lease of process `pid` (all leases when
// `pid` is 0), read from the spool's leases table; nothing when the spool
// has no such table yet. An error text when the file cannot be read.
std::expected<std::set<std::string>, std::string> leased_tags(const std::filesystem::path& db_path,
                                                              long pid) {
    std::set<std::string> tags;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        std::string error = std::string("open: ") + sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return std::unexpected(error);
    }
    sqlite3_busy_timeout(db, 5000);
    std::string error;
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT m.body FROM leases l JOIN messages m ON m.id = l.message_id "
        "WHERE ?1 = 0 OR l.holder_pid = ?1";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        if (message.find("no such table") != std::string::npos) return tags;
        return std::unexpected("prepare: " + message);
    }
    sqlite3_bind_int64(statement, 1, pid);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const std::string body = text != nullptr ? text : "";
        tags.insert(body.substr(0, body.find(']') + 1));
    }
    if (rc != SQLITE_DONE) error = std::string("step: ") + sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    if (!error.empty()) return std::unexpected(error);
    return tags;
}

// One kill: what the killed listener held and where the agent's log stood.
struct Kill {
    long pid = 0;
    std::set<std::string> leased;  // the tags under its lease once it was dead
    std::size_t log_before = 0;    // drafts logged when it had taken the lock
    std::size_t log_after = 0;     // drafts logged when its successor had taken it
};

class ListenerKillStressTmux : public testing::ListenerTmuxTest {
  protected:
    int starts = 0;

    std::filesystem::path spool_db() const { return perch_path() / SPOOL_FILE; }

    std::string errors_name() const { return "listener-" + std::to_string(starts) + ".err"; }

    // Starts a listener and waits until it holds the lock (its process id in
    // the lock file); a listener that exits first is a failure, and another
    // is started.
    std::unique_ptr<VeskProcess> start_listener(const TmuxServer& server) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            ++starts;
            auto listener = listen(server, {}, errors_name());
            const auto pid = std::to_string(listener->pid());
            bool exited = false;
            const bool locked = testing::wait_until(
                [&] {
                    const auto text = platform::read_text_file(perch_path() / LISTENER_LOCK_FILE);
                    if (text && text->starts_with(pid)) return true;
                    exited = listener->wait(milliseconds(0)).has_value();
                    return exited;
                },
                "listener " + pid + " to take the lock", server, milliseconds(30000),
                {dir / errors_name()});
            if (locked && !exited) return listener;
            ADD_FAILURE() << "listener " << pid << " ended before it took the lock:\n"
                          << platform::read_text_file(dir / errors_name()).value_or("");
        }
        return nullptr;
    }
};

TEST_F(ListenerKillStressTmux, KilledAnywhereLosesNothingAndRepeatsOnlyWhatTheAgentTook) {
    const auto began = Clock::now();
    const auto seed = [] {
        const char* given = std::getenv("VESK_STRESS_SEED");
        return given != nullptr ? static_cast<std::uint32_t>(std::stoul(given))
                                : std::random_device{}();
    }();
    std::cout << "seed " << seed << " (VESK_STRESS_SEED=" << seed << " repeats it)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    TmuxServer server(testing::stand_in_command(
                          STAND_IN_AGENT_PATH, log,
                          {"--swallow-enter", "--paste-window", "150", "--collapse-pastes", "800"}),
                      testing::TmuxPaneSize{120, 40});
    ASSERT_TRUE(server.started()) << server.start_errors();
    auto listener = start_listener(server);
    ASSERT_NE(listener, nullptr);

    // The kill moments, from the start of the sending, and each sender's gaps.
    std::vector<milliseconds> moments;
    std::uniform_int_distribution<int> moment(300, static_cast<int>(SENDING.count()));
    for (int i = 0; i < KILLS; ++i) moments.emplace_back(moment(random));
    std::sort(moments.begin(), moments.end());
    std::vector<std::vector<int> > gaps(SENDERS);
    std::uniform_int_distribution<int> gap(0, LONGEST_GAP_MS);
    for (auto& sender_gaps : gaps) {
        for (int i = 0; i < MESSAGES_PER_SENDER; ++i) sender_gaps.push_back(gap(random));
    }

    std::vector<std::string> send_errors(SENDERS);
    std::vector<std::thread> senders;
    const auto sending_began = Clock::now();
    for (int sender = 1; sender <= SENDERS; ++sender) {
        senders.emplace_back([&, sender] {
            const auto from = "s" + std::to_string(sender);
            for (int number = 1; number <= MESSAGES_PER_SENDER; ++number) {
                // The pause only spreads the load over the kills; nothing waits on it.
                platform::sleep_for(milliseconds(gaps[sender - 1][number - 1]));
                const auto sent =
                    spool_message_with(perch, from, body_of(sender, number), {}, veskery_dir());
                if (!sent) {
                    send_errors[sender - 1] =
                        tag_of(sender, number) + ": " + sent.error().describe();
                    return;
                }
            }
        });
    }

    std::size_t log_at_start = 0;
    std::vector<Kill> kills;
    for (const auto at : moments) {
        const auto when = sending_began + at;
        if (Clock::now() < when) std::this_thread::sleep_until(when);
        Kill kill;
        kill.pid = listener->pid();
        kill.log_before = log_at_start;
        ASSERT_TRUE(listener->signal(SIGKILL));
        ASSERT_EQ(listener->wait(milliseconds(10000)), -1);
        // Dead now: its leases are as it left them until the next hand-out recovers them.
        const auto leased = leased_tags(spool_db(), kill.pid);
        ASSERT_TRUE(leased.has_value()) << leased.error();
        kill.leased = *leased;
        listener = start_listener(server);
        ASSERT_NE(listener, nullptr);
        // The killed listener's last Enter reached the agent before its
        // successor could take the lock (a process start, a lock, tmux
        // asked): what is logged now is what the agent took from it.
        log_at_start = log_records(log).size();
        kill.log_after = log_at_start;
        kills.push_back(kill);
    }
    for (auto& sender : senders) sender.join();
    for (const auto& error : send_errors) ASSERT_EQ(error, "");

    // Everything delivered: each tag in a draft, nothing pending or leased.
    const auto tags = all_tags();
    const auto every_tag_logged = [&] {
        std::string all;
        for (const auto& record : log_records(log)) all += record;
        return std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) {
            return all.find(tag) != std::string::npos;
        });
    };
    const auto settled = [&] {
        if (!every_tag_logged()) return false;
        if (pending_count(perch, veskery_dir()).value_or(-1) != 0) return false;
        const auto leased = leased_tags(spool_db(), 0);
        return leased && leased->empty();
    };
    EXPECT_TRUE(testing::wait_until(settled, "every message submitted and settled", server,
                                    milliseconds(120000), {dir / errors_name()}));

    const auto records = log_records(log);
    std::map<std::string, int> drafts_holding;  // tag -> drafts it is in
    std::size_t twice_in_a_draft = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string repeated;
        for (const auto& tag : tags) {
            const auto count = occurrences(records[i], tag);
            if (count > 0) ++drafts_holding[tag];
            if (count > 1) {
                ++twice_in_a_draft;
                repeated += " " + tag + " x" + std::to_string(count);
            }
        }
        EXPECT_EQ(repeated, "") << "draft " << i << " of " << records.size()
                                << " holds messages more than once (" << records[i].size()
                                << " bytes)";
    }
    std::size_t lost = 0;
    for (const auto& tag : tags) lost += drafts_holding.count(tag) == 0 ? 1 : 0;
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(pending_count(perch, veskery_dir()).value_or(-1), 0);
    const auto left_leased = leased_tags(spool_db(), 0);
    ASSERT_TRUE(left_leased.has_value()) << left_leased.error();
    EXPECT_TRUE(left_leased->empty()) << left_leased->size() << " messages still leased";
    const auto draft = draft_first_row(screen_rows(server.screen()));
    EXPECT_TRUE(!draft || draft->empty()) << "left in the draft: " << *draft;

    // A kill fell in the window between the agent taking the Enter and the
    // lease's release when, once the listener was dead, messages under its
    // lease already stood in a draft logged while it served (from its lock
    // to its successor's). Those messages, and only those, may be submitted
    // again by the successor: one more draft each per such kill.
    std::size_t kills_in_window = 0;
    std::size_t may_repeat = 0;
    std::set<std::string> ever_leased_at_a_kill;
    for (const auto& kill : kills) {
        std::size_t taken = 0;
        for (const auto& tag : kill.leased) {
            ever_leased_at_a_kill.insert(tag);
            for (std::size_t i = kill.log_before; i < kill.log_after && i < records.size(); ++i) {
                if (records[i].find(tag) != std::string::npos) {
                    ++taken;
                    break;
                }
            }
        }
        kills_in_window += taken > 0 ? 1 : 0;
        may_repeat += taken;
    }
    std::size_t duplicated = 0;
    std::size_t repeats = 0;
    for (const auto& [tag, drafts] : drafts_holding) {
        if (drafts < 2) continue;
        ++duplicated;
        repeats += static_cast<std::size_t>(drafts - 1);
        // A message handed out twice without a kill in between would be a fault of the lease.
        EXPECT_TRUE(ever_leased_at_a_kill.contains(tag))
            << tag << " is in " << drafts << " drafts but no killed listener held it";
    }
    EXPECT_LE(repeats, may_repeat);

    const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "seed " << seed << ": " << kills.size() << " kills, " << kills_in_window
              << " in the window between Enter taken and lease released (" << may_repeat
              << " messages), " << duplicated << " messages in two drafts (" << repeats
              << " repeats), " << twice_in_a_draft << " twice in one draft, " << lost << " lost, "
              << records.size() << " drafts, " << seconds << " s" << std::endl;
    RecordProperty("kills", static_cast<int>(kills.size()));
    RecordProperty("kills_in_window", static_cast<int>(kills_in_window));
    RecordProperty("duplicated_messages", static_cast<int>(duplicated));
    RecordProperty("twice_in_a_draft", static_cast<int>(twice_in_a_draft));
    RecordProperty("lost", static_cast<int>(lost));

    listener->signal(SIGTERM);
    EXPECT_EQ(listener->wait(milliseconds(10000)), 0);
}

}  // namespace
}  // namespace vesk
#endif
