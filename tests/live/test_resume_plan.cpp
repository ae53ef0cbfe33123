// The decisions of `vesk resume` and `vesk spawn`: the kept start of a
// perch's wrapper, where a session comes back, which perches `resume --all`
// starts, the wrapper's command line, and how a worker's wrapper ended.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live/live_files.hpp"
#include "live/live_loop.hpp"
#include "live/live_start.hpp"
#include "live/resume_plan.hpp"
#include "live/worker_report.hpp"
#include "perch/file_names.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

// Absolute, because parse_live_start refuses a relative directory. The space in the name must
// survive the trip through text as well.
const std::filesystem::path WORK = std::filesystem::temp_directory_path() / "work dir";

TEST(LiveStart, TextReadsBackAndKeepsItsDirectoryAcrossStarts) {
    // The space, the quotes and the newline are characters that break if arguments are joined or
    // written without escaping.
    const LiveStart start{WORK, "claude", {"--model", "x y", "", "\"quoted\"\n"}};
    EXPECT_EQ(parse_live_start(live_start_text(start)).value(), start);
    const LiveStart no_args{WORK, "agent", {}};
    EXPECT_EQ(parse_live_start(live_start_text(no_args)).value(), no_args);

    // The first start's directory stays; the agent and its arguments are the latest.
    const auto first = next_live_start(std::nullopt, WORK, "claude", {"-a"});
    EXPECT_EQ(first, (LiveStart{WORK, "claude", {"-a"}}));
    // Traced: the kept directory WORK wins over WORK/elsewhere, while the agent becomes "other"
    // and the old "-a" is dropped, not merged with the new empty list.
    const auto later = next_live_start(first, WORK / "elsewhere", "other", {});
    EXPECT_EQ(later, (LiveStart{WORK, "other", {}}));
}

TEST(LiveStart, MalformedDocumentsAreRefusedNamingWhat) {
    // An absolute directory on this system, as a JSON string.
    const std::string dir = nlohmann::json(WORK.generic_string()).dump();
    // Each row spoils one thing, and `names` is a piece of text the error must contain. `dir`
    // already carries its JSON quotes from dump(), so the rows splice it in without adding any.
    const struct {
        std::string text;
        std::string names;
    } cases[] = {
        {"", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"agent":"a","agent_args":[]})", "dir"},
        {R"({"dir":"relative","agent":"a","agent_args":[]})", "absolute"},
        {R"({"dir":)" + dir + R"(,"agent_args":[]})", "agent"},
        {R"({"dir":)" + dir + R"(,"agent":1,"agent_args":[]})", "agent"},
        {R"({"dir":)" + dir + R"(,"agent":"a"})", "agent_args"},
        {R"({"dir":)" + dir + R"(,"agent":"a","agent_args":[1]})", "argument"},
    };
    for (const auto& c : cases) {
        const auto read = parse_live_start(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_NE(read.error().find(c.names), std::string::npos) << c.text << ": " << read.error();
    }
}

TEST(LiveStart, FileIsReadWrittenAndMissingIsNothing) {
    testing::TempDir dir;
    // A missing file is a success that holds nothing, not an error: a perch may have no kept start
    // yet. value() would throw if it were reported as a failure.
    EXPECT_EQ(read_live_start(dir.path()).value(), std::nullopt);
    const LiveStart start{dir.path(), "claude", {"--x"}};
    ASSERT_TRUE(write_live_start(dir.path(), start).has_value());
    EXPECT_EQ(read_live_start(dir.path()).value(), start);
    { std::ofstream(dir / LIVE_START_FILE) << "{"; }
    // The stream above is closed at the end of its block, so the lone brace is on disk before this
    // read. Unlike a missing file, a broken one is an error.
    const auto bad = read_live_start(dir.path());
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("malformed"), std::string::npos) << bad.error();
    // A directory where the file should be cannot be written over.
    testing::TempDir other;
    // The child "x" keeps the directory from being empty, so a plain remove could not clear the
    // way for the file either.
    std::filesystem::create_directories(other / LIVE_START_FILE / "x");
    EXPECT_FALSE(write_live_start(other.path(), start).has_value());
}

