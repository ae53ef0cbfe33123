// The live wrapper's decisions that stand on their own: the session id and
// the agent's command line and environment, the restart pauses and the end
// of a crash loop, the bound on waking the companion, the remembered agent,
// the short pulse and the texts it writes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "live/agent_run.hpp"
#include "live/live_log.hpp"
#include "live/live_loop.hpp"
#include "live/wrapper.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each id also goes into a set, where a repeat would not add an element, so a final size of 64
// means that no two were equal.
TEST(LiveRun, NewSessionIdsAreDistinctVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = new_session_uuid();
        ASSERT_TRUE(is_uuid(id)) << id;
        // In the 8-4-4-4-12 form the third group starts at index 8 + 1 + 4 + 1 = 14 and the fourth
        // at 14 + 4 + 1 = 19. The `is_uuid` assertion has to come first, since it ensures that the
        // string is long enough for both indexes.
        EXPECT_EQ(id[14], '4') << id;                                          // version
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// Either letter case is accepted. Each refused text breaks the form in one way: no hyphens, one
// digit short, a digit that is not hexadecimal, another separator in a hyphen's place, or nothing
// at all.
TEST(LiveRun, UuidForm) {
    const std::pair<std::string, bool> cases[] = {
        {"54e5c12c-574b-49e6-bbc9-807be2d67559", true},
        {"54E5C12C-574B-49E6-BBC9-807BE2D67559", true},
        {"54e5c12c574b49e6bbc9807be2d67559", false},
        {"54e5c12c-574b-49e6-bbc9-807be2d6755", false},
        {"54e5c12c-574b-49e6-bbc9-807be2d6755g", false},
        {"54e5c12c-574b-49e6-bbc9_807be2d67559", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_uuid(text), valid) << text;
}

// A handed-over session wins over a recorded one, and an empty string counts as having none.
TEST(LiveRun, FirstLaunchResumesTheHandedOverThenTheRecordedSession) {
    EXPECT_EQ(first_launch(false, "handed", "recorded"), (AgentLaunch{false, "handed"}));
    EXPECT_EQ(first_launch(false, "", "recorded"), (AgentLaunch{false, "recorded"}));
    // Two ways lead to a fresh launch: no session is known, or the caller forces one although both
    // are known. In the forced case the UUID check also shows that neither old id was kept, as
    // "handed" and "recorded" are not UUIDs.
    for (const auto& [force, handed, recorded] :
         {std::tuple{false, "", ""}, std::tuple{true, "handed", "recorded"}}) {
        const auto launch = first_launch(force, handed, recorded);
        EXPECT_TRUE(launch.fresh);
        EXPECT_TRUE(is_uuid(launch.session_id)) << launch.session_id;
    }
}

// The launch's first field chooses the option: true names a new session with `--session-id`, false
// takes up an old one with `--resume`. The person's own arguments follow in their given order, or
// nothing follows when there are none.
TEST(LiveRun, CommandLinePutsTheSessionBeforeTheAgentArguments) {
    EXPECT_EQ(agent_command_line("claude", {"--model", "x"}, {true, "u"}),
              (std::vector<std::string>{"claude", "--session-id", "u", "--model", "x"}));
    EXPECT_EQ(agent_command_line("claude", {}, {false, "s"}),
              (std::vector<std::string>{"claude", "--resume", "s"}));
}

TEST(LiveRun, AgentEnvironmentMarksTheWrapperAndRemovesWhatWouldMislead) {
    const auto env = agent_environment("alpha");
    // The two optionals keep three answers apart: an empty outer one means that the list does not
    // mention the variable, an empty inner one that the variable is to be removed, and an inner
    // text that it is to be set.
    const auto value = [&env](std::string_view name) -> std::optional<std::optional<std::string>> {
        for (const auto& change : env) {
            if (change.name == name) return change.value;
        }
        return std::nullopt;
    };
    EXPECT_EQ(value("VESK_UNDER_WRAPPER"), std::optional<std::string>("1"));
    EXPECT_EQ(value("VESK_PERCH"), std::optional<std::string>("alpha"));
    for (const char* removed : {"VESK_HANDOFF_CHILD", "VESK_ECHO_COMMUNE", "CLAUDECODE"}) {
        // Being absent from the list is not enough, because the agent would then inherit the
        // variable from the wrapper. The outer optional is asserted first, as the next line
        // dereferences it.
        ASSERT_TRUE(value(removed).has_value()) << removed;
        EXPECT_FALSE(value(removed)->has_value()) << removed;
    }
}

// The first number is the exit status and the second the signal, so this is an agent that exited
// by itself with status 3.
const platform::ChildEnd CRASH{3, 0};
const AgentLaunch RESUME{false, "s"};

// `decide_restart` keeps its count and next pause in `state`, so the calls build on each other.
// The limit is raised to 9 so that the pause reaches its ceiling before the wrapper gives up: six
// pauses double from 2 s to 64 s, the seventh would be 128 s and is cut to 120 s, the eighth stays
// there, and the ninth failure ends the loop.
TEST(LiveRun, QuickFailuresDoubleThePauseUpToTheLongestAndThenGiveUp) {
    RestartPolicy policy;
    policy.quick_failures_limit = 9;
    RestartState state;
    std::vector<std::int64_t> pauses;
    for (int i = 0; i < 8; ++i) {
        const auto decision = decide_restart(state, policy, seconds(10), CRASH, RESUME);
        ASSERT_EQ(decision.kind, RestartDecision::Kind::Restart);
        EXPECT_FALSE(decision.fresh);
        pauses.push_back(decision.pause.count());
    }
    EXPECT_EQ(pauses,
              (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000}));
    EXPECT_EQ(decide_restart(state, policy, seconds(10), CRASH, RESUME).kind,
              RestartDecision::Kind::GiveUp);
}

// The limit counts the failure being judged: with the default of 5, four failures are answered
// with a restart and the fifth is not.
TEST(LiveRun, TheDefaultCrashLoopEndsAtTheFifthQuickFailure) {
    RestartState state;
    const RestartPolicy policy;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(decide_restart(state, policy, seconds(1), CRASH, RESUME).kind,
                  RestartDecision::Kind::Restart);
    }
    EXPECT_EQ(decide_restart(state, policy, seconds(1), CRASH, RESUME).kind,
              RestartDecision::Kind::GiveUp);
}

