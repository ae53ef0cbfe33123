// The tool when its standard output cannot be written: every command exits 1
// with one "vesk: cannot write output: ..." line, and a drain leaves what it
// drained pending for the next drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"

namespace vesk {
namespace {

using testing::CliInput;
using testing::CliOutput;
using testing::CliRun;

// Runs commands with a standard output that refuses writes and checks how they fail and what stays
// in the spool. Messages are sent with a working output first, then vesk_with() runs a command on
// a broken one, expect_output_failure() judges the result, and ok() reads the spool again through
// a working output.
class CliOutputFailure : public testing::CliTest {
  protected:
    void SetUp() override {
        if (platform::is_windows()) {
            GTEST_SKIP() << "needs /dev/full, FIFOs and the POSIX shell's descriptor handling";
        }
    }

    void expect_output_failure(const CliRun& run, const std::string& what) {
        EXPECT_EQ(run.status, 1) << what << ": " << run.err;
        // rfind with position 0 matches only at the start, so nothing may be printed before the
        // error.
        EXPECT_EQ(run.err.rfind("vesk: cannot write output: ", 0), 0u) << what << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
    }
};

TEST_F(CliOutputFailure, DrainThatCannotWriteLeavesEveryMessagePending) {
    const std::vector<std::vector<std::string>> modes = {
        {"drain", "beta"},
        {"drain", "beta", "--json"},
        {"drain", "beta", "--one"},
        {"drain", "beta", "--one", "--json"},
        {"drain", "beta", "--non-deferred"},
        {"drain", "beta", "--non-deferred", "--json"},
    };
    // The three fail differently: /dev/full opens but has no space for a write, a closed pipe has
    // no reader, and a closed output has no descriptor at all.
    const std::vector<std::pair<CliOutput, std::string>> outputs = {
        {CliOutput::Full, "/dev/full"},
        {CliOutput::ClosedPipe, "closed pipe"},
        {CliOutput::Closed, "closed standard output"},
    };
    ok({"send", "beta", "--from", "alpha", "--", "first"});
    ok({"send", "beta", "--deferred", "--", "second"});
    ok({"send", "beta", "--", "third"});
    // Peeking consumes nothing, so this snapshot can be compared after each of the 18 failed
    // drains.
    const auto before = ok({"peek", "beta", "--json"});
    for (const auto& mode : modes) {
        for (const auto& [output, name] : outputs) {
            std::string what;
            for (const auto& arg : mode) what += arg + ' ';
            what += "into " + name;
            expect_output_failure(vesk_with(mode, "", CliInput::Text, output), what);
            EXPECT_EQ(ok({"count", "beta"}), "3\n") << what;
            // The count alone would miss a message that was changed or replaced; the full listing
            // shows it.
            EXPECT_EQ(ok({"peek", "beta", "--json"}), before) << what;
        }
    }
    // The next drain that can write hands every message out, in order.
    EXPECT_EQ(ok({"drain", "beta"}), "__REPLY_TO__:alpha\nfirst\nsecond\nthird\n");
    // Once the output has been written, the messages do stop being pending.
    EXPECT_EQ(ok({"count", "beta"}), "0\n");
}

TEST_F(CliOutputFailure, EveryCommandThatPrintsFailsOnAFullDevice) {
    // A plain peek at an empty spool prints nothing and so could not fail; the message gives it
    // something to write. In the same way info needs alpha's record.
    ok({"send", "beta", "--", "hello"});
    ok({"register", "alpha", "--state", "live", "--session", "s1", "--pid", "7"});
    const std::vector<std::vector<std::string>> commands = {
        {"peek", "beta"},
        {"peek", "beta", "--json"},
        {"count", "beta"},
        {"count", "beta", "--json"},
        {"info", "alpha"},
        {"home"},
        {"home", "--json"},
        {"echo-check", "alpha"},
        {"echo-check", "alpha", "--json"},
        {"--help"},
        {"send", "--help"},
        {"--version"},
    };
    for (const auto& args : commands) {
        expect_output_failure(vesk_with(args, "", CliInput::Text, CliOutput::Full), args.front());
    }
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
}

TEST_F(CliOutputFailure, EmptyDrainWritesNothingAndSucceeds) {
    // With no message there is nothing to write in plain form, so the full device is never
    // noticed. The JSON form below still prints a result for an empty spool and must fail.
    const auto run = vesk_with({"drain", "beta"}, "", CliInput::Text, CliOutput::Full);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_output_failure(
        vesk_with({"drain", "beta", "--json"}, "", CliInput::Text, CliOutput::Full),
        "empty JSON drain");
}

}  // namespace
}  // namespace vesk
