/*
 * Edits the agent host's settings, held as ordered JSON, so that they gain or lose this program's
 * own command hooks. add_hooks and remove_hooks check the document's shape first, then change a
 * copy in a HookEdit, and hand it back only when its list of changes is not empty. Both take hooks
 * out through remove_from and know their own by is_vesk_command, which parses the command line
 * instead of comparing it with one fixed text. That parser must accept every form vesk_hooks
 * writes, or a later install would leave the older hook running beside the new one.
 */
#include "host/hook_install.hpp"

#include <array>
#include <cctype>

#include "host/wake.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

// The two events our hooks run at.
constexpr std::array<std::string_view, 2> OUR_EVENTS = {STOP_EVENT, SESSION_START_EVENT};

// The members of `env` the session-start hook sets.
constexpr std::array<const char*, 2> OUR_ENV = {"VESK", "LIVE"};

// The shape the host documents: {"hooks": {EVENT: [{"hooks": [...]}, ...]}}.
std::optional<std::string> shape_problem(const ordered_json& settings) {
    // Looks only as deep as the groups themselves. A group whose own "hooks" is missing or not an
    // array passes, so the loops that walk groups have to skip it.
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end()) return std::nullopt;
    if (!hooks->is_object()) return "its member hooks is not an object";
    for (const auto event : OUR_EVENTS) {
        const auto groups = hooks->find(std::string(event));
        if (groups == hooks->end()) continue;
        if (!groups->is_array()) return "hooks." + std::string(event) + " is not an array";
        for (const auto& group : *groups) {
            if (!group.is_object()) {
                return "a group of hooks." + std::string(event) + " is not an object";
            }
        }
    }
    return std::nullopt;
}

// The command line of a command hook; nothing for any other hook.
std::optional<std::string_view> command_of(const ordered_json& hook) {
    if (!hook.is_object()) return std::nullopt;
    const auto type = hook.find("type");
    const auto line = hook.find("command");
    if (type == hook.end() || *type != "command" || line == hook.end() || !line->is_string()) {
        return std::nullopt;
    }
    // A reference, not a copy, so the view points into the document's own string and holds only
    // until that hook is changed or erased.
    return line->get_ref<const std::string&>();
}

bool event_holds(const ordered_json& groups, const ordered_json& wanted) {
    for (const auto& group : groups) {
        const auto list = group.find("hooks");
        if (list == group.end() || !list->is_array()) continue;
        for (const auto& hook : *list) {
            if (hook == wanted) return true;
        }
    }
    return false;
}

// Takes a double-quoted word (backslash escapes) off the front of `text`:
// its unquoted content, or nothing when `text` does not start with one.
std::optional<std::string> take_quoted(std::string_view& text) {
    // On failure `text` keeps its full length; it is shortened only once the closing quote is
    // found. From "a\"b" hook idle the content is a"b and ` hook idle` is left.
    if (!text.starts_with('"')) return std::nullopt;
    std::string content;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return content;
        }
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // word.
        if (c == '\\' && i + 1 < text.size()) ++i;
        content.push_back(text[i]);
    }
    return std::nullopt;
}

// True when the last component of `path` (either slash separating) is "vesk"
// with or without an extension, in any case.
bool names_vesk(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Cuts at the first dot: VESK.EXE gives VESK and matches, while vesk-old.exe gives vesk-old
    // and fails on its length.
    name = name.substr(0, name.find('.'));
    constexpr std::string_view VESK = "vesk";
    if (name.size() != VESK.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // The cast matters because tolower is undefined for negative char values, which bytes of a
        // non-ASCII path can be.
        if (std::tolower(static_cast<unsigned char>(name[i])) != VESK[i]) return false;
    }
    return true;
}

