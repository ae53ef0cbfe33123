// `vesk list`: every perch under the home with its record, pending messages
// and companion, read without creating anything.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "spool/spool_files.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Cli = testing::CliTest;

// Every file and directory under `root`, for checking that nothing appeared.
// SQLite's "-wal" and "-shm" files beside a spool are left out: a reader of a
// spool in write-ahead-log mode makes them when no other connection has.
std::vector<fs::path> tree(const fs::path& root) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with("spool.db-wal") || name.ends_with("spool.db-shm")) continue;
        paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(Cli, ListShowsEveryPerchSortedWithoutCreatingAnything) {
    ok({"register", "beta", "--state", "live", "--session", "s-1", "--pid", "42"});
    ok({"send", "beta", "--", "old"});
    ok({"send", "beta", "--deferred", "--", "later"});
    ok({"register", "beta-psyche", "--state", "psyche"});
    testing::write_bytes(veskery() / "beta-psyche" / COMPANION_READY, "");
    testing::write_bytes(veskery() / "beta-psyche" / MORE_DONE_SENTINEL, "");
    fs::create_directories(veskery() / "alpha");  // no record, no spool
    fs::create_directories(veskery() / "gamma");
    testing::write_bytes(veskery() / "gamma" / PERCH_RECORD_FILE, "{\"vesk_id\":");
    // Not perches: a file, an id with a leading hyphen, a name with a space.
    testing::write_bytes(veskery() / "zeta", "");
    fs::create_directories(veskery() / "-x");
    fs::create_directories(veskery() / "a b");
    const auto before = tree(dir / "home");
    const auto spool_before = testing::read_bytes(veskery() / "beta" / SPOOL_FILE);

    const auto raw = ok({"list", "--json"});
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1) << raw;
    const auto rows = nlohmann::ordered_json::parse(raw);
    ASSERT_EQ(rows.size(), 4u) << raw;
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        ids.push_back(row["id"]);
        std::vector<std::string> keys;
        for (const auto& [key, value] : row.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "mode", "session_id", "pid",
                                                  "parent", "pending", "pending_non_deferred",
                                                  "newest_pending_at", "companion_ready",
                                                  "sentinel_age_seconds", "served_by"}));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "beta-psyche", "gamma"}));

    const auto& alpha = rows[0];
    EXPECT_TRUE(alpha["state"].is_null());
    EXPECT_TRUE(alpha["pid"].is_null());
    EXPECT_EQ(alpha["pending"], 0);
    EXPECT_TRUE(alpha["newest_pending_at"].is_null());
    EXPECT_EQ(alpha["companion_ready"], false);
    EXPECT_TRUE(alpha["sentinel_age_seconds"].is_null());

    const auto& beta = rows[1];
    EXPECT_EQ(beta["state"], "live");
    EXPECT_EQ(beta["mode"], "live");
    EXPECT_EQ(beta["session_id"], "s-1");
    EXPECT_EQ(beta["pid"], 42);
    EXPECT_EQ(beta["pending"], 2);
    EXPECT_EQ(beta["pending_non_deferred"], 1);
    const auto peeked = nlohmann::json::parse(ok({"peek", "beta", "--json"}));
    EXPECT_EQ(beta["newest_pending_at"], peeked[1]["created_at"]);
    EXPECT_EQ(beta["companion_ready"], true);
    EXPECT_EQ(beta["served_by"], nlohmann::ordered_json::array());
    ASSERT_TRUE(beta["sentinel_age_seconds"].is_number()) << beta;
    EXPECT_GE(beta["sentinel_age_seconds"].get<double>(), 0.0);
    EXPECT_LT(beta["sentinel_age_seconds"].get<double>(), 600.0);

    EXPECT_EQ(rows[2]["state"], "psyche");
    EXPECT_EQ(rows[2]["pending"], 0);
    EXPECT_TRUE(rows[3]["state"].is_null());

    // The table: a header, then the same perches in the same order, aligned.
    const auto table = ok({"list"});
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(table.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 5u) << table;
    EXPECT_EQ(lines[0].rfind("ID ", 0), 0u) << table;
    const auto state_column = lines[0].find("STATE");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(ids[i - 1] + ' ', 0), 0u) << lines[i];
        EXPECT_NE(lines[i][state_column], ' ') << lines[i];
        EXPECT_EQ(lines[i][state_column - 1], ' ') << lines[i];
    }
    EXPECT_EQ(lines[1].substr(state_column, 11), "(no record)");
    EXPECT_EQ(lines[2].substr(state_column, 4), "live");
    EXPECT_EQ(lines[4].substr(state_column, 12), "(bad record)");

    // Every cell under its heading: a column starts where a heading does.
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 1; i < lines[0].size(); ++i) {
        if (lines[0][i - 1] == ' ' && lines[0][i] != ' ') starts.push_back(i);
    }
    const auto cells = [&](const std::string& line) {
        std::vector<std::string> found;
        for (std::size_t column = 0; column < starts.size(); ++column) {
            const std::size_t end = column + 1 < starts.size() ? starts[column + 1] : line.size();
            std::string cell = starts[column] < line.size()
                                   ? line.substr(starts[column], end - starts[column])
                                   : std::string();
            cell.erase(cell.find_last_not_of(' ') + 1);
            found.push_back(cell);
        }
        return found;
    };
    // Nothing: not compared (the pid of the shell that registered, a mode
    // left to the default, the ages, checked below and in ListShowsAges...).
    using Cells = std::vector<std::optional<std::string>>;
    const Cells expected[] = {
        {"ID", "STATE", "SERVED", "MODE", "SESSION", "PID", "PENDING", "NON-DEFERRED", "NEWEST",
         "READY", "SENTINEL"},
        {"alpha", "(no record)", "-", "-", "-", "-", "0", "0", "-", "no", "-"},
        // No live wrapper holds beta's lock: its record outlived it.
        {"beta", "live (gone)", "-", "live", "s-1", "42", "2", "1", std::nullopt, "yes",
         std::nullopt},
        {"beta-psyche", "psyche", "-", std::nullopt, "-", std::nullopt, "0", "0", "-", "no", "-"},
        {"gamma", "(bad record)", "-", "-", "-", "-", "0", "0", "-", "no", "-"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto found = cells(lines[i]);
        ASSERT_EQ(found.size(), expected[i].size()) << lines[i];
        for (std::size_t column = 0; column < found.size(); ++column) {
            if (expected[i][column]) {
                EXPECT_EQ(found[column], *expected[i][column])
                    << *expected[0][column] << " of " << *expected[i][0] << ": " << lines[i];
            }
        }
    }
    EXPECT_TRUE(cells(lines[2])[8].ends_with("s ago")) << lines[2];
    const std::string age = cells(lines[2]).back();
    ASSERT_FALSE(age.empty());
    EXPECT_EQ(age.back(), 's') << age;
    EXPECT_LT(std::stoi(age), 600) << age;

    EXPECT_EQ(tree(dir / "home"), before) << "listing created or removed something";
    EXPECT_TRUE(testing::read_bytes(veskery() / "beta" / SPOOL_FILE) == spool_before)
        << "listing changed the spool";
}

