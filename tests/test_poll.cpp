/*
 * Checks two small helpers: one builds the argument list of a listening poll from an id and two
 * mode flags, the other tells from an environment variable whether this process is a handoff
 * child. The variable is read afresh at each call, so one test can change the answer several
 * times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/handoff.hpp"
#include "support/fixtures.hpp"
#include "vesk/poll.hpp"

namespace vesk {
namespace {

using Argv = std::vector<std::string>;

TEST(RewritePollArgv, FlagTable) {
    const struct {
        const char* id;
        bool live;
        bool psyche;
        // When both flags are set psyche wins, so the case "both" expects --psyche alone.
        Argv expected;
    } cases[] = {
        {"scratch", false, false, {"poll", "scratch", "listen"}},
        {"deployah", true, false, {"poll", "deployah", "listen", "--live"}},
        {"deployah-psyche", false, true, {"poll", "deployah-psyche", "listen", "--psyche"}},
        {"both", true, true, {"poll", "both", "listen", "--psyche"}},
        // The id is carried unchanged, whatever it holds.
        {"a b;--setup", true, false, {"poll", "a b;--setup", "listen", "--live"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite_poll_argv(c.id, c.live, c.psyche), c.expected) << c.id;
    }
}

TEST(RewritePollArgv, NeverHoldsSetupOrBothModes) {
    for (const bool live : {false, true}) {
        for (const bool psyche : {false, true}) {
            const auto argv = rewrite_poll_argv("p", live, psyche);
            EXPECT_EQ(std::count(argv.begin(), argv.end(), "--setup"), 0);
            const bool has_live = std::count(argv.begin(), argv.end(), "--live") > 0;
            const bool has_psyche = std::count(argv.begin(), argv.end(), "--psyche") > 0;
            EXPECT_FALSE(has_live && has_psyche);
        }
    }
}

TEST(IsHandoffChild, FollowsTheVariableAtEachCall) {
    testing::ScopedEnv env(VESK_HANDOFF_CHILD, std::nullopt);
    EXPECT_FALSE(is_handoff_child());
    {
        // Set but empty counts the same as unset.
        testing::ScopedEnv empty(VESK_HANDOFF_CHILD, "");
        EXPECT_FALSE(is_handoff_child());
    }
    ASSERT_TRUE(mark_handoff_child());
    EXPECT_TRUE(is_handoff_child());
    // Another variable does not count.
    testing::ScopedEnv other(VESK_UNDER_WRAPPER, "1");
    // The mark is cleared again while the other variable stays set, so a true answer here could
    // only come from reading the wrong one.
    testing::ScopedEnv cleared(VESK_HANDOFF_CHILD, std::nullopt);
    EXPECT_FALSE(is_handoff_child());
}

}  // namespace
}  // namespace vesk
