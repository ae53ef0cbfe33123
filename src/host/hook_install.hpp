// Wiring vesk's two hooks into the agent host's settings document: the idle
// hook under the event "Stop" and the session-start hook under
// "SessionStart", each as a matcher group of its own holding one command
// hook. Everything else in the document stays as it is, in its order.
#pragma once

#include <cstdint>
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

// One hook of ours: the event and the command line the host runs for it,
// and, for the wake hook, that the host runs it in the background and wakes
// the agent on its status 2 ("async" and "asyncRewake") within `timeout`.
struct HookEntry {
    std::string event;
    std::string command;
    bool async_rewake = false;
    std::optional<std::int64_t> timeout;  // seconds; nothing: the host's default

    bool operator==(const HookEntry&) const = default;
};

// The path quoted for the host's shell: between double quotes, with ", $, `
// and \ escaped by a backslash.
[[nodiscard]] std::string shell_quoted(std::string_view path);

// How the Stop hook brings mail: the wake hook in the background, or the
// synchronous idle hook for hosts that cannot wake an idle agent.
enum class MailRoute { Wake, Blocking };

// What starts the wake hook's command line: the shell that runs the hook
// replaces itself by the waiter, so that the exit status the host reads is
// the waiter's own (a shell that waited for it would end a moment later, and a
// kill in that moment would hide a text the watcher counts as delivered) and
// the waiter's parent is the host.
inline constexpr std::string_view WAKE_EXEC_PREFIX = "exec ";

// Our two hooks for the executable `exe`. "Stop" runs
// `exec "<exe>" hook wake --host-timeout <WAKE_HOOK_TIMEOUT_SECONDS>` with
// async_rewake and that timeout, or with MailRoute::Blocking
// `"<exe>" hook idle`; "SessionStart" runs `"<exe>" hook session-start`,
// followed by ` --settings "<settings>"` when a settings document is named
// (the host then has the hook keep that document current, not the default one).
[[nodiscard]] std::vector<HookEntry> vesk_hooks(
    std::string_view exe, const std::optional<std::string>& settings = std::nullopt,
    MailRoute route = MailRoute::Wake);

// The command hook the host's document holds for `entry`:
// {"type":"command","command":..} with "async":true, "asyncRewake":true for
// async_rewake, and "timeout" when it has one.
[[nodiscard]] nlohmann::ordered_json hook_object(const HookEntry& entry);

// True when `command` has the shape of a hook that vesk_hooks makes for
// `event`, whatever executable it names: a double-quoted path whose file name
// is "vesk" (any extension, any case), then " hook idle", or " hook wake"
// with or without " --host-timeout <digits>" (the path led by
// WAKE_EXEC_PREFIX or not: earlier installs wrote none), for Stop, or
// " hook session-start" with or without a quoted " --settings" path for
// SessionStart. This is how an install from another place finds the hooks an
// earlier one added.
[[nodiscard]] bool is_vesk_command(std::string_view event, std::string_view command);

// The route of the first Stop hook of ours in `settings` (is_vesk_command):
// Wake for `hook wake`, Blocking for `hook idle`; nothing when the document
// holds none (or is not of the host's shape). Reads only.
[[nodiscard]] std::optional<MailRoute> installed_route(const nlohmann::ordered_json& settings);

// A changed document and what changed, one line per entry ("added Stop: ...").
struct HookEdit {
    nlohmann::ordered_json document;
    std::vector<std::string> changes;

    bool operator==(const HookEdit&) const = default;
};

// `settings` with each entry added as a new last group of its event, unless a
// hook of that event already is exactly its hook_object; `hooks` and
// the event's list are appended when missing. Every other command hook of
// ours in that event (is_vesk_command: an earlier install from another place,
// or with another settings document) is taken out first, as remove_hooks
// takes it out, so that one vesk runs per event. Nothing when every entry is
// there alone. Fails with a reason, changing nothing, when `hooks` is not an
// object, an event's value is not an array, or a group is not an object.
[[nodiscard]] std::expected<std::optional<HookEdit>, std::string> add_hooks(
    const nlohmann::ordered_json& settings, const std::vector<HookEntry>& entries);

// `settings` without anything vesk put there: every command hook of Stop and
// SessionStart for which is_vesk_command holds (a group left with no hook is
// removed, then an event left with no group, then `hooks` when left empty),
// and the members VESK and LIVE of `env` (an `env` left empty is removed).
// Nothing when none is there. Fails as add_hooks does.
[[nodiscard]] std::expected<std::optional<HookEdit>, std::string> remove_hooks(
    const nlohmann::ordered_json& settings);

}  // namespace vesk