// The NEWEST cell of the table, for a perch whose newest pending message was
// sent `age` seconds ago (its time set back in the spool).
TEST_F(Cli, ListShowsTheNewestPendingMessageAsAnAge) {
    struct Case {
        std::string perch;
        std::int64_t age;
        std::vector<std::string> shown;  // any of these: the clock goes on between send and list
    };
    const std::vector<Case> cases = {
        {"a-secs", 40, {"40s ago", "41s ago", "42s ago", "43s ago", "44s ago", "45s ago"}},
        {"b-mins", 150, {"2m ago"}},
        {"c-hours", 7300, {"2h ago"}},
        {"d-days", 3 * 86400 + 5, {"3d ago"}},
        {"e-ahead", -600, {"0s ago"}},
    };
    for (const auto& c : cases) {
        ok({"send", c.perch, "--", "waiting"});
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((veskery() / c.perch / SPOOL_FILE).string().c_str(), &db),
                  SQLITE_OK);
        const std::string update =
            "UPDATE messages SET created_at = created_at - " + std::to_string(c.age);
        EXPECT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const auto rows = nlohmann::json::parse(ok({"list", "--json"}));
    const auto table = ok({"list"});
    ASSERT_EQ(rows.size(), cases.size());
    const auto newest_column = table.find("NEWEST");
    ASSERT_NE(newest_column, std::string::npos) << table;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // --json keeps Unix seconds.
        const auto sent = rows[i]["newest_pending_at"].get<std::int64_t>();
        EXPECT_NEAR(static_cast<double>(std::time(nullptr) - sent),
                    static_cast<double>(cases[i].age), 5.0)
            << cases[i].perch;
        const auto line_start = table.find("\n" + cases[i].perch + " ");
        ASSERT_NE(line_start, std::string::npos) << table;
        auto cell = table.substr(line_start + 1 + newest_column);
        cell = cell.substr(0, cell.find("  "));
        EXPECT_NE(std::find(cases[i].shown.begin(), cases[i].shown.end(), cell),
                  cases[i].shown.end())
            << cell << " for " << cases[i].perch << "\n"
            << table;
    }
}

