// The strict record reader's arrays: the elements of an array of scalars
// reach the caller; any other array is only checked and skipped.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_strict.hpp"

namespace vesk {
namespace {

using Kind = json_strict::Value::Kind;

// The one field "ids" of `text` as read: its elements' descriptions, or
// "nested" when only its kind came; the error when the read fails.
std::string read_ids(std::string_view text) {
    constexpr std::string_view KEYS[] = {"ids"};
    std::string shown;
    const auto seen = json_strict::read_record(
        text, KEYS,
        [&](std::size_t, const json_strict::Value& value) -> std::optional<std::string> {
            if (value.kind != Kind::Array) return "ids";
            if (value.nested) {
                shown = "nested";
                return std::nullopt;
            }
            for (const auto& element : value.elements) shown += element.describe() + ";";
            return std::nullopt;
        });
    if (!seen) return "error: " + seen.error();
    return shown;
}

TEST(JsonStrictArrays, ScalarElementsReachTheCallerInOrder) {
    struct Case {
        std::string_view text;
        std::string shown;
    };
    const Case cases[] = {
        {R"({"ids": []})", ""},
        {R"({"ids": [ 3 , -4,5 ]})", "integer 3;integer -4;integer 5;"},
        {R"({"ids": ["a\u00e9", true, null, 1.5]})",
         "string \"a\xc3\xa9\";boolean true;null;number 1.5;"},
        {R"({"ids": [1, [2]], "other": [[]]})", "nested"},
        {R"({"ids": [{"a": 1}]})", "nested"},
        // Only checked, as a skipped member would be: an unpaired surrogate
        // escape makes no error.
        {R"({"ids": [1, "\ud800"]})", "nested"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_ids(c.text), c.shown) << c.text;
}

TEST(JsonStrictArrays, AnArrayThatIsNotJsonFailsTheRead) {
    for (const std::string_view text : {R"({"ids": [1,]})", R"({"ids": [1 2]})", R"({"ids": [1)",
                                        R"({"ids": [[1]})", R"({"ids": [01]})"}) {
        EXPECT_TRUE(read_ids(text).starts_with("error: ")) << text;
    }
}

}  // namespace
}  // namespace vesk
