// compute_settings_update on any JSON document and any executable and live
// command, against its rules. Input: one byte with the length of `exe`, one with the length of
// `live_cmd`, those bytes, then the document's JSON text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "host/plugin_session_start.hpp"

namespace {

using nlohmann::ordered_json;

bool is_string(const ordered_json& object, const char* key, std::string_view want) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() &&
           member->get_ref<const std::string&>() == want;
}

// The document already points at `exe` and `live_cmd`.
bool up_to_date(const ordered_json& document, std::string_view exe, std::string_view live_cmd) {
    const auto env = document.find("env");
    return env != document.end() && env->is_object() && is_string(*env, "VESK", exe) &&
           is_string(*env, "LIVE", live_cmd);
}

// Levels of arrays and objects in `value`, itself counting as one; walked
// with a stack of its own.
std::size_t depth_of(const ordered_json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const ordered_json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using vesk::fuzz::require;
    std::string_view input = vesk::fuzz::as_text(data, size);
    if (input.size() < 2) return 0;
    const std::size_t exe_size = static_cast<unsigned char>(input[0]) % 64;
    const std::size_t live_size = static_cast<unsigned char>(input[1]) % 64;
    input.remove_prefix(2);
    if (input.size() < exe_size + live_size) return 0;
    const std::string_view exe = input.substr(0, exe_size);
    const std::string_view live_cmd = input.substr(exe_size, live_size);
    input.remove_prefix(exe_size + live_size);

    const ordered_json current = ordered_json::parse(input, nullptr, false);
    if (current.is_discarded()) return 0;
    const auto update = vesk::compute_settings_update(current, exe, live_cmd);
    if (!current.is_object() || up_to_date(current, exe, live_cmd) ||
        depth_of(current) > vesk::MAX_SETTINGS_DEPTH) {
        require(!update.has_value(),
                "no update for a non-object, an up-to-date or a too deeply nested document");
        return 0;
    }
    require(update.has_value(), "an update for a stale document");
    require(update->is_object(), "the update is an object");

    // env holds exactly VESK then LIVE.
    const auto& env = update->at("env");
    require(env.is_object() && env.size() == 2, "env has two members");
    require(env.begin().key() == "VESK" && std::next(env.begin()).key() == "LIVE",
            "VESK comes before LIVE");
    require(up_to_date(*update, exe, live_cmd), "the update points at exe and live_cmd");

    // Every other member keeps its value and place; a new env comes last.
    const bool had_env = current.contains("env");
    require(update->size() == current.size() + (had_env ? 0 : 1), "no member lost or added");
    auto kept = update->begin();
    for (auto member = current.begin(); member != current.end(); ++member, ++kept) {
        require(kept.key() == member.key(), "members keep their order");
        if (member.key() != "env") require(kept.value() == member.value(), "members keep values");
    }
    if (!had_env) require(kept.key() == "env", "a missing env is appended last");

    require(!vesk::compute_settings_update(*update, exe, live_cmd).has_value(),
            "the update needs no further update");
    return 0;
}
