/*
 * Computes new settings documents and reads a path back from shell text, all in memory. The two
 * update functions share one gate: compute_settings_update turns down documents that are current,
 * too deep or not objects, and merge_settings_env calls it before building its own result, which
 * keeps the other variables. parse_vesk stands apart and scans text line by line.
 */
#include "host/plugin_session_start.hpp"

#include <utility>
#include <vector>

namespace vesk {
namespace {

bool is_string_equal(const nlohmann::ordered_json& object, const char* key, std::string_view want) {
    const auto member = object.find(key);
    // The type test must come before get_ref, which throws when the value is not a string.
    return member != object.end() && member->is_string() &&
           member->get_ref<const std::string&>() == want;
}

// The VESK value a single line sets, or nothing when the line does not set it.
std::optional<std::string_view> vesk_value(std::string_view line) {
    constexpr std::string_view prefix = "export VESK=\"";
    if (!line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    // The first quote after the prefix ends the value, even one behind a backslash; the rest of
    // the line is ignored.
    const auto closing = line.find('"');
    if (closing == std::string_view::npos) return std::nullopt;
    return line.substr(0, closing);
}

}  // namespace

bool nests_deeper_than(const nlohmann::ordered_json& value, std::size_t limit) {
    std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        // Only arrays and objects reach this test. With limit 1, {"env":{}} gives true: the root
        // has depth 1, its child 2.
        if (depth > limit) return true;
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              std::string_view exe,
                                                              std::string_view live_cmd) {
    if (!current.is_object()) return std::nullopt;
    const auto env = current.find("env");
    if (env != current.end() && env->is_object() && is_string_equal(*env, "VESK", exe) &&
        is_string_equal(*env, "LIVE", live_cmd)) {
        return std::nullopt;
    }
    // The copy below recurses once per level of nesting.
    if (nests_deeper_than(current, MAX_SETTINGS_DEPTH)) return std::nullopt;
    nlohmann::ordered_json fresh_env = nlohmann::ordered_json::object();
    fresh_env["VESK"] = std::string(exe);
    fresh_env["LIVE"] = std::string(live_cmd);
    nlohmann::ordered_json updated = current;
    // An existing member is replaced where it stands; a missing one is appended.
    updated["env"] = std::move(fresh_env);
    return updated;
}

std::optional<nlohmann::ordered_json> merge_settings_env(const nlohmann::ordered_json& current,
                                                         std::string_view exe,
                                                         std::string_view live_cmd) {
    // Only whether there is a result matters here; the replaced env in it is dropped. The call
    // also keeps too deep a document from the recursive copy below.
    if (!compute_settings_update(current, exe, live_cmd)) return std::nullopt;
    nlohmann::ordered_json updated = current;
    auto& env = updated["env"];  // appended last when missing
    if (!env.is_object()) env = nlohmann::ordered_json::object();
    // operator[] keeps a member where it stands and appends a new one.
    env["VESK"] = std::string(exe);
    env["LIVE"] = std::string(live_cmd);
    return updated;
}

std::optional<std::string> parse_vesk(std::string_view content) {
    std::optional<std::string> found;
    while (!content.empty()) {
        const auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // A last line without a line feed ends the loop and keeps a trailing carriage return.
        if (end == std::string_view::npos) {
            content = {};
        } else {
            content.remove_prefix(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        // Later matches overwrite earlier ones, and an empty value counts as a match.
        if (const auto value = vesk_value(line)) found = std::string(*value);
    }
    return found;
}

}  // namespace vesk