// Removes from `groups` every command hook for which `ours` (given the hook
// and its command) holds; a group left with no hook goes too. Returns the
// commands removed, in order.
template <typename Predicate>
std::vector<std::string> remove_from(ordered_json& groups, Predicate ours) {
    std::vector<std::string> removed;
    for (auto group = groups.begin(); group != groups.end();) {
        const auto list = group->find("hooks");
        if (list == group->end() || !list->is_array()) {
            ++group;
            continue;
        }
        auto kept = ordered_json::array();
        for (const auto& hook : *list) {
            const auto command = command_of(hook);
            if (command && ours(hook, *command)) {
                // Copied into a string of its own, since the view refers to a hook that is about
                // to leave the document.
                removed.emplace_back(*command);
            } else {
                kept.push_back(hook);
            }
        }
        // Sizes are compared before the empty check, so a group whose list was already empty (0
        // kept of 0) stays. A group of three hooks with one of ours keeps two; a group holding
        // just ours is erased.
        if (kept.size() == list->size()) {
            ++group;
        } else if (kept.empty()) {
            // erase returns the position after the removed group, so this branch must not advance
            // again.
            group = groups.erase(group);
        } else {
            *list = std::move(kept);
            ++group;
        }
    }
    return removed;
}

}  // namespace

std::string shell_quoted(std::string_view path) {
    std::string quoted = "\"";
    for (const char c : path) {
        // take_quoted undoes this escaping, so the two must change together. The path C:\a$b
        // becomes "C:\\a\$b".
        if (c == '"' || c == '$' || c == '`' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::vector<HookEntry> vesk_hooks(std::string_view exe, const std::optional<std::string>& settings,
                                  MailRoute route) {
    const std::string program = shell_quoted(exe);
    std::string start = program + " hook session-start";
    if (settings) start += " --settings " + shell_quoted(*settings);
    HookEntry stop{std::string(STOP_EVENT), program + " hook idle", false, std::nullopt};
    if (route == MailRoute::Wake) {
        // The limit is written twice from one constant, in the command line and as the entry's
        // timeout, so that the waiter is told the same limit as the host.
        stop = {std::string(STOP_EVENT),
                std::string(WAKE_EXEC_PREFIX) + program + " hook wake --host-timeout " +
                    std::to_string(WAKE_HOOK_TIMEOUT_SECONDS),
                true, WAKE_HOOK_TIMEOUT_SECONDS};
    }
    return {std::move(stop), {std::string(SESSION_START_EVENT), std::move(start), false, {}}};
}

ordered_json hook_object(const HookEntry& entry) {
    ordered_json hook = ordered_json::object();
    hook["type"] = "command";
    hook["command"] = entry.command;
    // Both members are left out rather than written as false, because add_hooks compares whole
    // objects and an extra member would make an equal hook look different.
    if (entry.async_rewake) {
        hook["async"] = true;
        hook["asyncRewake"] = true;
    }
    if (entry.timeout) hook["timeout"] = *entry.timeout;
    return hook;
}

bool is_vesk_command(std::string_view event, std::string_view command) {
    // The prefix is accepted for Stop alone. A SessionStart command that begins with it fails
    // below, as it does not start with a quote.
    const bool exec = event == STOP_EVENT && command.starts_with(WAKE_EXEC_PREFIX);
    if (exec) command.remove_prefix(WAKE_EXEC_PREFIX.size());
    // take_quoted also moves `command` past the path, so the checks from here on see just the
    // arguments.
    const auto program = take_quoted(command);
    if (!program || !names_vesk(*program)) return false;
    if (event == STOP_EVENT) {
        // vesk_hooks puts no prefix before the idle form, so a prefixed one is taken for somebody
        // else's.
        if (command == " hook idle") return !exec;
        constexpr std::string_view WAKE = " hook wake";
        if (!command.starts_with(WAKE)) return false;
        command.remove_prefix(WAKE.size());
        if (command.empty()) return true;
        constexpr std::string_view LIMIT = " --host-timeout ";
        if (!command.starts_with(LIMIT)) return false;
        command.remove_prefix(LIMIT.size());
        // The whole rest must be digits: ` --host-timeout 30` matches, but with ` && other` after
        // it the command is not ours and is left alone.
        return !command.empty() && command.find_first_not_of("0123456789") == std::string::npos;
    }
    if (event != SESSION_START_EVENT) return false;
    constexpr std::string_view START = " hook session-start";
    if (!command.starts_with(START)) return false;
    command.remove_prefix(START.size());
    if (command.empty()) return true;
    constexpr std::string_view SETTINGS = " --settings ";
    if (!command.starts_with(SETTINGS)) return false;
    command.remove_prefix(SETTINGS.size());
    // The order counts: take_quoted first removes the path from `command`, and only then does an
    // empty rest show that nothing follows it.
    return take_quoted(command) && command.empty();
}

std::optional<MailRoute> installed_route(const ordered_json& settings) {
    // The check for `hooks` must come before the lookup, since operator[] on a const document may
    // not be used with a missing key.
    if (shape_problem(settings) || !settings.contains("hooks")) return std::nullopt;
    const auto& hooks = settings["hooks"];
    if (!hooks.contains(std::string(STOP_EVENT))) return std::nullopt;
    for (const auto& group : hooks[std::string(STOP_EVENT)]) {
        if (!group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const auto& hook : group["hooks"]) {
            const auto command = command_of(hook);
            if (!command || !is_vesk_command(STOP_EVENT, *command)) continue;
            // is_vesk_command has already limited the forms, and of those it accepts for Stop only
            // the idle one ends this way.
            return command->ends_with(" hook idle") ? MailRoute::Blocking : MailRoute::Wake;
        }
    }
    return std::nullopt;
}

std::expected<std::optional<HookEdit>, std::string> add_hooks(
    const ordered_json& settings, const std::vector<HookEntry>& entries) {
    if (auto problem = shape_problem(settings)) return std::unexpected(*problem);
    HookEdit edit{settings, {}};
    for (const auto& entry : entries) {
        auto& hooks = edit.document["hooks"];  // appended last when missing
        // A null here was just created by operator[]; shape_problem has refused a null that stood
        // in the document.
        if (hooks.is_null()) hooks = ordered_json::object();
        auto& groups = hooks[entry.event];
        if (groups.is_null()) groups = ordered_json::array();
        const auto wanted = hook_object(entry);
        const auto earlier =
            remove_from(groups, [&](const ordered_json& hook, std::string_view command) {
                // A hook equal to `wanted` is spared, so repeating an install changes nothing. One
                // of ours that differs only in its timeout is taken out and added anew.
                return hook != wanted && is_vesk_command(entry.event, command);
            });
        for (const auto& command : earlier) {
            edit.changes.push_back("removed " + entry.event + ": " + command);
        }
        if (event_holds(groups, wanted)) continue;
        ordered_json group = ordered_json::object();
        group["hooks"] = ordered_json::array({wanted});
        groups.push_back(std::move(group));
        edit.changes.push_back("added " + entry.event + ": " + entry.command);
    }
    if (edit.changes.empty()) return std::nullopt;
    return edit;
}

std::expected<std::optional<HookEdit>, std::string> remove_hooks(const ordered_json& settings) {
    if (auto problem = shape_problem(settings)) return std::unexpected(*problem);
    HookEdit edit{settings, {}};
    if (const auto hooks = edit.document.find("hooks"); hooks != edit.document.end()) {
        for (const auto event : OUR_EVENTS) {
            const std::string name(event);
            const auto groups = hooks->find(name);
            if (groups == hooks->end()) continue;
            const auto removed =
                remove_from(*groups, [event](const ordered_json&, std::string_view command) {
                    return is_vesk_command(event, command);
                });
            for (const auto& command : removed)
                edit.changes.push_back("removed " + name + ": " + command);
            // An event whose list was empty beforehand is kept, as nothing was removed from it.
            if (!removed.empty() && groups->empty()) hooks->erase(name);
        }
        // The changes so far concern hooks alone, so a `hooks` object that was empty from the
        // start stays.
        if (!edit.changes.empty() && hooks->empty()) edit.document.erase("hooks");
    }
    // Looked up only after `hooks` may have been erased, because an erase in an ordered document
    // shifts the members behind it and would invalidate an earlier iterator.
    if (const auto env = edit.document.find("env");
        env != edit.document.end() && env->is_object()) {
        std::string names;
        for (const char* name : OUR_ENV) {
            if (env->erase(name) == 0) continue;
            names += names.empty() ? name : std::string(", ") + name;
        }
        // One line covers both members, for example `removed env: VESK, LIVE`. Without a removal
        // an `env` that was already empty is not touched.
        if (!names.empty()) {
            edit.changes.push_back("removed env: " + names);
            if (env->empty()) edit.document.erase("env");
        }
    }
    if (edit.changes.empty()) return std::nullopt;
    return edit;
}

}  // namespace vesk
