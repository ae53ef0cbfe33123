// Wiring vesk's two hooks into the agent host's settings document: the idle
// hook under the event "Stop" and the session-start hook under
// "SessionStart", each as a matcher group of its own holding one command
// hook. Everything else in the document stays as it is, in its order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

// The host's event when the agent finishes its turn, and at session start.
inline constexpr std::string_view STOP_EVENT = "Stop";
inline constexpr std::string_view SESSION_START_EVENT = "SessionStart";

// One hook of ours: the event and the command line the host runs for it.
struct HookEntry {
    std::string event;
    std::string command;

    bool operator==(const HookEntry&) const = default;
};

// The path quoted for the host's shell: between double quotes, with ", $, `
// and \ escaped by a backslash.
[[nodiscard]] std::string shell_quoted(std::string_view path);

// Our two hooks for the executable `exe`: "Stop" runs `"<exe>" hook idle`,
// "SessionStart" runs `"<exe>" hook session-start`.
[[nodiscard]] std::vector<HookEntry> vesk_hooks(std::string_view exe);

// A changed document and what changed, one line per entry ("added Stop: ...").
struct HookEdit {
    nlohmann::ordered_json document;
    std::vector<std::string> changes;

    bool operator==(const HookEdit&) const = default;
};

// `settings` with each entry added as a new last group of its event, unless a
// command hook of that event already runs exactly that command; `hooks` and
// the event's list are appended when missing. Nothing when every entry is
// there. Fails with a reason, changing nothing, when `hooks` is not an
// object, an event's value is not an array, or a group is not an object.
[[nodiscard]] std::expected<std::optional<HookEdit>, std::string> add_hooks(
    const nlohmann::ordered_json& settings, const std::vector<HookEntry>& entries);

// `settings` without any command hook of those events that runs exactly one
// of the commands; a group left with no hook is removed, then an event left
// with no group, then `hooks` when left empty. Nothing when none is there.
// Fails as add_hooks does.
[[nodiscard]] std::expected<std::optional<HookEdit>, std::string> remove_hooks(
    const nlohmann::ordered_json& settings, const std::vector<HookEntry>& entries);

}  // namespace vesk