TEST(LiveRun, ALongRunStartsTheCountAndThePauseAfresh) {
    RestartState state;
    const RestartPolicy policy;
    // Only the effect on `state` matters here. It now stands one quick failure short of giving up,
    // so the restart that follows shows that the 301 s run cleared the count.
    for (int i = 0; i < 4; ++i) (void)decide_restart(state, policy, seconds(1), CRASH, RESUME);
    const auto after_healthy = decide_restart(state, policy, seconds(301), CRASH, RESUME);
    EXPECT_EQ(after_healthy.kind, RestartDecision::Kind::Restart);
    EXPECT_EQ(after_healthy.pause, milliseconds(2000));
    EXPECT_EQ(state.quick_failures, 0);
    // A run past the quick limit but short of healthy keeps the count at 0
    // and the pause where it is.
    EXPECT_EQ(decide_restart(state, policy, seconds(60), CRASH, RESUME).pause, milliseconds(4000));
}

// A clean exit ends the wrapper's loop however short the run was, while death by signal 9 counts
// as a failure even though no exit status is known.
TEST(LiveRun, StatusZeroEndsAndSignalsRestart) {
    RestartState state;
    EXPECT_EQ(decide_restart(state, {}, seconds(1), {0, 0}, RESUME).kind,
              RestartDecision::Kind::End);
    EXPECT_EQ(decide_restart(state, {}, seconds(1), {-1, 9}, RESUME).kind,
              RestartDecision::Kind::Restart);
}

TEST(LiveRun, ARefusedResumeFallsBackToOneFreshLaunch) {
    RestartState state;
    const platform::ChildEnd refused{1, 0};
    // A resume that fails with status 1 after one second is taken for a session the agent does not
    // know. Waiting would not help, so the restart comes with no pause and asks for a new session.
    // `state` remembers that this fallback was used.
    const auto first = decide_restart(state, {}, seconds(1), refused, RESUME);
    EXPECT_EQ(first, (RestartDecision{RestartDecision::Kind::Restart, milliseconds(0), true}));
    // Only once: a second refusal is an ordinary quick failure.
    EXPECT_FALSE(decide_restart(state, {}, seconds(1), refused, RESUME).fresh);
    // A fresh launch refused, or a resume that ran a while, is no unknown session.
    RestartState other;
    // `other` has not used its fallback yet, so these two refusals depend on the launch and the
    // run time alone: first a fresh launch, then a resume that lasted 6 s.
    EXPECT_FALSE(decide_restart(other, {}, seconds(1), refused, {true, "u"}).fresh);
    EXPECT_FALSE(decide_restart(other, {}, seconds(6), refused, RESUME).fresh);
}

