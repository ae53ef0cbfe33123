// `vesk mark`: the pending ids are marked, the others named on standard error
// with status 3, and a perch that does not exist is not created.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "spool/spool.hpp"
#include "spool/sqlite.hpp"
#include "spool/store.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using CliMark = testing::CliTest;

constexpr const char* NOT_PENDING =
    "vesk: not pending (unknown, delivered already or expired), left as they were:";

TEST_F(CliMark, MarksThePendingIdsAndNamesTheOthers) {
    struct Case {
        std::vector<std::string> ids;
        int status;
        std::string named;  // after NOT_PENDING; empty: no line
        std::string left;   // the bodies still pending afterwards, as drain prints them
    };
    // Each case starts from: 1 delivered, 2 and 3 pending, 4 expired.
    const std::vector<Case> cases = {
        {{"2", "3"}, 0, "", ""},
        {{"3", "3", "3"}, 0, "", "two\n"},
        {{"1", "2"}, 3, " 1", "three\n"},
        {{"4"}, 3, " 4", "two\nthree\n"},
        {{"999", "3", "-5", "999"}, 3, " 999 -5", "two\n"},
        {{"1", "4", "0"}, 3, " 1 4 0", "two\nthree\n"},
    };
    for (const auto& c : cases) {
        testing::TempDir home;
        testing::ScopedEnv env("RUQ_HOME", home.path().string());
        for (const char* body : {"one", "two", "three"}) ok({"send", "beta", "--", body});
        ok({"send", "beta", "--ttl", "60", "--", "four"});
        ok({"drain", "beta", "--one"});
        {
            auto db = open_spool("beta", home / VESKERY_DIR_NAME);
            ASSERT_TRUE(db.has_value());
            ASSERT_TRUE(sqlite::execute(db->get(),
                                        "UPDATE messages SET created_at = created_at - 3600 "
                                        "WHERE id = 4")
                            .has_value());
        }
        std::vector<std::string> args = {"mark", "beta"};
        args.insert(args.end(), c.ids.begin(), c.ids.end());
        const auto run = vesk(args);
        EXPECT_EQ(run.status, c.status) << c.named << ": " << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.named.empty() ? "" : NOT_PENDING + c.named + "\n");
        EXPECT_EQ(ok({"drain", "beta"}), c.left) << c.named;
    }
}

TEST_F(CliMark, APerchThatDoesNotExistIsNotCreated) {
    const auto fresh = vesk({"mark", "ghost", "1", "2"});
    EXPECT_EQ(fresh.status, 3);
    EXPECT_EQ(fresh.err, std::string(NOT_PENDING) + " 1 2\n");
    // Not even the home of a fresh machine.
    EXPECT_FALSE(fs::exists(dir / "home"));

    ok({"send", "beta", "--", "one"});
    const auto other = vesk({"mark", "ghost", "1"});
    EXPECT_EQ(other.status, 3);
    EXPECT_FALSE(fs::exists(veskery() / "ghost"));
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
}

}  // namespace
}  // namespace vesk
