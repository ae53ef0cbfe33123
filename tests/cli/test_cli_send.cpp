// `vesk send` to and from perches without a record: stored with a note on
// standard error, or refused with --require-record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "spool/spool_files.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using CliSend = testing::CliTest;

constexpr const char* RECIPIENT_NOTE_TAIL =
    " (info.json): the message is stored and waits until {}'s spool is read; check the id, or "
    "refuse such a recipient with --require-record\n";

// The note for a recipient `id` that has `what` ("no record", "an unreadable record").
std::string recipient_note(const std::string& id, const std::string& what) {
    std::string tail = RECIPIENT_NOTE_TAIL;
    tail.replace(tail.find("{}"), 2, id);
    return "vesk: note: " + id + " has " + what + tail;
}

std::string sender_note(const std::string& id) {
    return "vesk: note: the sender " + id + " has no record (info.json): a reply waits until " +
           id + "'s spool is read\n";
}

TEST_F(CliSend, StoresForAPerchWithoutARecordAndSaysSo) {
    ok({"register", "agent-a", "--state", "live"});
    ok({"register", "agent-b", "--state", "live"});
    fs::create_directories(veskery() / "broken");
    testing::write_bytes(veskery() / "broken" / PERCH_RECORD_FILE, "{\"vesk_id\":");
    struct Case {
        std::vector<std::string> args;
        std::string to;
        std::string err;
    };
    const std::vector<Case> cases = {
        // The mistyped recipient of the issue: a record exists for agent-b only.
        {{"send", "agnet-b", "--from", "agent-a", "--", "hi"},
         "agnet-b",
         recipient_note("agnet-b", "no record")},
        {{"send", "agent-b", "--from", "agnet-a", "--", "hi"}, "agent-b", sender_note("agnet-a")},
        {{"send", "nobody", "--from", "ghost", "--", "hi"},
         "nobody",
         recipient_note("nobody", "no record") + sender_note("ghost")},
        {{"send", "broken", "--", "hi"},
         "broken",
         recipient_note("broken", "an unreadable record")},
        {{"send", "agent-b", "--from", "agent-a", "--", "hi"}, "agent-b", ""},
        {{"send", "agent-a", "--", "hi"}, "agent-a", ""},
    };
    for (const auto& c : cases) {
        const std::string before = ok({"count", c.to});
        const auto run = vesk(c.args);
        EXPECT_EQ(run.status, 0) << c.args[1] << ": " << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err) << c.args[1];
        EXPECT_EQ(ok({"count", c.to}), std::to_string(std::stoi(before) + 1) + "\n") << c.to;
    }
}

TEST_F(CliSend, RequireRecordRefusesARecipientWithoutOne) {
    ok({"register", "agent-b", "--state", "live"});
    fs::create_directories(veskery() / "broken");
    testing::write_bytes(veskery() / "broken" / PERCH_RECORD_FILE, "not json");
    for (const auto& [to, what] : std::vector<std::pair<std::string, std::string>>{
             {"agnet-b", "no record"}, {"broken", "an unreadable record"}}) {
        // Body on standard input too: refused before it is read.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"send", to, "--require-record", "--", "hi"}, {"send", to, "--require-record"}}) {
            const auto run = vesk(args, "from stdin");
            EXPECT_EQ(run.status, 1) << to;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "vesk: " + to + " has " + what +
                                   " (info.json): nothing sent (--require-record)\n");
        }
        EXPECT_FALSE(fs::exists(veskery() / to / SPOOL_FILE)) << to;
    }
    EXPECT_FALSE(fs::exists(veskery() / "agnet-b"));
    // A recipient with a record is sent to, without a note; a sender without
    // one still only gets its note.
    const auto sent = vesk({"send", "agent-b", "--require-record", "--from", "x", "--", "hi"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.err, sender_note("x"));
    const auto listed = ok({"peek", "agent-b"});
    EXPECT_EQ(listed.rfind("1\tx\t", 0), 0u) << listed;
    EXPECT_TRUE(listed.ends_with("\thi\n")) << listed;
}

TEST_F(CliSend, ARecordThatIsNoFileIsNotReadAndNotedAsUnreadable) {
    // A directory, an empty file, and (where there are FIFOs) a FIFO with no
    // writer, whose opening would block the send for ever.
    fs::create_directories(veskery() / "dir" / PERCH_RECORD_FILE);
    fs::create_directories(veskery() / "empty");
    testing::write_bytes(veskery() / "empty" / PERCH_RECORD_FILE, "");
    std::vector<std::string> perches = {"dir", "empty"};
    if (!platform::is_windows()) {
        fs::create_directories(veskery() / "fifo");
        const auto fifo = veskery() / "fifo" / PERCH_RECORD_FILE;
        ASSERT_EQ(std::system(("mkfifo " + testing::quote_arg(fifo.string())).c_str()), 0);
        perches.push_back("fifo");
    }
    for (const auto& perch : perches) {
        const auto run = vesk({"send", perch, "--", "hi"});
        EXPECT_EQ(run.status, 0) << perch << ": " << run.err;
        EXPECT_EQ(run.err, recipient_note(perch, "an unreadable record")) << perch;
        EXPECT_EQ(ok({"count", perch}), "1\n") << perch;
    }
}

TEST_F(CliSend, AFailedSendPrintsNoNote) {
    // The spool path is taken by a directory: the send fails, and only its error is printed.
    fs::create_directories(veskery() / "ghost" / SPOOL_FILE);
    const auto run = vesk({"send", "ghost", "--", "hi"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("vesk: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("note"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vesk
