#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery/poll.hpp"
#include "live/handoff.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using Argv = std::vector<std::string>;

TEST(RewritePollArgv, FlagTable) {
    const struct {
        const char* id;
        bool live;
        bool psyche;
        std::optional<Argv> expected;  // nothing: the id would read as an option
    } cases[] = {
        {"scratch", false, false, Argv{"poll", "scratch", "listen"}},
        {"deployah", true, false, Argv{"poll", "deployah", "listen", "--live"}},
        {"deployah-psyche", false, true, Argv{"poll", "deployah-psyche", "listen", "--psyche"}},
        {"both", true, true, Argv{"poll", "both", "listen", "--psyche"}},
        // The id is carried unchanged, whatever it holds after its first character.
        {"a b;--setup", true, false, Argv{"poll", "a b;--setup", "listen", "--live"}},
        {"a-", false, true, Argv{"poll", "a-", "listen", "--psyche"}},
        // An id that begins with "-" gives no list, whatever the flags.
        {"--setup", false, false, std::nullopt},
        {"--setup", true, true, std::nullopt},
        {"--live", false, true, std::nullopt},
        {"--psyche", true, false, std::nullopt},
        {"-h", false, false, std::nullopt},
        {"-", true, false, std::nullopt},
        {"--", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto argv = rewrite_poll_argv(c.id, c.live, c.psyche);
        EXPECT_EQ(argv, c.expected) << c.id << " live=" << c.live << " psyche=" << c.psyche;
        if (!argv) continue;
        // Whatever the flags: no "--setup" among the options, never both modes,
        // and the id element never reads as an option.
        const auto options = std::span(*argv).subspan(3);
        EXPECT_EQ(std::count(options.begin(), options.end(), "--setup"), 0) << c.id;
        EXPECT_FALSE(std::count(options.begin(), options.end(), "--live") > 0 &&
                     std::count(options.begin(), options.end(), "--psyche") > 0)
            << c.id;
        EXPECT_FALSE((*argv)[1].starts_with('-')) << c.id;
    }
}

TEST(IsHandoffChild, FollowsTheVariableAtEachCall) {
    testing::ScopedEnv env(VESK_HANDOFF_CHILD, std::nullopt);
    EXPECT_FALSE(is_handoff_child());
    {
        testing::ScopedEnv empty(VESK_HANDOFF_CHILD, "");
        EXPECT_FALSE(is_handoff_child());
    }
    ASSERT_TRUE(mark_handoff_child());
    EXPECT_TRUE(is_handoff_child());
    // Another variable does not count.
    testing::ScopedEnv other(VESK_UNDER_WRAPPER, "1");
    testing::ScopedEnv cleared(VESK_HANDOFF_CHILD, std::nullopt);
    EXPECT_FALSE(is_handoff_child());
}

}  // namespace
}  // namespace vesk
