// `vesk prune` and `vesk send --ttl`: delivered history goes only when asked,
// pending messages never, and a lifetime makes a message expire.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Cli = testing::CliTest;

// Rows of the spool, delivered or not, read with SQLite directly.
std::int64_t row_count(const fs::path& base, const std::string& perch) {
    auto db = open_spool(perch, base);
    EXPECT_TRUE(db.has_value());
    auto statement = sqlite::prepare(db->get(), "SELECT COUNT(*) FROM messages");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(sqlite::step(*statement).value_or(false));
    return sqlite3_column_int64(statement->get(), 0);
}

TEST_F(Cli, PruneDeletesDeliveredHistoryOnly) {
    for (const char* body : {"one", "two", "three"}) ok({"send", "beta", "--", body});
    ok({"send", "beta", "--deferred", "--", "deferred"});
    ok({"send", "beta", "--", "pending"});
    ok({"mark", "beta", "1", "2", "3"});
    // Nothing was sent more than an hour ago; then two delivered messages and
    // the deferred one were, two hours ago.
    EXPECT_EQ(ok({"prune", "beta", "--older-than", "3600"}), "0\n");
    EXPECT_EQ(row_count(veskery(), "beta"), 5);
    {
        auto db = open_spool("beta", veskery());
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(sqlite::execute(db->get(),
                                    "UPDATE messages SET created_at = created_at - 7200 "
                                    "WHERE id IN (1, 2, 4)")
                        .has_value());
    }
    const auto peeked = ok({"peek", "beta", "--json"});
    EXPECT_EQ(ok({"prune", "beta", "--older-than", "3600"}), "2\n");
    EXPECT_EQ(row_count(veskery(), "beta"), 3);
    EXPECT_EQ(ok({"prune", "beta"}), "1\n");
    EXPECT_EQ(row_count(veskery(), "beta"), 2);
    EXPECT_EQ(ok({"peek", "beta", "--json"}), peeked);
    EXPECT_EQ(ok({"count", "beta", "--json"}),
              R"({"perch":"beta","pending":2,"pending_non_deferred":1})"
              "\n");
    EXPECT_EQ(ok({"prune", "beta", "--vacuum"}), "0\n");
    EXPECT_EQ(ok({"peek", "beta", "--json"}), peeked);
    // A perch with no spool has nothing to prune and gets no spool.
    EXPECT_EQ(ok({"prune", "nobody"}), "0\n");
    EXPECT_FALSE(fs::exists(veskery() / "nobody"));
}

TEST_F(Cli, PruneAllGoesThroughEveryPerchWithASpool) {
    ok({"send", "alpha", "--", "a"});
    ok({"send", "alpha", "--", "b"});
    ok({"send", "gamma", "--", "c"});
    ok({"drain", "alpha"});
    ok({"drain", "gamma"});
    ok({"send", "gamma", "--", "still pending"});
    ok({"register", "beta", "--state", "live"});  // a perch without a spool
    // Nothing was sent more than an hour ago.
    EXPECT_EQ(ok({"prune", "--all", "--older-than", "3600"}), "alpha\t0\ngamma\t0\n(total)\t0\n");
    EXPECT_EQ(ok({"prune", "--all", "--vacuum"}), "alpha\t2\ngamma\t1\n(total)\t3\n");
    EXPECT_FALSE(fs::exists(veskery() / "beta" / SPOOL_FILE));
    EXPECT_EQ(ok({"prune", "--all"}), "alpha\t0\ngamma\t0\n(total)\t0\n");
    EXPECT_EQ(ok({"drain", "gamma"}), "still pending\n");
}

TEST_F(Cli, PruneUsageErrors) {
    const std::vector<std::vector<std::string>> commands = {
        {"prune"},
        {"prune", "beta", "--all"},
        {"prune", "beta", "--older-than", "-1"},
        {"prune", "beta", "--older-than", "soon"},
        {"prune", "beta", "--older-than", "1.5"},
        {"prune", "beta", "--older-than", "99999999999999999999"},
    };
    for (const auto& args : commands) {
        const auto run = vesk(args);
        EXPECT_NE(run.status, 0) << args.back();
        EXPECT_NE(run.status, 1) << args.back() << ": usage errors keep CLI11's own status";
    }
    EXPECT_EQ(vesk({"prune", "../x"}).status, 1);
}

TEST_F(Cli, TtlStoresALifetimeAndRefusesBadOnes) {
    ok({"send", "beta", "--ttl", "0", "--", "forever"});
    ok({"send", "beta", "--", "also forever"});
    ok({"send", "beta", "--ttl", "3600", "--", "an hour"});
    auto db = open_spool("beta", veskery());
    ASSERT_TRUE(db.has_value());
    auto statement = sqlite::prepare(db->get(), "SELECT ttl_seconds FROM messages ORDER BY id");
    ASSERT_TRUE(statement.has_value());
    std::vector<std::int64_t> lifetimes;
    while (sqlite::step(*statement).value_or(false)) {
        lifetimes.push_back(sqlite3_column_int64(statement->get(), 0));
    }
    EXPECT_EQ(lifetimes, (std::vector<std::int64_t>{0, 0, 3600}));

    for (const std::string ttl : {"-1", "x", "1.5", "", "99999999999999999999"}) {
        const auto run = vesk({"send", "beta", "--ttl", ttl, "--", "never stored"});
        EXPECT_NE(run.status, 0) << ttl;
        EXPECT_NE(run.status, 1) << ttl << ": usage errors keep CLI11's own status";
    }
    EXPECT_EQ(ok({"count", "beta"}), "3\n");

    // A lifetime already over: the message stops counting and the next drain
    // purges it instead of handing it out.
    ASSERT_TRUE(sqlite::execute(db->get(),
                                "UPDATE messages SET created_at = created_at - 7200 "
                                "WHERE ttl_seconds = 3600")
                    .has_value());
    EXPECT_EQ(ok({"count", "beta"}), "2\n");
    EXPECT_EQ(ok({"drain", "beta"}), "forever\nalso forever\n");
    EXPECT_EQ(row_count(veskery(), "beta"), 2);
}

}  // namespace
}  // namespace vesk