// The bound is tied to the number passed in. Once the limit is reached with 5, further fires are
// refused for as long as the number stays 5. A different number opens the bound again, and the
// fire recorded with it starts the count at 1 rather than adding to the old one.
TEST(LiveRun, FiresAreBoundedUntilSomeoneElseWrites) {
    FireBound bound;
    for (int i = 0; i < FIRES_IN_A_ROW_LIMIT; ++i) {
        ASSERT_TRUE(bound.allows(5));
        bound.fired(5);
    }
    EXPECT_FALSE(bound.allows(5));
    EXPECT_TRUE(bound.allows(6));  // a message from someone else
    bound.fired(6);
    EXPECT_EQ(bound.fires_in_a_row, 1);
}

TEST(LiveRun, AgentIdentityText) {
    EXPECT_EQ(agent_identity_text({42, 123456}), "42 123456\n");
    EXPECT_EQ(parse_agent_identity("42 123456\n"), (AgentIdentity{42, 123456}));
    // The final newline is required, so a record cut short is not taken for a whole one: "42
    // 123456" broken off as "42 1" would otherwise read as a different start. Process id 0,
    // negative numbers and text after the newline are refused too.
    for (const char* bad : {"", "42", "42 x\n", "42 1", "0 1\n", "42 1\nmore", "-1 2\n"}) {
        EXPECT_FALSE(parse_agent_identity(bad).has_value()) << bad;
    }
}

// A process id alone proves little, since the system gives ids out again after a process ends. The
// recorded start must therefore be known and equal to the start read now; a later and an earlier
// one are both refused.
TEST(LiveRun, AnAgentRecordNamesTheAgentOnlyWithTheSameKnownStart) {
    using Kind = AgentRecordVerdict::Kind;
    constexpr std::uint32_t SELF = 500;
    constexpr std::uint32_t PARENT = 400;
    // Fills in what the rows share, namely that the file exists and who the wrapper and its parent
    // are. A row then gives only the record, what the system says of that process now, and the
    // child relation, which does not stand in the way of `Running` when left unknown.
    const auto facts = [](std::optional<AgentIdentity> recorded, platform::ProcessStatus now,
                          ChildRelation relation = ChildRelation::Unknown) {
        return AgentRecordFacts{true, recorded, now, SELF, PARENT, relation};
    };
    const std::tuple<const char*, AgentRecordFacts, Kind, std::string_view> cases[] = {
        {"no file", AgentRecordFacts{false, std::nullopt, {}, SELF, PARENT}, Kind::NoRecord, ""},
        {"text in no form", facts(std::nullopt, {}), Kind::Ignored, "not \"<process id>"},
        {"the agent runs", facts(AgentIdentity{77, 9000}, {true, 9000}), Kind::Running, ""},
        {"our own child after a handoff",
         facts(AgentIdentity{77, 9000}, {true, 9000}, ChildRelation::Child), Kind::Running, ""},
        {"it ended", facts(AgentIdentity{77, 9000}, {false, 0}), Kind::Ended, "has ended"},
        // "1 0": the system's first process, whose start reads 0 on a host.
        {"no start recorded", facts(AgentIdentity{1, 0}, {true, 0}), Kind::Ignored,
         "no start was recorded"},
        {"no start recorded, one read now", facts(AgentIdentity{1, 0}, {true, 3}), Kind::Ignored,
         "no start was recorded"},
        {"a start that cannot be read now", facts(AgentIdentity{77, 9000}, {true, 0}),
         Kind::Ignored, "cannot be read"},
        {"the id given to a later process", facts(AgentIdentity{77, 9000}, {true, 9100}),
         Kind::Ignored, "later process"},
        {"an earlier start than recorded", facts(AgentIdentity{77, 9000}, {true, 8000}),
         Kind::Ignored, "later process"},
        {"this wrapper", facts(AgentIdentity{SELF, 9000}, {true, 9000}), Kind::Ignored,
         "is this wrapper"},
        {"this wrapper's parent", facts(AgentIdentity{PARENT, 9000}, {true, 9000}), Kind::Ignored,
         "started this wrapper"},
        {"not the child of the wrapper that started it",
         facts(AgentIdentity{77, 9000}, {true, 9000}, ChildRelation::NotChild), Kind::Ignored,
         "not a child"},
        {"not a child, and ended",
         facts(AgentIdentity{77, 9000}, {false, 0}, ChildRelation::NotChild), Kind::Ended,
         "has ended"},
    };
    // An empty `why` in a row demands an empty reason, while other texts need only occur somewhere
    // in it. The last row fixes an order: a process that has ended is reported as ended even when
    // it is also known not to be a child.
    for (const auto& [name, input, kind, why] : cases) {
        const auto verdict = judge_agent_record(input);
        EXPECT_EQ(verdict.kind, kind) << name;
        if (why.empty()) {
            EXPECT_EQ(verdict.why, "") << name;
        } else {
            EXPECT_NE(verdict.why.find(why), std::string::npos) << name << ": " << verdict.why;
        }
    }
}

