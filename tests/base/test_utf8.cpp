/*
 * Checks the UTF-8 helpers against tables of byte strings: which texts are well formed, where a
 * prefix limited in bytes is cut, and how long the character at an offset is. The tests share no
 * state, so a table can grow without touching the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace vesk {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
    using namespace std::string_literals;
    const std::string ascii_run(20, 'a');
    // The s suffix makes "\0" a one-byte string; built from a plain literal it would end at the
    // NUL and repeat the empty case. F4 8F BF BF is U+10FFFF, the highest code point.
    for (const auto& text :
         {""s, "plain"s, "caf\xc3\xa9"s, "\xe2\x82\xac"s, "\xf0\x9f\x98\x80"s, "\xf4\x8f\xbf\xbf"s,
          "\0"s, ascii_run + "\xc3\xa9" + ascii_run, ascii_run + "\xf0\x9f\x98\x80"}) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    }
}

TEST(Utf8, RejectsMalformedSequencesAlsoAfterLongAsciiRuns) {
    using namespace std::string_literals;
    const std::string ascii_run(17, 'a');
    // Stray continuation, overlong forms, a surrogate, values past U+10FFFF (F4 90 80 80 is the
    // first), then truncated or broken sequences.
    for (const std::string& bad :
         {"\x80"s, "\xc0\xaf"s, "\xc1\xbf"s, "\xe0\x80\xaf"s, "\xed\xa0\x80"s, "\xf0\x80\x80\xaf"s,
          "\xf4\x90\x80\x80"s, "\xf5\x80\x80\x80"s, "\xff"s, "\xc3"s, "\xe2\x82"s, "\xc3\x28"s}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << "alone";
        EXPECT_FALSE(is_valid_utf8(ascii_run + bad)) << "after ASCII";
        // Here a truncated sequence such as C3 meets an 'a' instead of the end of the text.
        EXPECT_FALSE(is_valid_utf8(ascii_run + bad + ascii_run)) << "inside ASCII";
        EXPECT_FALSE(is_valid_utf8("\xc3\xa9" + ascii_run + bad)) << "after mixed text";
    }
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
    using namespace std::string_literals;
    // "a", then e-acute (2 bytes), the euro sign (3), a face (4).
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"s;
    struct Case {
        std::size_t bytes;
        std::size_t kept;
    };
    // Characters end at bytes 1, 3, 6 and 10, so a limit of 5 falls inside the euro sign and keeps
    // 3.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{4, 3}, Case{5, 3},
                         Case{6, 6}, Case{9, 6}, Case{10, 10}, Case{50, 10}}) {
        EXPECT_EQ(utf8_prefix(text, c.bytes), text.substr(0, c.kept)) << "at most " << c.bytes;
    }
}

TEST(Utf8, SequenceLengthIsZeroWhereNoWellFormedCharacterStarts) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::size_t at;
        std::size_t length;
    };
    const Case cases[] = {
        {"a"s, 0, 1},
        {"\0"s, 0, 1},
        {"x\xc3\xa9"s, 1, 2},
        {"\xe2\x82\xac"s, 0, 3},
        {"\xf0\x9f\x98\x80"s, 0, 4},
        {"\xc3\xa9"s, 1, 0},      // a continuation byte
        {"\xe2\x82"s, 0, 0},      // cut off at the end
        {"\xc3\x28"s, 0, 0},      // malformed
        {"\xed\xa0\x80"s, 0, 0},  // a surrogate
        {"\xff"s, 0, 0},
        {"ab"s, 2, 0},  // past the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_sequence_length(c.text, c.at), c.length) << "at " << c.at;
    }
}

}  // namespace
}  // namespace vesk
