/*
 * Pins down which ids validate_id accepts: 1 to 64 ASCII letters, digits, underscores and hyphens,
 * not starting with a hyphen. A refused id comes back unchanged as the error, whatever bytes it
 * holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "perch/id_validate.hpp"

namespace vesk {
namespace {

TEST(ValidateId, AcceptsPlainIdentifiers) {
    using namespace std::string_literals;
    for (const std::string& id : {"alpha"s, "alpha-1"s, "a_b_c"s, "A1"s, "a1"s, "X-Y-Z-9"s, "_"s,
                                  "_-"s, "a-"s, "a--b"s, "x-w1"s, std::string(64, 'x')}) {
        EXPECT_TRUE(validate_id(id).has_value()) << id;
    }
}

TEST(ValidateId, RejectsAndReturnsTheInputUnchanged) {
    using namespace std::string_literals;
    // The zero byte in "a\0b" survives through the s suffix; cut at that byte, the id would be the
    // valid "a". Letters outside ASCII fail because their UTF-8 bytes are not in the allowed set.
    for (const std::string& id : {""s, std::string(65, 'x'), "../x"s, "a/b"s, "a\\b"s, "a b"s,
                                  "a;b"s, "a|b"s, "a&b"s, "a$b"s, "a`b"s, "a\"b"s, "a'b"s, "a.b"s,
                                  "a\nb"s, "a\0b"s, "\xc3\xa9"s, "caf\xc3\xa9"s, "a\tb"s, "\xff"s,
                                  // A leading hyphen would read as a command option.
                                  "-"s, "--"s, "-h"s, "--setup"s, "--live"s, "-a"s}) {
        const auto result = validate_id(id);
        ASSERT_FALSE(result.has_value()) << id;
        EXPECT_EQ(result.error(), id);
    }
}

TEST(ValidateId, LengthBoundIsTheOnlyReasonAt65) {
    // Identical valid characters on both sides of the bound: only the length differs.
    for (const char c : {'x', 'Z', '7', '_'}) {
        EXPECT_TRUE(validate_id(std::string(64, c)).has_value()) << c;
        const std::string long_id(65, c);
        const auto rejected = validate_id(long_id);
        ASSERT_FALSE(rejected.has_value()) << c;
        EXPECT_EQ(rejected.error(), long_id);
    }
}

}  // namespace
}  // namespace vesk
