/*
 * Turns what a hook is given into checked values and returns each failure as a message. The JSON
 * input is read on its own, while a perch is first chosen from the option or the environment and
 * then goes through parse_hook_perch, so both sources meet the same check and wording.
 */
#include "host/hook_input.hpp"

#include <nlohmann/json.hpp>

#include "host/host_settings.hpp"

namespace vesk {

std::expected<HookInput, std::string> parse_hook_input(std::string_view text) {
    // The false turns exceptions off: malformed text gives a discarded value, tested first to keep
    // its message apart from that for valid JSON of another kind.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) return std::unexpected("hook input is not JSON");
    if (!document.is_object()) return std::unexpected("hook input is not a JSON object");
    HookInput input;
    if (const auto id = document.find("session_id"); id != document.end()) {
        if (!id->is_string()) return std::unexpected("hook input's session_id is not a string");
        input.session_id = id->get<std::string>();
    }
    if (const auto active = document.find("stop_hook_active"); active != document.end()) {
        if (!active->is_boolean()) {
            return std::unexpected("hook input's stop_hook_active is not a boolean");
        }
        input.stop_hook_active = active->get<bool>();
    }
    return input;
}

std::expected<PerchId, std::string> parse_hook_perch(std::string_view text) {
    auto perch = PerchId::parse(text);
    if (!perch) return std::unexpected("invalid perch id \"" + perch.error() + "\"");
    return std::move(*perch);
}

std::expected<std::optional<PerchId>, std::string> named_hook_perch(
    const std::optional<std::string>& option) {
    std::optional<std::string> text = option;
    if (!text) {
        // An empty variable counts as unset, but an empty option still goes to the parser.
        if (auto named = platform::env_var(VESK_PERCH_VARIABLE); named && !named->empty()) {
            text = std::move(*named);
        }
    }
    if (!text) return std::nullopt;
    auto perch = parse_hook_perch(*text);
    if (!perch) return std::unexpected(std::move(perch.error()));
    return std::optional(std::move(*perch));
}

}  // namespace vesk