// A perch is served while a listener or the live wrapper holds its lock in
// the perch directory (here this test's process holds it in their place); a
// lock file whose holder has gone serves nobody.
TEST_F(Cli, ListShowsWhoServesEachPerch) {
    ok({"register", "alpha", "--state", "listener"});
    ok({"register", "beta", "--state", "live"});
    ok({"register", "gamma", "--state", "listener"});
    ok({"register", "delta", "--state", "live"});
    ok({"register", "epsilon", "--state", "live"});
    const auto pid = std::to_string(platform::current_process_id());
    auto listener = platform::ProcessLock::try_acquire(veskery() / "alpha" / LISTENER_LOCK_FILE);
    auto wrapper = platform::ProcessLock::try_acquire(veskery() / "beta" / LIVE_LOCK_FILE);
    // A live wrapper holds the listener lock of its perch as well.
    auto own_listener =
        platform::ProcessLock::try_acquire(veskery() / "delta" / LISTENER_LOCK_FILE);
    auto own_wrapper = platform::ProcessLock::try_acquire(veskery() / "delta" / LIVE_LOCK_FILE);
    for (auto* lock : {&listener, &wrapper, &own_listener, &own_wrapper}) {
        ASSERT_TRUE(*lock && (*lock)->has_value());
        ASSERT_TRUE((**lock)->write(pid));
    }
    testing::write_bytes(veskery() / "gamma" / LISTENER_LOCK_FILE, "12345");
    testing::write_bytes(veskery() / "epsilon" / LIVE_LOCK_FILE, "12345");
    const auto before = tree(dir / "home");

    const auto rows = nlohmann::ordered_json::parse(ok({"list", "--json"}));
    ASSERT_EQ(rows.size(), 5u);
    const std::string wrapper_row = R"([{"server":"live wrapper","pid":)" + pid + "}]";
    EXPECT_EQ(rows[0]["served_by"].dump(), R"([{"server":"listener","pid":)" + pid + "}]");
    EXPECT_EQ(rows[1]["served_by"].dump(), wrapper_row);
    EXPECT_EQ(rows[2]["id"], "delta");
    EXPECT_EQ(rows[2]["served_by"].dump(), wrapper_row);
    EXPECT_EQ(rows[3]["served_by"].dump(), "[]");
    EXPECT_EQ(rows[4]["served_by"].dump(), "[]");
    const auto table = ok({"list"});
    EXPECT_NE(table.find("alpha    listener         listener " + pid), std::string::npos) << table;
    EXPECT_NE(table.find("beta     live             live wrapper " + pid), std::string::npos)
        << table;
    // One process, one name, though it holds both locks.
    EXPECT_NE(table.find("delta    live             live wrapper " + pid + " "), std::string::npos)
        << table;
    // A record whose server's lock nobody holds is marked, and served by no one.
    EXPECT_NE(table.find("gamma    listener (gone)  - "), std::string::npos) << table;
    EXPECT_NE(table.find("epsilon  live (gone)      - "), std::string::npos) << table;
    EXPECT_EQ(tree(dir / "home"), before) << "listing created or removed something";

    // The probe let go of every lock it took: a server can take it now.
    EXPECT_TRUE(platform::ProcessLock::try_acquire(veskery() / "gamma" / LISTENER_LOCK_FILE)
                    .value()
                    .has_value());
}

TEST_F(Cli, ListOfAnEmptyHomeIsAnEmptyArray) {
    EXPECT_EQ(ok({"list", "--json"}), "[]\n");
    EXPECT_FALSE(fs::exists(dir / "home")) << "listing a fresh home created it";
    const auto table = ok({"list"});
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;
    EXPECT_EQ(table.rfind("ID ", 0), 0u) << table;
}

}  // namespace
}  // namespace vesk
