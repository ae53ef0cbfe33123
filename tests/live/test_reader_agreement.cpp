// The perch-record and handoff-state readers against reference readers built
// on nlohmann and the reading rules, over generated documents: every known
// field with every kind of JSON value, its key written plainly and \u-escaped,
// alone, twice and beside an ignored key. A reader that accepts what it should
// refuse, refuses what it should accept or decodes another value fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/wrapper_state_text.hpp"
#include "perch/record.hpp"
#include "support/reference_readers.hpp"

namespace vesk {
namespace {

// A member as written: the key's JSON text with its quotes, and the value's.
using Member = std::pair<std::string, std::string>;

std::string plain(std::string_view key) {
    return '"' + std::string(key) + '"';
}

// Every character of `key` from `from` on as a \u escape, with upper-case hex
// digits (a decoder must take both cases).
std::string escaped(std::string_view key, std::size_t from) {
    std::string text = "\"" + std::string(key.substr(0, from));
    for (const char c : key.substr(from)) {
        char escape[7];
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(c));
        text += escape;
    }
    return text + '"';
}

// The ways a key is written: plainly, its last character escaped, all escaped.
std::vector<std::string> spellings(std::string_view key) {
    return {plain(key), escaped(key, key.size() - 1), escaped(key, 0)};
}

std::string object(const std::vector<Member>& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (text.size() > 1) text += ',';
        text += key + ':' + value;
    }
    return text + '}';
}

// A value of every kind, and of the edges of the integer fields.
const std::vector<std::string> VALUES = {
    "null",
    "true",
    "false",
    "0",
    "42",
    "-1",
    "-0",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "-9223372036854775808",
    "9223372036854775808",
    "1.5",
    "1e2",
    "42.0",
    R"("")",
    R"("text")",
    R"("42")",
    R"("live")",
    R"("caf\u00e9")",
    R"("\ud83e\udd80")",
    "[]",
    R"([1,"a"])",
    "{}",
    R"({"pid":1})",
};

// One reader and what it is compared on: its known fields with a good value
// each (the required ones make up the base document) and the agreement check.
struct ReaderCase {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;  // nothing: optional
    std::function<std::string(const std::string&)> disagreement;  // empty when they agree
};

// Every document of the generator for one reader; each disagreement found.
std::vector<std::string> disagreements(const ReaderCase& reader) {
    std::vector<std::string> found;
    std::size_t documents = 0;
    const auto check = [&](const std::vector<Member>& members) {
        const auto text = object(members);
        ++documents;
        if (auto why = reader.disagreement(text); !why.empty()) found.push_back(why + ": " + text);
    };
    for (const auto& [field, good] : reader.fields) {
        // The base: every required field but this one, with its good value.
        std::vector<Member> base;
        for (const auto& [other, value] : reader.fields) {
            if (other != field && value) base.emplace_back(plain(other), *value);
        }
        for (const auto& value : VALUES) {
            for (const auto& key : spellings(field)) {
                auto alone = base;
                alone.emplace_back(key, value);
                check(alone);

                auto twice = base;
                twice.emplace_back(plain(field), good.value_or("null"));
                twice.emplace_back(key, value);
                check(twice);

                // Beside keys that are not the field, however close their bytes.
                auto beside = alone;
                beside.emplace_back(plain("note"), value);
                beside.emplace_back(escaped(field + "_", 0), value);
                beside.emplace_back(plain(field.substr(0, field.size() - 1)), value);
                check(beside);
            }
        }
    }
    EXPECT_GT(documents, 500u) << reader.name;
    return found;
}

std::string compare_perch_record(const std::string& text) {
    const auto ours = from_json(text);
    const auto parsed = reference::parse(text);
    if (!parsed) return "";  // not JSON to the reference: not judged here
    const auto expected = reference::perch_record(*parsed);
    if (ours && !expected) return "accepted what should be refused";
    if (!ours && expected) return "refused what should be accepted (" + ours.error() + ")";
    if (ours && *ours != *expected) return "decoded another record";
    return "";
}

std::string compare_handoff_state(const std::string& text) {
    const auto ours = parse_wrapper_state(text);
    const auto parsed = reference::parse(text);
    if (!parsed) return "";
    const auto expected = reference::handoff_state(*parsed);
    if (ours && !expected) return "accepted what should be refused";
    if (!ours && expected) return "refused what should be accepted";
    if (ours && *ours != *expected) return "decoded another state";
    return "";
}

TEST(ReaderAgreement, BothReadersAgreeWithTheReferenceOnEveryGeneratedDocument) {
    const ReaderCase readers[] = {
        {"perch record",
         {{"vesk_id", R"("alpha")"},
          {"started", R"("2025-01-15 09:03:07 PST")"},
          {"mode", R"("capsule")"},
          {"pid", "42"},
          {"session_id", R"("sid")"},
          {"state", R"("capsule")"},
          {"parent_pid", std::nullopt},
          {"parent_id", std::nullopt},
          {"agent_id", std::nullopt}},
         compare_perch_record},
        {"handoff state",
         {{"session_uuid", R"("abc-123")"}, {"gen", "42"}, {"last_fresh_launch_epoch", "-1"}},
         compare_handoff_state},
    };
    for (const auto& reader : readers) {
        const auto found = disagreements(reader);
        EXPECT_TRUE(found.empty()) << reader.name << ": " << found.size()
                                   << " disagreements, the first: " << found.front();
    }
}

// The reference itself, on the cases the reading rules spell out, so that an
// agreement above means the rules hold and not that both are wrong alike.
TEST(ReaderAgreement, TheReferenceFollowsTheRules) {
    const auto record = [](std::string_view text) {
        const auto parsed = reference::parse(text);
        return parsed ? reference::perch_record(*parsed) : std::nullopt;
    };
    const std::string base =
        R"("vesk_id":"a","started":"s","mode":"m","session_id":"","state":"live")";
    ASSERT_TRUE(record("{" + base + R"(,"pid":42})"));
    EXPECT_EQ(record("{" + base + R"(,"pid":42})")->pid, PidValue(std::uint32_t{42}));
    EXPECT_EQ(record("{" + base + R"(,"pid":"42"})")->pid, PidValue(std::string("42")));
    EXPECT_FALSE(record("{" + base + R"(,"pid":42,"pi\u0064":1})"));
    EXPECT_FALSE(record("{" + base + R"(,"pid":4294967296})"));
    EXPECT_FALSE(record("{" + base + R"(,"pid":42.0})"));
    EXPECT_FALSE(record("{" + base + "}"));
    EXPECT_FALSE(record("\xEF\xBB\xBF{" + base + R"(,"pid":42})"));
    EXPECT_TRUE(record("{" + base + R"(,"pid":42,"note":[1,{"pid":2}],"note":0})"));
}

}  // namespace
}  // namespace vesk
