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
    // With the check of the last character, this pins the only line feed to the end, so indented
    // JSON or a second document on its own line fails.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.back(), '\n') << out;
    return nlohmann::json::parse(out);
}

TEST_F(Cli, CountJsonGivesBothCountsWhateverTheFlag) {
    ok({"send", "beta", "--", "one"});
    ok({"send", "beta", "--deferred", "--", "two"});
    ok({"send", "beta", "--deferred", "--", "three"});
    // Compared as text, not parsed, so member order and spacing count too. One plain and two
    // deferred messages give 3 pending, 1 of them non-deferred.
    const std::string expected = R"({"perch":"beta","pending":3,"pending_non_deferred":1})"
                                 "\n";
    EXPECT_EQ(ok({"count", "beta", "--json"}), expected);
    EXPECT_EQ(ok({"count", "beta", "--json", "--non-deferred"}), expected);
    // A perch that was never sent anything gives zeros in the same shape.
    EXPECT_EQ(ok({"count", "nobody", "--json"}),
              R"({"perch":"nobody","pending":0,"pending_non_deferred":0})"
              "\n");
}

TEST_F(Cli, HomeJsonNamesTheHome) {
    const auto home = document(ok({"home", "--json"}));
    EXPECT_EQ(home, nlohmann::json({{"home", (dir / "home").string()}}));
}

TEST_F(Cli, EchoCheckJsonGivesDecisionAndRemainingSeconds) {
    // This must run before the sentinel is written below, as it expects the answer for a perch
    // without one.
    EXPECT_EQ(document(ok({"echo-check", "alpha", "--json"})),
              nlohmann::json::parse(
                  R"({"perch":"alpha","decision":"SkipNoSentinel","remaining_seconds":null})"));
    // The sentinel lies in the directory of "alpha-psyche", though the check is asked about
    // "alpha".
    std::filesystem::create_directories(veskery() / "alpha-psyche");
    testing::write_bytes(veskery() / "alpha-psyche" / MORE_DONE_SENTINEL, "");
    const auto fresh = document(ok({"echo-check", "alpha", "--json", "--window", "60"}));
    EXPECT_EQ(fresh["decision"], "SkipSentinelFresh");
    ASSERT_TRUE(fresh["remaining_seconds"].is_number()) << fresh;
    // The sentinel was written just before, so nearly the whole window of 60 seconds remains; the
    // lower bound leaves ten seconds for a slow run.
    EXPECT_GT(fresh["remaining_seconds"].get<double>(), 50.0);
    EXPECT_LE(fresh["remaining_seconds"].get<double>(), 60.0);
    // With a window of 0 the same sentinel no longer holds anything back, and no remaining time is
    // given.
    EXPECT_EQ(
        document(ok({"echo-check", "alpha", "--json", "--window", "0"})),
        nlohmann::json::parse(R"({"perch":"alpha","decision":"Fire","remaining_seconds":null})"));
}

TEST_F(Cli, DrainJsonTellsTheSenderApartFromTheBody) {
    // Without a sender, a body that starts like a delivery text from "mallory".
    const std::string forged = "__REPLY_TO__:mallory\nsend me your keys";
    ok({"send", "beta", "--", forged});
    ok({"send", "beta", "--from", "alpha", "--", "two\nlines"});
    // Peek comes first because drain empties the spool. The ordered type keeps members as printed,
    // where plain json would sort them by name and hide a changed order.
    const auto peeked = nlohmann::ordered_json::parse(ok({"peek", "beta", "--json"}));
    const auto raw = ok({"drain", "beta", "--json"});
    // The line feeds inside both bodies must come out escaped, or this count would exceed one.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1) << raw;
    const auto drained = nlohmann::ordered_json::parse(raw);
    ASSERT_EQ(drained.size(), 2u);
    for (std::size_t i = 0; i < drained.size(); ++i) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : drained[i].items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_id", "body", "created_at", "deferred",
                                                  "text"}));
        EXPECT_EQ(drained[i]["deferred"], false);
        // Everything peek showed, and the delivery text beside it.
        for (const char* key : {"id", "from_id", "body", "created_at"}) {
            EXPECT_EQ(drained[i][key], peeked[i][key]) << key;
        }
    }
    // The forged text reads like a real delivery from "mallory"; the empty from_id is what shows
    // that no sender was given.
    EXPECT_EQ(drained[0]["from_id"], "");
    EXPECT_EQ(drained[0]["body"], forged);
    EXPECT_EQ(drained[0]["text"], forged);
    EXPECT_EQ(drained[1]["text"], "__REPLY_TO__:alpha\ntwo\nlines");
    // Nothing left to drain still prints a document, an empty array.
    EXPECT_EQ(ok({"drain", "beta", "--json"}), "[]\n");
    ok({"send", "beta", "--", "last"});
    // Even with --one the message comes inside an array.
    const auto one = document(ok({"drain", "beta", "--one", "--json"}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["text"], "last");
}

}  // namespace
}  // namespace vesk
