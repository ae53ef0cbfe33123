// The model of an agent's screen built from the bytes the agent writes.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(ScreenModel, NeedsLibvterm) {
    GTEST_SKIP() << "the Windows build has no libvterm";
}
#else
#include <string>
#include <vector>

#include "delivery/pane_gate.hpp"
#include "live/screen_model.hpp"

namespace vesk {
namespace {

TEST(ScreenModel, RowsAndCursorFollowWhatIsWrittenInPiecesOfAnySize) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> top_rows;
        ScreenPosition cursor;
    };
    const Case cases[] = {
        {"lines", {"hello\r\nworld"}, {"hello", "world"}, {1, 5}},
        // An escape sequence and a UTF-8 character cut between two writes.
        {"split", {"ab\x1b[", "2;3Hx\xc3", "\xa9"}, {"ab", "  x\xc3\xa9"}, {1, 4}},
        // A wide character fills two cells and is read once.
        {"wide",
         {"\xe6\xbc\xa2"
          "a"},
         {"\xe6\xbc\xa2"
          "a"},
         {0, 3}},
        // Clearing and redrawing leaves only the new frame.
        {"redraw", {"old text\r\nmore", "\x1b[H\x1b[2Jnew"}, {"new", ""}, {0, 3}},
        // Trailing blanks are not part of a row.
        {"blanks", {"x   \x1b[5C"}, {"x"}, {0, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenModel screen({6, 20});
        for (const auto& piece : c.pieces) screen.feed(piece);
        const auto rows = screen.rows();
        ASSERT_EQ(rows.size(), 6u);
        for (std::size_t i = 0; i < c.top_rows.size(); ++i) EXPECT_EQ(rows[i], c.top_rows[i]) << i;
        EXPECT_EQ(screen.cursor(), c.cursor);
    }
}

TEST(ScreenModel, TheAlternateScreenComesAndGoesWithThePrimaryKept) {
    ScreenModel screen({4, 20});
    screen.feed("prompt> draft");
    EXPECT_FALSE(screen.alternate_screen());
    screen.feed("\x1b[?1049h\x1b[H\x1b[2Jpager");
    EXPECT_TRUE(screen.alternate_screen());
    EXPECT_EQ(screen.rows()[0], "pager");
    screen.feed("\x1b[?1049l");
    EXPECT_FALSE(screen.alternate_screen());
    EXPECT_EQ(screen.rows()[0], "prompt> draft");
}

TEST(ScreenModel, BracketedPasteFollowsTheProgramsRequestAndAskingChangesNothing) {
    ScreenModel screen({4, 20});
    EXPECT_FALSE(screen.bracketed_paste());
    screen.feed("\x1b[?2004h> ");
    EXPECT_TRUE(screen.bracketed_paste());
    EXPECT_TRUE(screen.bracketed_paste());
    EXPECT_EQ(screen.rows()[0], ">");
    EXPECT_EQ(screen.cursor(), (ScreenPosition{0, 2}));
    screen.feed("\x1b[?2004l");
    EXPECT_FALSE(screen.bracketed_paste());
}

TEST(ScreenModel, AResizeKeepsTheTextAndTheTextEndsEachRow) {
    ScreenModel screen({3, 10});
    screen.feed("abc\r\ndef");
    screen.resize({5, 30});
    EXPECT_EQ(screen.size(), (platform::WindowSize{5, 30}));
    EXPECT_EQ(screen.text(), "abc\ndef\n\n\n\n");
    screen.feed("\x1b[1;25Hxyz");
    EXPECT_EQ(screen.rows()[0], "abc" + std::string(21, ' ') + "xyz");
}

TEST(ScreenModel, TheStandInAgentsFrameGivesItsDraftToThePaneGate) {
    // The stand-in draws each frame whole: the submitted drafts, a blank row,
    // the prompt with the draft and a status row.
    ScreenModel screen({8, 40});
    screen.feed(
        "\x1b[?2004h\x1b[H\x1b[2J| first message\r\n\r\n> a draft being t\r\n  yped\r\n"
        "-- stand-in agent: idle --");
    EXPECT_EQ(draft_first_row(screen.rows()), "a draft being t");
    screen.feed("\x1b[H\x1b[2J> \r\n-- stand-in agent: idle --");
    EXPECT_EQ(draft_first_row(screen.rows()), "");
}

}  // namespace
}  // namespace vesk
#endif
