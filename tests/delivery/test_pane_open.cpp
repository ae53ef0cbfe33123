// The multiplexer's arguments that open a wrapper's pane, and the ids it
// answers with. The panes themselves are opened in test_cli_team_tmux.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/pane_open.hpp"

namespace vesk {
namespace {

using Words = std::vector<std::string>;

// The spaces in "/h o" and "a b" show that each value stays one argument, with no quoting and no
// splitting.
const PaneLaunch LAUNCH{"lead-w1", "/work/dir", {{"RUQ_HOME", "/h o"}}, {"vesk", "live", "a b"}};
// Every place's arguments end with these words. -P with -F makes tmux print the new pane's and
// window's ids in the order parse_opened_pane expects, and "--" ends tmux's own options before the
// program's words.
const Words TAIL{
    "-P",   "-F", "#{pane_id} #{window_id}", "-c", "/work/dir", "-e", "RUQ_HOME=/h o", "--", "vesk",
    "live", "a b"};

Words with_tail(Words head) {
    head.insert(head.end(), TAIL.begin(), TAIL.end());
    return head;
}

TEST(OpenPaneArguments, EachPlaceWithTheProgramAsSeparateWords) {
    // The last field of a place decides focus: false adds -d, which leaves the current pane
    // active. A window's session target gets a trailing colon, so tmux reads "vesk:" as a session
    // and picks the index itself. A split carries no -n.
    const struct {
        PanePlace place;
        Words args;
    } cases[] = {
        {{PanePlace::Kind::Window, "", false}, with_tail({"new-window", "-d", "-n", "lead-w1"})},
        {{PanePlace::Kind::Window, "", true}, with_tail({"new-window", "-n", "lead-w1"})},
        {{PanePlace::Kind::Window, "vesk", false},
         with_tail({"new-window", "-d", "-t", "vesk:", "-n", "lead-w1"})},
        {{PanePlace::Kind::Split, "%3", false}, with_tail({"split-window", "-d", "-t", "%3"})},
        {{PanePlace::Kind::Split, "%3", true}, with_tail({"split-window", "-t", "%3"})},
        {{PanePlace::Kind::Session, "vesk", false},
         with_tail({"new-session", "-d", "-s", "vesk", "-n", "lead-w1"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_pane_arguments(c.place, LAUNCH), c.args);
    }
}

TEST(ParseOpenedPane, TakesThePaneAndWindowIds) {
    EXPECT_EQ(parse_opened_pane("%7 @3\n").value(), (OpenedPane{"%7", "@3"}));
    EXPECT_EQ(parse_opened_pane("%12 @10").value(), (OpenedPane{"%12", "@10"}));
    // Both ids are needed, pane first, each with its sign and a number: "@3 %7" fails on order,
    // "%7 3" on the missing sign, "%7 @" on the missing digits.
    for (const std::string_view bad : {"", "\n", "%7", "@3 %7", "%7 3", "% @", "%7 @"}) {
        EXPECT_FALSE(parse_opened_pane(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace vesk
