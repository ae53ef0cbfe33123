/*
 * Checks validate_id against ids it must take and ids it must refuse. The accepted ones have 1 to
 * 64 bytes, made of letters, digits, '-' and '_'; a refused id comes back unchanged as the error
 * value.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/id_validate.hpp"

namespace vesk {
namespace {

TEST(ValidateId, AcceptsPlainIdentifiers) {
    using namespace std::string_literals;
    for (const std::string& id : {"alpha"s, "alpha-1"s, "a_b_c"s, "A1"s, "a1"s, "X-Y-Z-9"s, "-"s,
                                  "_"s, std::string(64, 'x')}) {
        EXPECT_TRUE(validate_id(id).has_value()) << id;
    }
}

TEST(ValidateId, RejectsAndReturnsTheInputUnchanged) {
    using namespace std::string_literals;
    // The s suffix keeps each literal's full length, so "a\0b" arrives as three bytes; as a plain
    // C string it would end at the NUL and become the acceptable "a".
    for (const std::string& id : {""s,         std::string(65, 'x'),
                                  "../x"s,     "a/b"s,
                                  "a\\b"s,     "a b"s,
                                  "a;b"s,      "a|b"s,
                                  "a&b"s,      "a$b"s,
                                  "a`b"s,      "a\"b"s,
                                  "a'b"s,      "a.b"s,
                                  "a\nb"s,     "a\0b"s,
                                  "\xc3\xa9"s, "caf\xc3\xa9"s,
                                  "a\tb"s,     "\xff"s}) {
        const auto result = validate_id(id);
        ASSERT_FALSE(result.has_value()) << id;
        EXPECT_EQ(result.error(), id);
    }
}

TEST(ValidateId, LengthBoundCountsBytes) {
    // 63 ASCII letters and one two-byte letter: 65 bytes, rejected either way.
    const std::string id = std::string(63, 'x') + "\xc3\xa9";
    EXPECT_FALSE(validate_id(id).has_value());
}

}  // namespace
}  // namespace vesk
