#include "host/hook_install.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

// The shape the host documents: {"hooks": {EVENT: [{"hooks": [...]}, ...]}}.
std::optional<std::string> shape_problem(const ordered_json& settings,
                                         const std::vector<HookEntry>& entries) {
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end()) return std::nullopt;
    if (!hooks->is_object()) return "its member hooks is not an object";
    for (const auto& entry : entries) {
        const auto groups = hooks->find(entry.event);
        if (groups == hooks->end()) continue;
        if (!groups->is_array()) return "hooks." + entry.event + " is not an array";
        for (const auto& group : *groups) {
            if (!group.is_object()) return "a group of hooks." + entry.event + " is not an object";
        }
    }
    return std::nullopt;
}

// True when the hook is a command hook that runs exactly `command`.
bool runs(const ordered_json& hook, std::string_view command) {
    if (!hook.is_object()) return false;
    const auto type = hook.find("type");
    const auto line = hook.find("command");
    return type != hook.end() && *type == "command" && line != hook.end() && line->is_string() &&
           line->get_ref<const std::string&>() == command;
}

bool event_runs(const ordered_json& groups, std::string_view command) {
    for (const auto& group : groups) {
        const auto list = group.find("hooks");
        if (list == group.end() || !list->is_array()) continue;
        for (const auto& hook : *list) {
            if (runs(hook, command)) return true;
        }
    }
    return false;
}

}  // namespace

std::string shell_quoted(std::string_view path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::vector<HookEntry> vesk_hooks(std::string_view exe) {
    const std::string program = shell_quoted(exe);
    return {{std::string(STOP_EVENT), program + " hook idle"},
            {std::string(SESSION_START_EVENT), program + " hook session-start"}};
}

std::expected<std::optional<HookEdit>, std::string> add_hooks(
    const ordered_json& settings, const std::vector<HookEntry>& entries) {
    if (auto problem = shape_problem(settings, entries)) return std::unexpected(*problem);
    HookEdit edit{settings, {}};
    for (const auto& entry : entries) {
        auto& hooks = edit.document["hooks"];  // appended last when missing
        if (hooks.is_null()) hooks = ordered_json::object();
        auto& groups = hooks[entry.event];
        if (groups.is_null()) groups = ordered_json::array();
        if (event_runs(groups, entry.command)) continue;
        ordered_json hook = ordered_json::object();
        hook["type"] = "command";
        hook["command"] = entry.command;
        ordered_json group = ordered_json::object();
        group["hooks"] = ordered_json::array({std::move(hook)});
        groups.push_back(std::move(group));
        edit.changes.push_back("added " + entry.event + ": " + entry.command);
    }
    if (edit.changes.empty()) return std::nullopt;
    return edit;
}

std::expected<std::optional<HookEdit>, std::string> remove_hooks(
    const ordered_json& settings, const std::vector<HookEntry>& entries) {
    if (auto problem = shape_problem(settings, entries)) return std::unexpected(*problem);
    if (!settings.contains("hooks")) return std::nullopt;
    HookEdit edit{settings, {}};
    auto& hooks = edit.document["hooks"];
    for (const auto& entry : entries) {
        if (!hooks.contains(entry.event)) continue;
        auto& groups = hooks[entry.event];
        bool removed = false;
        for (auto group = groups.begin(); group != groups.end();) {
            const auto list = group->find("hooks");
            if (list == group->end() || !list->is_array()) {
                ++group;
                continue;
            }
            const auto before = list->size();
            auto kept = ordered_json::array();
            for (const auto& hook : *list) {
                if (!runs(hook, entry.command)) kept.push_back(hook);
            }
            if (kept.size() == before) {
                ++group;
                continue;
            }
            removed = true;
            if (kept.empty()) {
                group = groups.erase(group);
            } else {
                *list = std::move(kept);
                ++group;
            }
        }
        if (!removed) continue;
        edit.changes.push_back("removed " + entry.event + ": " + entry.command);
        if (groups.empty()) hooks.erase(entry.event);
    }
    if (edit.changes.empty()) return std::nullopt;
    if (hooks.empty()) edit.document.erase("hooks");
    return edit;
}

}  // namespace vesk