TEST(LiveRun, ARememberedAgentIsReadWithTheSystemsFacts) {
    testing::TempDir dir;
    const auto file = dir / "live-agent.pid";
    // Checked before the test for fork, so the case of a missing file runs on every system.
    EXPECT_EQ(earlier_agent(file).verdict.kind, AgentRecordVerdict::Kind::NoRecord);
    if (!testing::fork_available()) GTEST_SKIP() << "needs fork";
    // A child of this test stands for the agent of an earlier wrapper.
    const long child = testing::fork_child([] {
        // The child has to be alive during the checks below. The sleep also bounds its life if an
        // assertion leaves the test before the kill.
        platform::sleep_for(seconds(30));
        return 0;
    });
    ASSERT_GT(child, 0);
    const auto pid = static_cast<std::uint32_t>(child);
    const auto remembered = remember_agent(file, pid);
    ASSERT_TRUE(remembered.has_value());
    // A start of 0 stands for an unknown one, and with it the record could not be judged as
    // `Running`.
    ASSERT_NE(remembered->started, 0);
    const auto found = earlier_agent(file);
    EXPECT_EQ(found.verdict.kind, AgentRecordVerdict::Kind::Running) << found.verdict.why;
    EXPECT_EQ(found.identity, remembered.value());
    // The process is still running under the same id, and only the recorded start is off by one.
    // That alone must be enough to disown it.
    ASSERT_TRUE(platform::write_file(file, agent_identity_text({pid, remembered->started + 1}))
                    .has_value());
    EXPECT_EQ(earlier_agent(file).verdict.kind, AgentRecordVerdict::Kind::Ignored);
    ASSERT_TRUE(platform::write_file(file, "1 0\n").has_value());
    EXPECT_EQ(earlier_agent(file).verdict.kind, AgentRecordVerdict::Kind::Ignored);
    ASSERT_TRUE(platform::write_file(file, "garbage").has_value());
    EXPECT_EQ(earlier_agent(file).verdict.kind, AgentRecordVerdict::Kind::Ignored);
    testing::kill_and_reap_child(child);
    // The file holds "garbage" by now, so the true identity is written back. The verdict then
    // changes from `Running` to `Ended` only because the child is gone.
    ASSERT_TRUE(platform::write_file(file, agent_identity_text(*remembered)).has_value());
    EXPECT_EQ(earlier_agent(file).verdict.kind, AgentRecordVerdict::Kind::Ended);
}

// The remaining time is raised to at least 60 s and then held to the period: 10 s becomes 60, 300
// s with a period of 120 becomes 120, and 300 s with a period of 1200 stays as it is.
TEST(LiveRun, ShortPulseForTheRemainingTime) {
    const std::tuple<seconds, std::uint64_t, std::uint64_t> cases[] = {
        {seconds(60), 1200, 60},    // 14 minutes old at the default window
        {seconds(10), 1200, 60},    // the floor
        {seconds(300), 1200, 300},  // the time still needed
        {seconds(300), 120, 120},   // never longer than the period
        {seconds(2000), 1200, 1200},
        {seconds(2000), 3600, 2000},  // a window longer than the default
        {seconds(-5), 1200, 60},      // already past the window: the floor
    };
    for (const auto& [remaining, period, expected] : cases) {
        EXPECT_EQ(short_pulse_for(remaining, period), expected)
            << remaining.count() << " " << period;
    }
    // 299001 ms is 299.001 s; cutting off the fraction would give 299 and end the pulse just
    // before the time needed.
    EXPECT_EQ(short_pulse_for(milliseconds(299001), 1200), 300u);  // rounded up
}

