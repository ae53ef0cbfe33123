// Worker ids (the choice of the next number and its claim), the order in
// which a listing shows a family, and what a worker's parent is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "perch/worker.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

// The text must be one that PerchId::parse accepts; a rejection is not handled here.
PerchId id(std::string_view text) {
    return PerchId::parse(text).value();
}

// Names are compared whole: with "lead-w1" and "lead-w3" taken the answer is 2, and "lead-w01"
// does not occupy number 1.
TEST(NextWorkerNumber, SmallestNumberWhoseNameIsNotTaken) {
    const struct {
        std::vector<std::string> taken;
        std::uint64_t next;
    } cases[] = {
        {{}, 1},
        {{"lead"}, 1},
        {{"lead", "lead-w1"}, 2},
        {{"lead-w1", "lead-w2", "lead-w3"}, 4},
        {{"lead-w2", "lead-w3"}, 1},  // a gap is filled from below
        {{"lead-w1", "lead-w3"}, 2},
        {{"lead-w01", "lead-w1x", "other-w1", "lead-w"}, 1},  // other names rule out nothing
        {{"lead-w1-w1", "lead-w1-psyche"}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_worker_number("lead", c.taken), c.next) << ::testing::PrintToString(c.taken);
    }
}

TEST(ParentOf, TheRecordedParentElseTheOneAWorkerIdNames) {
    using Parent = std::optional<std::string>;
    const struct {
        std::string_view id;
        // nullopt stands for a perch whose record names no parent; then the id alone decides.
        Parent recorded;
        Parent parent;
    } cases[] = {
        {"lead-w1", Parent("lead"), Parent("lead")},
        {"helper", Parent("lead"), Parent("lead")},  // the record decides
        {"lead-w1", Parent("other"), Parent("other")},
        {"lead-w12", std::nullopt, Parent("lead")},       // a worker id alone
        {"lead-w1-w3", std::nullopt, Parent("lead-w1")},  // the last "-w" counts
        {"my-widget", std::nullopt, std::nullopt},
        {"lead", std::nullopt, std::nullopt},
        {"-w1", std::nullopt, std::nullopt},
    };
    // "lead-w1-w3" without a record is cut at its last "-w" and gives "lead-w1", not "lead". "-w1"
    // gives no parent, as nothing stands before the suffix.
    for (const auto& c : cases) {
        EXPECT_EQ(parent_of(c.id, c.recorded), c.parent) << c.id;
    }
}

TEST(WorkerId, ParentSuffixedAndRefusedWhenTooLong) {
    EXPECT_EQ(worker_id(id("lead"), 3).value().str(), "lead-w3");
    EXPECT_EQ(worker_id(id("lead-w1"), 1).value().str(), "lead-w1-w1");
    EXPECT_TRUE(is_worker_perch(worker_id(id("a"), 12).value().view()));
    // An id may have 64 characters. 61 for the parent plus 3 for "-w9" just fits, while "-w10"
    // makes 65 and is refused.
    const std::string longest(64 - 3, 'p');
    EXPECT_EQ(worker_id(id(longest), 9).value().str(), longest + "-w9");
    const auto too_long = worker_id(id(longest), 10);
    ASSERT_FALSE(too_long.has_value());
    // The error has to show the complete id that was too long, so the reader sees which name
    // failed.
    EXPECT_NE(too_long.error().find(longest + "-w10"), std::string::npos) << too_long.error();
}

// A claim creates the directory, and that is what makes the second call move on: w1 and w3 exist,
// so the first call takes w2 and the next one w4.
TEST(ClaimWorkerId, TakesTheNextFreeDirectoryAndNeverOneThatExists) {
    testing::TempDir base;
    std::filesystem::create_directories(base / "lead-w1");  // a worker, record or not
    std::filesystem::create_directories(base / "lead-w3");
    EXPECT_EQ(claim_worker_id(id("lead"), base.path()).value().str(), "lead-w2");
    EXPECT_EQ(claim_worker_id(id("lead"), base.path()).value().str(), "lead-w4");
    EXPECT_TRUE(std::filesystem::is_directory(base / "lead-w2"));
    // The claimed directory holds nothing yet; claiming writes no record into it.
    EXPECT_TRUE(std::filesystem::is_empty(base / "lead-w2"));
    // A file of that name is no free id either.
    { std::ofstream(base / "lead-w5") << "x"; }
    EXPECT_EQ(claim_worker_id(id("lead"), base.path()).value().str(), "lead-w6");
}

// Looking for a free number and creating its directory are separate moments, so callers running
// together can pick the same number. Whoever loses must move on to another one instead of sharing
// it or failing.
TEST(ClaimWorkerId, ClaimsAtOnceGetDistinctIds) {
    testing::TempDir base;
    constexpr int CLAIMS = 16;
    std::vector<std::string> got(CLAIMS);
    std::vector<std::thread> threads;
    for (int i = 0; i < CLAIMS; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run. Each
        // thread writes just its own element of got, which was sized beforehand, so no lock is
        // needed.
        threads.emplace_back([&, i] {
            auto claimed = claim_worker_id(id("lead"), base.path());
            got[static_cast<std::size_t>(i)] =
                claimed ? claimed->str() : "error: " + claimed.error();
        });
    }
    // The results may be read only after every thread has been joined.
    for (auto& thread : threads) thread.join();
    const std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(CLAIMS)) << ::testing::PrintToString(got);
    // Distinct ids are not enough: the numbers must also run from 1 to 16 without a gap, so a lost
    // race does not waste a number.
    for (int n = 1; n <= CLAIMS; ++n) {
        EXPECT_TRUE(distinct.contains("lead-w" + std::to_string(n))) << n;
    }
}

