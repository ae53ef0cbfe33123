#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace vesk {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
    using namespace std::string_literals;
    const std::string ascii_run(20, 'a');
    for (const auto& text :
         {""s, "plain"s, "caf\xc3\xa9"s, "\xe2\x82\xac"s, "\xf0\x9f\x98\x80"s, "\xf4\x8f\xbf\xbf"s,
          "\0"s, ascii_run + "\xc3\xa9" + ascii_run, ascii_run + "\xf0\x9f\x98\x80"}) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    }
}

TEST(Utf8, RejectsMalformedSequencesAlsoAfterLongAsciiRuns) {
    using namespace std::string_literals;
    const std::string ascii_run(17, 'a');
    for (const std::string& bad :
         {"\x80"s, "\xc0\xaf"s, "\xc1\xbf"s, "\xe0\x80\xaf"s, "\xed\xa0\x80"s, "\xf0\x80\x80\xaf"s,
          "\xf4\x90\x80\x80"s, "\xf5\x80\x80\x80"s, "\xff"s, "\xc3"s, "\xe2\x82"s, "\xc3\x28"s}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << "alone";
        EXPECT_FALSE(is_valid_utf8(ascii_run + bad)) << "after ASCII";
        EXPECT_FALSE(is_valid_utf8(ascii_run + bad + ascii_run)) << "inside ASCII";
        EXPECT_FALSE(is_valid_utf8("\xc3\xa9" + ascii_run + bad)) << "after mixed text";
    }
}

}  // namespace
}  // namespace vesk