TEST(LiveRun, FireTextNamesThePerchTheTimeAndTheSession) {
    const auto since = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} +
                       std::chrono::hours(19) + std::chrono::minutes(5) + seconds(7);
    // The 905 s are passed in and printed as given, not worked out from `since`. The time is
    // printed in UTC, whatever the machine's time zone.
    EXPECT_EQ(fire_text("alpha", since, 905, "u-1"),
              "The agent of alpha has been idle since 2026-12-14 19:05:07 UTC (for 905 s); "
              "session u-1.");
}

TEST(LiveRun, SuccessorArgumentsResumeWithTheSameOptions) {
    LiveOptions options;
    options.perch = "alpha";
    options.pane = "%3";
    options.agent = "agent";
    options.agent_args = {"--fresh", "x"};
    options.period_secs = 30;
    options.echo_window_secs = 5;
    // The wrapper's own `fresh` must not reach the successor, which is to resume the session and
    // not begin another. The `--fresh` in the expected list is the agent's argument, kept apart by
    // the `--` before it. The pauses and the limit are not set here, so their defaults 2, 120 and
    // 5 are written out.
    options.fresh = true;
    EXPECT_EQ(successor_arguments(options),
              (std::vector<std::string>{"live", "alpha", "--pane", "%3", "--agent", "agent",
                                        "--period", "30", "--echo-window", "5", "--restart-pause",
                                        "2", "--longest-pause", "120", "--give-up-after", "5", "--",
                                        "--fresh", "x"}));
    options.pane.clear();  // the relay seat's wrapper has none: none is passed on
    EXPECT_EQ(successor_arguments(options)[2], "--agent");
}

TEST(LiveRun, LogTimesAndKeptNames) {
    // The offset is in seconds and the minus covers the whole sum: -(18000 + 1800) = -19800,
    // printed as -0530. The half hour shows that minutes are kept as well as hours.
    const platform::LocalDateTime local{2026, 3, 4, 5, 6, 7, -(5 * 3600 + 30 * 60)};
    EXPECT_EQ(log_time_text(local), "2026-03-04 05:06:07-0530");
    EXPECT_EQ(kept_log_name(local), "live-20260304-050607.log");
}

TEST(LiveRun, ALogStartMovesThePreviousContentIntoLogs) {
    testing::TempDir dir;
    const auto path = dir / "live.log";
    {
        // The inner scope destroys the first log before the second one opens the same path, as
        // with two runs of the wrapper in turn.
        LiveLog first(path, true);
        ASSERT_TRUE(first.line("one").has_value());
    }
    LiveLog second(path, true);
    ASSERT_TRUE(second.line("two").has_value());
    const auto kept = platform::list_directory(dir / "logs");
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_TRUE(testing::read_bytes(dir / "logs" / kept->front()).ends_with(" one\n"));
    const auto now = testing::read_bytes(path);
    EXPECT_TRUE(now.ends_with(" two\n")) << now;
    EXPECT_EQ(now.find("one"), std::string::npos);
}

// Names of kept logs go down to the second only, so these quick starts can ask for the same name.
// A later log must then not replace an earlier one. Four runs leave three kept logs, since the
// first finds nothing to move and the fourth is still in place.
TEST(LiveRun, StartsInTheSameSecondKeepEveryEarlierLog) {
    testing::TempDir dir;
    const auto path = dir / "live.log";
    const std::vector<std::string> runs{"one", "two", "three", "four"};
    for (const auto& run : runs) {
        LiveLog log(path, true);
        ASSERT_TRUE(log.line(run).has_value());
    }
    const auto kept = platform::list_directory(dir / "logs");
    ASSERT_TRUE(kept.has_value());
    std::set<std::string> contents;
    for (const auto& name : *kept) {
        const auto text = testing::read_bytes(dir / "logs" / name);
        // Takes the text after the last space, which drops the time in front. This works because
        // the run texts hold no spaces themselves.
        contents.insert(text.substr(text.rfind(' ') + 1));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"one\n", "two\n", "three\n"}));
    EXPECT_TRUE(testing::read_bytes(path).ends_with(" four\n"));
}

TEST(LiveRun, ALogLineThatCannotBeWrittenIsAnError) {
    testing::TempDir dir;
    // The directory "missing" is not created, so the file cannot be opened for writing. The
    // failure is returned by `line` and also stays readable afterwards through `first_failure`.
    LiveLog log(dir / "missing" / "live.log", false);
    EXPECT_FALSE(log.line("x").has_value());
    EXPECT_TRUE(static_cast<bool>(log.first_failure()));
}

}  // namespace
}  // namespace vesk