TEST(LiveCommandLine, ResumesWithTheKeptAgentAndArguments) {
    using Words = std::vector<std::string>;
    // Without a kept start no agent is named and no "--" is added; the wrapper is left to its own
    // defaults.
    EXPECT_EQ(live_command_line("/bin/vesk", "lead", std::nullopt, false),
              (Words{"/bin/vesk", "live", "lead"}));
    const LiveStart start{WORK, "stand-in", {"--log", "x", "--"}};
    // The first "--" ends the wrapper's own options. The kept arguments follow it unchanged,
    // including a "--" of their own, which must not be taken for the separator or dropped.
    EXPECT_EQ(
        live_command_line("/bin/vesk", "lead", start, false),
        (Words{"/bin/vesk", "live", "lead", "--agent", "stand-in", "--", "--log", "x", "--"}));
    // "--fresh" has to stand before the separator; after it, it would be one more argument for the
    // agent.
    EXPECT_EQ(live_command_line("/bin/vesk", "lead-w1", start, true),
              (Words{"/bin/vesk", "live", "lead-w1", "--fresh", "--agent", "stand-in", "--",
                     "--log", "x", "--"}));
}

TEST(ResumeWhere, FromTheAskAndTheTerminal) {
    // The flags of an ask are, in order: in a multiplexer, here, window, split. With no place
    // asked for, the multiplexer decides: a window inside one, this terminal outside. Asking for
    // "here" works in both, a window or a split needs the multiplexer, and naming two places is
    // refused even inside it.
    const struct {
        ResumeAsk ask;
        std::optional<ResumeWhere> where;  // nothing: refused
    } cases[] = {
        {{false, false, false, false}, ResumeWhere::ThisTerminal},
        {{true, false, false, false}, ResumeWhere::Window},
        {{true, true, false, false}, ResumeWhere::ThisTerminal},
        {{false, true, false, false}, ResumeWhere::ThisTerminal},
        {{true, false, true, false}, ResumeWhere::Window},
        {{true, false, false, true}, ResumeWhere::Split},
        {{false, false, true, false}, std::nullopt},  // no tmux to open a window in
        {{false, false, false, true}, std::nullopt},
        {{true, true, true, false}, std::nullopt},  // two places at once
        {{true, false, true, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto where = resume_where(c.ask);
        // Prints the four flags, since the rows have no names to tell a failing one by.
        const auto text = ::testing::PrintToString(
            std::vector<bool>{c.ask.in_multiplexer, c.ask.here, c.ask.window, c.ask.split});
        if (c.where) {
            EXPECT_EQ(where.value(), *c.where) << text;
        } else {
            EXPECT_FALSE(where.has_value()) << text;
        }
    }
}

// Only the state varies between these records; the mode is given the same word so that the two
// never disagree.
InfoJson record_in(PerchState state) {
    return InfoJson::make("p", json_text(state), 1, "sid", state, std::nullopt);
}

TEST(AllVerdict, OnlyALiveRecordThatNothingServesIsStarted) {
    const std::vector<PerchServer> none;
    const std::vector<PerchServer> wrapper{{ServerKind::LiveWrapper, "42"}};
    const std::vector<PerchServer> waiter{{ServerKind::WakeHook, "7"}};
    // Servers are judged before the state: a listener record with a live wrapper is Served, not
    // NotLive. Only when nothing serves does the state count, and then Live alone leads to Start.
    const struct {
        std::optional<InfoJson> record;
        std::vector<PerchServer> servers;
        AllVerdict verdict;
        std::string says;
    } cases[] = {
        {record_in(PerchState::Live), none, AllVerdict::Start, ""},
        {record_in(PerchState::Live), wrapper, AllVerdict::Served, "live wrapper (process 42)"},
        {record_in(PerchState::Live), waiter, AllVerdict::Served, "wake hook (process 7)"},
        {record_in(PerchState::Listener), none, AllVerdict::NotLive, "not live (listener)"},
        {record_in(PerchState::Working), none, AllVerdict::NotLive, "not live (working)"},
        {record_in(PerchState::Listener), wrapper, AllVerdict::Served, "live wrapper"},
        {std::nullopt, none, AllVerdict::NoRecord, "no readable record"},
    };
    for (const auto& c : cases) {
        const auto verdict = all_verdict(c.record, c.servers);
        EXPECT_EQ(verdict, c.verdict) << c.says;
        // The explanation is built from the same record and servers as the verdict, so it can name
        // the process or the state behind it.
        EXPECT_NE(all_verdict_text(verdict, c.record, c.servers).find(c.says), std::string::npos)
            << all_verdict_text(verdict, c.record, c.servers);
    }
}

TEST(ResumeRefusal, NamesWhoServesThePerch) {
    // Nothing returned means the resume may go ahead.
    EXPECT_EQ(resume_refusal("p", record_in(PerchState::Live), {}), std::nullopt);
    const auto served =
        resume_refusal("p", record_in(PerchState::Live), {{ServerKind::Listener, "9"}});
    ASSERT_TRUE(served.has_value());
    EXPECT_NE(served->find("listener (process 9)"), std::string::npos) << *served;
    // A perch without a record is refused even though nothing serves it.
    EXPECT_TRUE(resume_refusal("p", std::nullopt, {}).has_value());
}

// A perch directory under a temporary "veskery" holding `record`.
std::filesystem::path perch_with(const testing::TempDir& base, const InfoJson& record) {
    // The directory takes the record's id as its name, so perches made under one base are siblings
    // and a parent can be found by its id.
    const auto dir = base / record.vesk_id;
    std::filesystem::create_directories(dir);
    testing::write_bytes(dir / PERCH_RECORD_FILE, to_json(record));
    return dir;
}

TEST(ReportWorkerEnd, TheParentTheRecordNamesGetsOneMessageFromTheWorker) {
    testing::TempDir base;
    auto worker = InfoJson::make("lead-w1", "live", 1, "s", PerchState::Live, std::nullopt);
    worker.parent_id = "lead";
    const auto dir = perch_with(base, worker);
    // A parent that was forgotten is told nothing, and no perch is made for it.
    ASSERT_TRUE(report_worker_end(dir, WrapperEnd::AgentQuit).has_value());
    // The report above still succeeded: a parent that is gone is not an error for the worker.
    EXPECT_FALSE(std::filesystem::exists(base / "lead"));
    (void)perch_with(base, InfoJson::make("lead", "live", 2, "", PerchState::Live, std::nullopt));
    // Two lines, so that the message shows whether only the last one is quoted.
    testing::write_bytes(dir / LIVE_LOG_FILE, "10:00 started\n10:05 the agent quit: ending\n");
    ASSERT_TRUE(report_worker_end(dir, WrapperEnd::AgentQuit).has_value());
    const auto told = peek_all("lead", base.path()).value();
    // Two reports were made but one message is here: the first, sent before "lead" had a perch,
    // was dropped and not held back for later.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].from_id, "lead-w1");
    EXPECT_EQ(told[0].body,
              "Worker lead-w1 ended: the agent quit. Last line of its live.log: 10:05 the agent "
              "quit: ending");
}

TEST(ReportWorkerEnd, NothingWithoutAParentAndALineForABadRecord) {
    testing::TempDir base;
    const auto lone =
        perch_with(base, InfoJson::make("solo", "live", 1, "", PerchState::Live, std::nullopt));
    EXPECT_TRUE(report_worker_end(lone, WrapperEnd::Stopped).has_value());
    // No spool was made for anyone.
    std::vector<std::filesystem::path> entries;
    // Walks the whole tree, so a spool made at any depth would show up as an extra entry.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base.path())) {
        entries.push_back(std::filesystem::relative(entry.path(), base.path()));
    }
    // The order is fixed without sorting, because each level holds a single entry and a directory
    // is visited before its content.
    EXPECT_EQ(entries, (std::vector<std::filesystem::path>{"solo", "solo/info.json"}));
    auto odd = InfoJson::make("odd-w1", "live", 1, "", PerchState::Live, std::nullopt);
    // Unlike a parent that does not exist, a parent id that is malformed makes the report fail,
    // and the error quotes it.
    odd.parent_id = "not an id";
    const auto refused = report_worker_end(perch_with(base, odd), WrapperEnd::GaveUp);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("not an id"), std::string::npos) << refused.error();
    // No perch was made under this name, so there is no record to read and the worker's parent
    // cannot be known.
    const auto missing = report_worker_end(base / "nobody", WrapperEnd::GaveUp);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("cannot read"), std::string::npos) << missing.error();
}

TEST(WrapperEnd, FromTheStatusAndTheSignalsThatCame) {
    // The signals matter only when the status is LIVE_EXIT_DONE. There a hangup outranks a stop,
    // so both together give TerminalClosed, and neither gives AgentQuit. A failed wrapper stays
    // Failed even if a stop came, so the failure is not hidden behind an ordinary ending.
    const struct {
        int status;
        bool stop;
        bool hangup;
        WrapperEnd end;
    } cases[] = {
        {LIVE_EXIT_DONE, false, false, WrapperEnd::AgentQuit},
        {LIVE_EXIT_DONE, true, false, WrapperEnd::Stopped},
        {LIVE_EXIT_DONE, false, true, WrapperEnd::TerminalClosed},
        {LIVE_EXIT_DONE, true, true, WrapperEnd::TerminalClosed},
        {LIVE_EXIT_GAVE_UP, false, false, WrapperEnd::GaveUp},
        {LIVE_EXIT_FAILED, false, false, WrapperEnd::Failed},
        {LIVE_EXIT_FAILED, true, false, WrapperEnd::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrapper_end(c.status, c.stop, c.hangup), c.end)
            << c.status << " " << c.stop << " " << c.hangup;
    }
}

}  // namespace
}  // namespace vesk
