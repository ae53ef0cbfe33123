// The --json forms of the tool: one JSON document and a line feed each, with
// exactly the documented members.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"

namespace vesk {
namespace {

using Cli = testing::CliTest;

// The output as one JSON document: exactly one line feed, at its end.
nlohmann::json document(const std::string& out) {
    // Together the two checks rule out output spread over several lines. They are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.back(), '\n') << out;
    return nlohmann::json::parse(out);
}

// Three messages are sent, two of them deferred, hence 3 pending and 1 non-deferred. The raw text
// is compared, which pins the member order and the line feed as well; --non-deferred must not
// change it, and a perch nothing was sent to gives zeros.
TEST_F(Cli, CountJsonGivesBothCountsWhateverTheFlag) {
    ok({"send", "beta", "--", "one"});
    ok({"send", "beta", "--deferred", "--", "two"});
    ok({"send", "beta", "--deferred", "--", "three"});
    const std::string expected = R"({"perch":"beta","pending":3,"pending_non_deferred":1})"
                                 "\n";
    EXPECT_EQ(ok({"count", "beta", "--json"}), expected);
    EXPECT_EQ(ok({"count", "beta", "--json", "--non-deferred"}), expected);
    EXPECT_EQ(ok({"count", "nobody", "--json"}),
              R"({"perch":"nobody","pending":0,"pending_non_deferred":0})"
              "\n");
}

TEST_F(Cli, HomeJsonNamesTheHome) {
    const auto home = document(ok({"home", "--json"}));
    // Comparing the whole object makes an additional member fail the test too.
    EXPECT_EQ(home, nlohmann::json({{"home", (dir / "home").string()}}));
}

// Walks through three decisions in order: no sentinel file, a sentinel just written within a 60
// second window, and the same file with a window of 0. Only the middle one has seconds remaining;
// the others give null.
TEST_F(Cli, EchoCheckJsonGivesDecisionAndRemainingSeconds) {
    EXPECT_EQ(document(ok({"echo-check", "alpha", "--json"})),
              nlohmann::json::parse(
                  R"({"perch":"alpha","decision":"SkipNoSentinel","remaining_seconds":null})"));
    std::filesystem::create_directories(veskery() / "alpha-psyche");
    testing::write_bytes(veskery() / "alpha-psyche" / MORE_DONE_SENTINEL, "");
    const auto fresh = document(ok({"echo-check", "alpha", "--json", "--window", "60"}));
    EXPECT_EQ(fresh["decision"], "SkipSentinelFresh");
    // Stops the test here, because get<double>() throws on null.
    ASSERT_TRUE(fresh["remaining_seconds"].is_number()) << fresh;
    // The exact value depends on the time since the file was written, so up to ten seconds of
    // delay are allowed for.
    EXPECT_GT(fresh["remaining_seconds"].get<double>(), 50.0);
    EXPECT_LE(fresh["remaining_seconds"].get<double>(), 60.0);
    EXPECT_EQ(
        document(ok({"echo-check", "alpha", "--json", "--window", "0"})),
        nlohmann::json::parse(R"({"perch":"alpha","decision":"Fire","remaining_seconds":null})"));
}

}  // namespace
}  // namespace vesk