// A base directory that does not exist is reported as an error, not created on the way.
TEST(ClaimWorkerId, FailsWithALineWhenTheHomeCannotBeListed) {
    testing::TempDir base;
    const auto claimed = claim_worker_id(id("lead"), base / "missing");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_NE(claimed.error().find("cannot list"), std::string::npos) << claimed.error();
}

// The listing as "depth:id" words.
std::vector<std::string> listing(const std::vector<FamilyMember>& members) {
    std::vector<std::string> words;
    // place.index refers to a position in the vector passed in, so ids must be looked up in that
    // same vector. Depth 0 is the top level.
    for (const auto& place : family_order(members)) {
        words.push_back(std::to_string(place.depth) + ":" + members[place.index].id);
    }
    return words;
}

TEST(FamilyOrder, WorkersFollowTheirParentAndEveryMemberAppearsOnce) {
    using Words = std::vector<std::string>;
    // A member is its id and its parent, with {} for no parent. Members of equal rank keep the
    // order in which they were given.
    const struct {
        std::vector<FamilyMember> members;
        Words order;
    } cases[] = {
        {{}, {}},
        {{{"a", {}}, {"b", {}}}, {"0:a", "0:b"}},
        {{{"a", {}}, {"a-w1", "a"}, {"a-w2", "a"}, {"b", {}}}, {"0:a", "1:a-w1", "1:a-w2", "0:b"}},
        // Sorted ids put "b" between a worker and its parent: the worker still follows it.
        {{{"a-w1", "c"}, {"b", {}}, {"c", {}}}, {"0:b", "0:c", "1:a-w1"}},
        // A worker of a worker sits deeper.
        {{{"a", {}}, {"a-w1", "a"}, {"a-w1-w1", "a-w1"}, {"a-w2", "a"}},
         {"0:a", "1:a-w1", "2:a-w1-w1", "1:a-w2"}},
        // A parent that is gone, or the member itself: at the top.
        {{{"a-w1", "gone"}, {"self", "self"}}, {"0:a-w1", "0:self"}},
        // A loop of parents: each member of it, and what hangs below it, at the top.
        {{{"x", "y"}, {"y", "x"}, {"z", "x"}}, {"0:x", "0:y", "0:z"}},
    };
    // In the loop case x and y name each other and z names x, so none of them leads up to a
    // top-level member. All three are still listed, at depth 0, rather than dropped or followed
    // forever.
    for (const auto& c : cases) {
        EXPECT_EQ(listing(c.members), c.order);
    }
}

TEST(WorkerMessages, NameTheWorkerHowItEndedAndTheLastLogLine) {
    const struct {
        WrapperEnd end;
        std::string_view said;
    } ends[] = {
        {WrapperEnd::AgentQuit, "the agent quit"},
        {WrapperEnd::Stopped, "it was stopped"},
        {WrapperEnd::TerminalClosed, "its terminal closed"},
        {WrapperEnd::GaveUp, "the agent kept failing and the wrapper gave up"},
        {WrapperEnd::Failed, "the wrapper failed"},
    };
    for (const auto& c : ends) {
        // The log line is quoted as it stands at the end of the message, with no full stop added
        // after it.
        EXPECT_EQ(worker_ended_message("lead-w1", c.end, "12:00 the agent quit: ending"),
                  "Worker lead-w1 ended: " + std::string(c.said) +
                      ". Last line of its live.log: 12:00 the agent quit: ending");
    }
    // With an empty log line the whole second sentence is left out, so the message does not end in
    // a label with nothing behind it.
    EXPECT_EQ(worker_ended_message("lead-w1", WrapperEnd::AgentQuit, ""),
              "Worker lead-w1 ended: the agent quit.");
    EXPECT_EQ(worker_resumed_message("lead-w2", "window @3 (pane %7)"),
              "Worker lead-w2 was resumed in window @3 (pane %7).");
}

// "one\ntwo\n\n\n" gives "two", since empty lines at the end are passed over; text made of nothing
// but line breaks gives an empty result. In "one\r\ntwo\r\n" the carriage return is not part of
// the line.
TEST(LastLine, TheLastLineThatIsNotEmpty) {
    const struct {
        std::string_view text;
        std::string_view last;
    } cases[] = {
        {"", ""},
        {"\n\n", ""},
        {"one", "one"},
        {"one\ntwo\n", "two"},
        {"one\ntwo\n\n\n", "two"},
        {"one\r\ntwo\r\n", "two"},
        {"one\ntwo", "two"},
    };
    for (const auto& c : cases) {
        // PrintToString shows line breaks as escapes, so a failing case can be told apart from its
        // neighbours.
        EXPECT_EQ(last_line(c.text), c.last) << ::testing::PrintToString(std::string(c.text));
    }
}

}  // namespace
}  // namespace vesk
