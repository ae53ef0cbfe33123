#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/plugin_session_start.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

// The update for `document` with exe "X" and live command "X live", as compact
// JSON text; "nothing" when no update is needed.
std::string update_of(const char* document) {
    const auto result = compute_settings_update(ordered_json::parse(document), "X", "X live");
    return result ? result->dump() : "nothing";
}

TEST(ComputeSettingsUpdate, Rules) {
    const struct {
        const char* current;
        const char* expected;
    } cases[] = {
        // Up to date: nothing, whatever else env holds and in whatever order.
        {R"({"env":{"VESK":"X","LIVE":"X live"}})", "nothing"},
        {R"({"env":{"LIVE":"X live","VESK":"X"}})", "nothing"},
        {R"({"env":{"VESK":"X","LIVE":"X live","OTHER":"1"},"more":1})", "nothing"},
        // Not an object: nothing.
        {R"([])", "nothing"},
        {R"(["env"])", "nothing"},
        {R"("settings")", "nothing"},
        {R"(null)", "nothing"},
        {R"(42)", "nothing"},
        {R"(true)", "nothing"},
        // No env: appended last.
        {R"({})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        {R"({"permissions":{"allow":["Bash"]}})",
         R"({"permissions":{"allow":["Bash"]},"env":{"VESK":"X","LIVE":"X live"}})"},
        // env of another type: replaced where it stands.
        {R"({"env":"oops","z":0})", R"({"env":{"VESK":"X","LIVE":"X live"},"z":0})"},
        {R"({"env":null})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        {R"({"env":["X","X live"]})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        // A missing or stale member: env rebuilt with exactly the two members.
        {R"({"env":{"VESK":"X"}})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        {R"({"env":{"LIVE":"X live"}})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        {R"({"env":{"LIVE":"old","OTHER":"1","VESK":"X"}})",
         R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        // Non-string values never match.
        {R"({"env":{"VESK":["X"],"LIVE":"X live"}})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        {R"({"env":{"VESK":"X","LIVE":{"v":"X live"}}})",
         R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        // Comparison is byte for byte.
        {R"({"env":{"VESK":"x","LIVE":"X live"}})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        {R"({"env":{"VESK":"X","LIVE":"X live "}})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
        // Keys are case-sensitive.
        {R"({"Env":{"VESK":"X","LIVE":"X live"}})",
         R"({"Env":{"VESK":"X","LIVE":"X live"},"env":{"VESK":"X","LIVE":"X live"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_of(c.current), c.expected) << c.current;
    }
}

TEST(ComputeSettingsUpdate, KeepsRootMemberOrderAroundAReplacedEnv) {
    const auto current = ordered_json::parse(
        R"({"zeta":1,"permissions":{"allow":["a","b"]},"env":{"VESK":"OLD","LIVE":"OLD live",)"
        R"("KEEP":"no"},"alpha":{"nested":[1,{"b":2,"a":1}]}})");
    const auto result = compute_settings_update(current, "NEW", "NEW live");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(2),
              R"({
  "zeta": 1,
  "permissions": {
    "allow": [
      "a",
      "b"
    ]
  },
  "env": {
    "VESK": "NEW",
    "LIVE": "NEW live"
  },
  "alpha": {
    "nested": [
      1,
      {
        "b": 2,
        "a": 1
      }
    ]
  }
})");
    // The input is left as it was.
    EXPECT_EQ(current["env"]["VESK"], "OLD");
    // Storing the result makes the next check a no-op.
    EXPECT_EQ(compute_settings_update(*result, "NEW", "NEW live"), std::nullopt);
}

TEST(ParseVesk, Rules) {
    const struct {
        const char* content;
        std::optional<std::string> expected;
    } cases[] = {
        {"export VESK=\"/old/path/vesk.exe\"\nexport LIVE=\"/old/path/vesk.exe live\"\n"
         "export VESK=\"/new/path/vesk.exe\"\n",
         "/new/path/vesk.exe"},
        {"export VESK_SESSION_ID=\"abc\"\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        // The last line need not end with a line feed.
        {"export VESK=\"a\"", "a"},
        {"export VESK=\"a\"\nexport VESK=\"b\"", "b"},
        // Exact prefix: no leading blanks, nothing around "=", a quote at once.
        {"  export VESK=\"a\"\n", std::nullopt},
        {"\texport VESK=\"a\"\n", std::nullopt},
        {"export VESK = \"a\"\n", std::nullopt},
        {"export  VESK=\"a\"\n", std::nullopt},
        {"export VESK=a\n", std::nullopt},
        {"export VESK='a'\n", std::nullopt},
        {"export vesk=\"a\"\n", std::nullopt},
        {"VESK=\"a\"\n", std::nullopt},
        // The value ends at the next quote; what follows is ignored.
        {"export VESK=\"a\" # comment\n", "a"},
        {"export VESK=\"a\"b\"c\"\n", "a"},
        {"export VESK=\"\"\n", ""},
        {"export VESK=\"a\\\"b\"\n", "a\\"},  // no unescaping
        {"export VESK=\" spaced \"\n", " spaced "},
        // An unclosed quote does not count, and does not spill into the next line.
        {"export VESK=\"a\n", std::nullopt},
        {"export VESK=\"a\nb\"\n", std::nullopt},
        {"export VESK=\"kept\"\nexport VESK=\"unclosed\n", "kept"},
        // A later line that does not count leaves the earlier value.
        {"export VESK=\"a\"\n  export VESK=\"b\"\nexport VESK=\"\n", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_vesk(c.content), c.expected) << c.content;
    }
}

TEST(ParseVesk, CrlfEndingsGiveTheSameResultsAsLineFeeds) {
    const char* const files[] = {
        "export VESK=\"/old\"\nexport LIVE=\"/old live\"\nexport VESK=\"/new\"\n",
        "export VESK=\"\"\n",
        "export VESK=\"a\nexport VESK_X=\"b\"\n",
        "export VESK=\"kept\"\nexport VESK=\"open\n",
        "export VESK=\"a\" trailing\n",
    };
    for (const std::string lf : files) {
        std::string crlf;
        for (const char c : lf) {
            if (c == '\n') crlf.push_back('\r');
            crlf.push_back(c);
        }
        EXPECT_EQ(parse_vesk(crlf), parse_vesk(lf)) << lf;
    }
    // The carriage return is never part of a value.
    EXPECT_EQ(parse_vesk("export VESK=\"a\"\r\n"), "a");
    // A carriage return inside the quotes is kept as it is.
    EXPECT_EQ(parse_vesk("export VESK=\"a\rb\"\r\n"), "a\rb");
    // An unclosed quote before CRLF: the CR is not a closing quote.
    EXPECT_EQ(parse_vesk("export VESK=\"a\r\n"), std::nullopt);
}

}  // namespace
}  // namespace vesk
