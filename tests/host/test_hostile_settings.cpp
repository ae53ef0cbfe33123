// Settings documents nested far deeper than any real one. Copying a JSON
// value recurses once per level, so the settings sync leaves a document
// deeper than MAX_SETTINGS_DEPTH alone instead of overflowing the stack
// (found by feeding it hostile documents: ~55,000 levels crashed a release
// build, ~20,000 an AddressSanitizer build).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "host/plugin_session_start.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

// An object whose member "deep" holds arrays down to `depth` levels in all,
// the object counting as one, beside a stale or current `env`.
ordered_json nested(std::size_t depth, bool current_env) {
    std::string text = current_env ? R"({"env":{"VESK":"X","LIVE":"X live"},"deep":)"
                                   : R"({"env":{"VESK":"OLD","LIVE":"OLD live"},"deep":)";
    text.append(depth - 1, '[').append(depth - 1, ']').push_back('}');
    return ordered_json::parse(text);
}

TEST(HostileSettings, DocumentsDeeperThanTheLimitAreLeftAlone) {
    const struct {
        std::size_t depth;
        bool updated;
    } cases[] = {
        {2, true},
        {MAX_SETTINGS_DEPTH, true},
        {MAX_SETTINGS_DEPTH + 1, false},
        {200000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        const auto update = compute_settings_update(nested(c.depth, false), "X", "X live");
        ASSERT_EQ(update.has_value(), c.updated);
        if (update) {
            EXPECT_EQ(update->at("env"), ordered_json::parse(R"({"VESK":"X","LIVE":"X live"})"));
        }
        // Up to date, it needs nothing at any depth.
        EXPECT_FALSE(compute_settings_update(nested(c.depth, true), "X", "X live").has_value());
    }
}

}  // namespace
}  // namespace vesk
