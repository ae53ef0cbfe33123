// The tool under careless or hostile input: unreadable standard input, ids out
// of range, and bodies that look like options.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "spool/spool_files.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

using testing::CliInput;
using testing::CliOutput;
using Cli = testing::CliTest;

TEST_F(Cli, SendWithUnreadableInputFailsAndStoresNothing) {
    if (platform::is_windows()) GTEST_SKIP() << "closing descriptor 0 needs the POSIX shell";
    const std::vector<std::pair<CliInput, std::string>> inputs = {
        {CliInput::Closed, "Bad file descriptor"},
        {CliInput::Directory, "Is a directory"},
    };
    for (const auto& [input, reason] : inputs) {
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"send", "beta"}, {"send", "beta", "-"}, {"send", "beta", "--from", "alpha"}}) {
            const auto run = vesk_with(args, "", input, CliOutput::File);
            EXPECT_EQ(run.status, 1) << reason;
            EXPECT_EQ(run.err, "vesk: cannot read standard input: " + reason + "\n");
        }
    }
    // Nothing stored, and no spool made for it either.
    EXPECT_FALSE(std::filesystem::exists(veskery() / "beta" / SPOOL_FILE));
    EXPECT_EQ(ok({"count", "beta"}), "0\n");
}

TEST_F(Cli, MarkRefusesIdsOutsideSixtyFourBits) {
    ok({"send", "beta", "one"});
    for (const std::string id : {"99999999999999999999", "9223372036854775808",
                                 "-9223372036854775809", "1e3", "0x10", "", "12abc"}) {
        const auto run = vesk({"mark", "beta", "1", id});
        EXPECT_NE(run.status, 0) << id;
        EXPECT_NE(run.status, 1) << id << ": usage errors keep CLI11's own status";
        EXPECT_NE(run.err.find("not a message id"), std::string::npos) << id << ": " << run.err;
    }
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
    // The bounds themselves are ids like any other: parsed, and named as not pending.
    const auto bounds = vesk({"mark", "beta", "9223372036854775807", "-9223372036854775808"});
    EXPECT_EQ(bounds.status, 3) << bounds.err;
    EXPECT_NE(bounds.err.find(": 9223372036854775807 -9223372036854775808\n"), std::string::npos)
        << bounds.err;
    EXPECT_EQ(ok({"mark", "beta", "1"}), "");
    EXPECT_EQ(ok({"count", "beta"}), "0\n");
}

TEST_F(Cli, TextAfterDoubleDashIsSentAsItIs) {
    const std::vector<std::string> bodies = {"--help", "--deferred", "-", "--from", "-x y", "--"};
    for (const auto& body : bodies) ok({"send", "beta", "--from", "alpha", "--", body}, "stdin");
    const auto sent = nlohmann::json::parse(ok({"peek", "beta", "--json"}));
    ASSERT_EQ(sent.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(sent[i]["body"], bodies[i]) << bodies[i];
        EXPECT_EQ(sent[i]["from_id"], "alpha") << bodies[i];
    }
    EXPECT_EQ(ok({"count", "beta", "--non-deferred"}), std::to_string(bodies.size()) + "\n");
    // Before any "--", "-" still reads standard input, also when a "--" follows it.
    ok({"send", "gamma", "-"}, "from standard input");
    ok({"send", "gamma", "-", "--"}, "again from standard input");
    EXPECT_EQ(ok({"drain", "gamma"}), "from standard input\nagain from standard input\n");
}

TEST_F(Cli, SendHelpShowsHowToSendUntrustedText) {
    const auto help = ok({"send", "--help"});
    EXPECT_NE(help.find("vesk send beta --from alpha -- \"$TEXT\""), std::string::npos) << help;
    // Without "--" such a body is taken for an option and nothing is sent.
    EXPECT_EQ(vesk({"send", "beta", "--help"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(veskery() / "beta" / SPOOL_FILE));
}

}  // namespace
}  // namespace vesk
