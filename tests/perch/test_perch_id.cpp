#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "perch/id_validate.hpp"
#include "perch/perch_id.hpp"

namespace vesk {
namespace {

// The only way to a PerchId is parse(): a default one, or one made straight
// from text, would hold an id that nobody checked.
static_assert(!std::is_default_constructible_v<PerchId>);
static_assert(!std::is_constructible_v<PerchId, std::string>);
static_assert(!std::is_constructible_v<PerchId, const char*>);
static_assert(!std::is_convertible_v<std::string, PerchId>);

TEST(PerchId, AcceptsExactlyWhatValidateIdAccepts) {
    using namespace std::string_literals;
    // Both sides of every rule: length, character set, the leading hyphen,
    // non-ASCII bytes and the NUL byte that a C string would cut off.
    for (const std::string& text : {"alpha"s,
                                    "alpha-1"s,
                                    "a_b_c"s,
                                    "A1"s,
                                    "_"s,
                                    "a-"s,
                                    std::string(64, 'x'),
                                    ""s,
                                    std::string(65, 'x'),
                                    "../x"s,
                                    "a/b"s,
                                    "a\\b"s,
                                    "a b"s,
                                    "a.b"s,
                                    "a\nb"s,
                                    "a\0b"s,
                                    "caf\xc3\xa9"s,
                                    "-"s,
                                    "-h"s,
                                    "--live"s,
                                    "\xff"s}) {
        const auto parsed = PerchId::parse(text);
        ASSERT_EQ(parsed.has_value(), validate_id(text).has_value()) << text;
        if (parsed) {
            EXPECT_EQ(parsed->str(), text);
            EXPECT_EQ(parsed->view(), text);
        } else {
            EXPECT_EQ(parsed.error(), text) << "the rejected text comes back unchanged";
        }
    }
}

TEST(PerchId, ComparesAndOrdersAsItsTextWithCaseKept) {
    const auto id = [](std::string_view text) { return PerchId::parse(text).value(); };
    EXPECT_EQ(id("beta"), id("beta"));
    EXPECT_NE(id("A1"), id("a1"));
    std::vector<PerchId> ids = {id("beta"), id("alpha-psyche"), id("B"), id("alpha")};
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> texts;
    for (const auto& each : ids) texts.push_back(each.str());
    EXPECT_EQ(texts, (std::vector<std::string>{"B", "alpha", "alpha-psyche", "beta"}));
}

}  // namespace
}  // namespace vesk
