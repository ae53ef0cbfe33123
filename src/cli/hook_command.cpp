// `vesk hook idle`, `vesk hook session-start` and `vesk hook install`.
//
// The host runs the first two with one JSON object on standard input; exit 0
// is success, any other status a hook error that it shows the user. Standard
// output matters to it: the idle hook prints its block decision there, and
// the session-start hook prints the agent's context text there (see
// host/agent_context.hpp), which the host adds to the agent's context.
#include "cli/hook_command.hpp"

#include <array>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/hook_wake_command.hpp"
#include "cli/hook_wake_watch_command.hpp"
#include "cli/output.hpp"
#include "cli/plugin_check.hpp"
#include "cli/seconds_option.hpp"
#include "host/agent_context.hpp"
#include "host/hook_input.hpp"
#include "host/hook_install.hpp"
#include "host/host_settings.hpp"
#include "host/idle_delivery.hpp"
#include "host/session_sync.hpp"
#include "host/settings_file.hpp"
#include "host/wake.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "perch/serving.hpp"
#include "perch/worker.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the hook commands' options.
struct HookArgs {
    std::string perch;
    std::string settings;
    bool remove = false;
    bool blocking = false;     // install: the synchronous idle hook instead of wake
    bool force = false;        // install: even where the host's plugin provides the hooks
    bool quiet = false;        // session-start: no context text
    std::string host_timeout;  // wake: the host's limit on the hook, seconds
};

// The text an option read, when it was given.
std::optional<std::string> given(const CLI::Option& option, const std::string& text) {
    return option.count() > 0 ? std::optional(text) : std::nullopt;
}

// The running executable's absolute path as UTF-8 text.
std::expected<std::string, std::string> executable_text() {
    const auto exe = platform::current_executable();
    if (!exe) return std::unexpected("cannot find the vesk executable: " + exe.error().message());
    auto text = platform::path_to_utf8(*exe);
    if (!text) return std::unexpected("the path of the vesk executable is not UTF-8");
    return std::move(*text);
}

// The settings document: --settings when given, else the host's default.
std::expected<std::filesystem::path, std::string> settings_path(const CLI::Option* given,
                                                                const std::string& text) {
    if (given->count() > 0) return platform::path_from_utf8(text);
    return default_settings_path();
}

// The host's input from standard input, up to MAX_HOOK_INPUT_BYTES: a longer
// one is refused before anything is acted on, and never held whole.
std::expected<HookInput, std::string> read_hook_input(Streams io) {
    std::string text;
    std::array<char, 65536> buffer{};
    errno = 0;
    for (;;) {
        // istream::read turns a failing read into badbit instead of an exception.
        io.in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        text.append(buffer.data(), static_cast<std::size_t>(io.in.gcount()));
        if (text.size() > MAX_HOOK_INPUT_BYTES) {
            return std::unexpected("hook input is longer than " +
                                   std::to_string(MAX_HOOK_INPUT_BYTES / (1024 * 1024)) +
                                   " MiB; nothing was done");
        }
        if (io.in.bad()) {
            const int error = errno;
            return std::unexpected(
                "cannot read standard input: " +
                (error == 0 ? std::string("read error") : std::generic_category().message(error)));
        }
        if (!io.in) return parse_hook_input(text);  // end of input
    }
}

int hook_idle(Streams io, const std::optional<std::string>& perch_option) {
    const auto input = read_hook_input(io);
    if (!input) return fail(io, input.error());
    // The perch's text is parsed here, once; everything after takes the id.
    const auto named = named_hook_perch(perch_option);
    if (!named) return fail(io, named.error());
    const auto perch = idle_perch(*named, *input);
    if (!perch) return fail(io, perch.error());
    if (!perch->perch) {
        // Not an error of the turn: the agent goes idle as it would without us.
        note(io, perch->why_none);
        return 0;
    }
    const IdleTurn turn{input->session_id.value_or(""), input->stop_hook_active, stop_block_cap()};
    const auto delivered = deliver_on_idle(
        *perch->perch, turn, [io](std::string_view text) -> std::expected<void, std::string> {
            if (auto written = write_out(io.out, text); !written) {
                return std::unexpected(output_failure(written.error()));
            }
            return {};
        });
    if (!delivered) return fail(io, delivered.error());
    // Handed over: the status stays 0 so that the host takes the decision.
    if (delivered->warning) (void)fail(io, *delivered->warning);
    return 0;
}

// The perch's parent (parent_of its record), when it is a perch id with a record.
[[nodiscard]] std::optional<PerchId> recorded_parent(const PerchId& perch) {
    const auto dir = perch_dir(perch.view());
    if (!dir) return std::nullopt;
    const auto text = platform::read_text_file(*dir / PERCH_RECORD_FILE);
    if (!text) return std::nullopt;
    const auto record = from_json(*text);
    if (!record) return std::nullopt;
    const auto named = parent_of(perch.view(), record->parent_id);
    if (!named) return std::nullopt;
    auto parent = PerchId::parse(*named);
    if (!parent || !platform::metadata(dir->parent_path() / parent->str() / PERCH_RECORD_FILE)) {
        return std::nullopt;
    }
    return std::move(*parent);
}

// What brings `perch` its mail now: our Stop hook in the settings document
// `settings`, the host's plugin, the perch's servers. What cannot be read
// counts as absent.
MailRoutes mail_routes_now(const std::filesystem::path& settings, const PerchId& perch) {
    MailRoutes routes;
    if (const auto text = platform::read_text_file(settings)) {
        const auto document = nlohmann::ordered_json::parse(*text, nullptr, false);
        if (!document.is_discarded()) routes.stop_hook = installed_route(document);
    }
    routes.plugin = manifest_naming_plugin().has_value();
    if (const auto servers = perch_servers(veskery_dir() / perch.str())) {
        for (const auto& server : *servers) {
            routes.live_wrapper = routes.live_wrapper || server.kind == ServerKind::LiveWrapper;
            routes.listener = routes.listener || server.kind == ServerKind::Listener;
        }
    }
    return routes;
}

int hook_session_start(Streams io, const CLI::Option* settings_given, const HookArgs& args,
                       const CLI::Option* perch_given) {
    const auto input = read_hook_input(io);
    if (!input) return fail(io, input.error());
    const auto exe = executable_text();
    if (!exe) return fail(io, exe.error());
    const auto settings = settings_path(settings_given, args.settings);
    if (!settings) return fail(io, settings.error());
    SessionSyncOptions options{*settings, *exe, std::nullopt, std::nullopt, input->session_id};
    if (auto env_file = platform::env_var(HOST_ENV_FILE_VARIABLE); env_file && !env_file->empty()) {
        options.env_file = platform::path_from_utf8(*env_file);
    }
    // The perch's text is parsed here, once; one that is not an id fails the
    // record step alone, after the others have run.
    const auto named = named_hook_perch(given(*perch_given, args.perch));
    if (named) options.perch = *named;
    auto result = sync_session(options);
    if (!named) result.failures.push_back(named.error());
    for (const auto& line : result.notes) note(io, line);
    // An agent whose perch is known learns its id and how to answer.
    if (options.perch && !args.quiet && !context_switched_off()) {
        const auto routes = mail_routes_now(*settings, *options.perch);
        auto context = agent_context(*options.perch, *exe, routes);
        // A worker learns whom it reports to.
        if (const auto parent = recorded_parent(*options.perch)) {
            context += worker_context(*options.perch, *parent, *exe);
        }
        if (auto written = write_out(io.out, context); !written) {
            result.failures.push_back(output_failure(written.error()));
        }
    }
    for (const auto& line : result.failures) (void)fail(io, line);
    return result.failures.empty() ? 0 : 1;
}

// After a removal: deletes the document at `path` when it is left an empty
// object, which it is when it held nothing but what an install put there (an
// install into no document starts from an empty one). A document someone
// changed meanwhile, or a link, stays. The line that says so, or nothing; fails
// with a message when the document cannot be read or deleted.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> remove_if_empty(
    const std::filesystem::path& path, const std::string& name) {
    std::error_code error;
    if (std::filesystem::is_symlink(path, error)) return std::nullopt;
    const auto text = platform::read_text_file(path);
    if (!text) return std::unexpected("cannot read " + name + ": " + text.error().message());
    const auto document = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!document.is_object() || !document.empty()) return std::nullopt;
    if (auto removed = platform::remove_file(path); !removed) {
        return std::unexpected("cannot remove " + name +
                               ", left empty: " + removed.error().message());
    }
    return "removed " + name + ": it held nothing but vesk's hooks";
}

int hook_install(Streams io, const CLI::Option* settings_given, const HookArgs& args) {
    const auto exe = executable_text();
    if (!exe) return fail(io, exe.error());
    const auto settings = settings_path(settings_given, args.settings);
    if (!settings) return fail(io, settings.error());
    // A named document goes into the session-start command, which the host
    // runs in the session's working directory.
    std::optional<std::string> named;
    if (settings_given->count() > 0) {
        if (!settings->is_absolute()) {
            return fail(io,
                        "give --settings as an absolute path: the host runs the hooks in "
                        "other directories");
        }
        // The default document is not named, so that an install with it
        // named and one without give the same hooks.
        const auto fallback = default_settings_path();
        if (!fallback || fallback->lexically_normal() != settings->lexically_normal()) {
            named = args.settings;
        }
    }
    // The host's plugin brings hooks of its own: a second pair would run
    // each hook twice.
    if (!args.remove && !args.force) {
        if (const auto manifest = manifest_naming_plugin()) {
            return print(io, "unchanged: the host's plugin ruq@kelbra (" + display(*manifest) +
                                 ") already provides the hooks; --force adds them anyway\n");
        }
    }
    const auto entries =
        vesk_hooks(*exe, named, args.blocking ? MailRoute::Blocking : MailRoute::Wake);
    // What the last computation found: the document may change under us and
    // be computed on more than once.
    std::vector<std::string> changes;
    std::optional<std::string> problem;
    const auto updated =
        update_settings_file(*settings, [&](const nlohmann::ordered_json& current) {
            changes.clear();
            problem.reset();
            auto edit = args.remove ? remove_hooks(current) : add_hooks(current, entries);
            if (!edit) {
                problem = edit.error();
                return std::optional<nlohmann::ordered_json>();
            }
            if (!*edit) return std::optional<nlohmann::ordered_json>();
            changes = std::move((*edit)->changes);
            return std::optional(std::move((*edit)->document));
        });
    const auto name = display(*settings);
    if (!updated) return fail(io, updated.error());
    if (problem) return fail(io, "cannot change the hooks of " + name + ": " + *problem);
    if (*updated == SettingsChange::Unchanged) return print(io, "unchanged: " + name + "\n");
    std::string text;
    for (const auto& change : changes) text += change + "\n";
    if (args.remove) {
        const auto removed = remove_if_empty(*settings, name);
        if (!removed) {
            (void)print(io, text);
            return fail(io, removed.error());
        }
        if (*removed) text += **removed + "\n";
    }
    return print(io, text);
}

// The --perch option of the two Stop hooks (idle and wake), read into `perch`.
CLI::Option* add_stop_hook_perch(CLI::App& hook, std::string& perch) {
    return hook.add_option("--perch", perch,
                           "Perch id (default: $VESK_PERCH, else the perch whose record holds "
                           "the input's session_id)");
}

}  // namespace

void add_hook(CLI::App& command, Streams io, int& status) {
    command.require_subcommand(1);
    auto args = std::make_shared<HookArgs>();

    auto* idle = command.add_subcommand(
        "idle",
        "The host's Stop hook: leave the idle sentinel, then hand the agent the pending "
        "messages that fit in one block decision");
    auto* idle_perch = add_stop_hook_perch(*idle, args->perch);
    idle->callback([io, &status, args, idle_perch] {
        status = hook_idle(io, given(*idle_perch, args->perch));
    });

    auto* wake = command.add_subcommand(
        "wake",
        "The host's Stop hook run in the background with asyncRewake: leave the idle sentinel, "
        "then wait for mail and write the messages that fit to standard error, ending with 2 "
        "(the host wakes the agent with them); 0 when it ends with nothing taken");
    auto* wake_perch = add_stop_hook_perch(*wake, args->perch);
    auto* wake_timeout =
        wake->add_option("--host-timeout", args->host_timeout,
                         "The hook's timeout in the host's settings, seconds: the waiter ends "
                         "before it (default: " +
                             std::to_string(DEFAULT_HOOK_TIMEOUT_SECONDS) + ")")
            ->check(seconds_check());
    wake->callback([io, &status, args, wake_perch, wake_timeout] {
        const auto input = read_hook_input(io);
        if (!input) {
            status = fail(io, input.error());
            return;
        }
        const auto limit = wake_timeout->count() > 0 ? parse_seconds(args->host_timeout)
                                                     : std::optional(DEFAULT_HOOK_TIMEOUT_SECONDS);
        status = hook_wake(io, *input, given(*wake_perch, args->perch),
                           std::chrono::seconds(limit.value_or(DEFAULT_HOOK_TIMEOUT_SECONDS)));
    });

    auto* watch = command.add_subcommand(
        std::string(WAKE_WATCH_COMMAND),
        "Started by hook wake, not by a person: read the waiter's lease token and its "
        "written byte on standard input, and at its end mark the messages delivered (the "
        "byte came) or put them back");
    watch->add_option("--perch", args->perch, "Perch whose lease is settled")->required();
    watch->callback([io, &status, args] { status = hook_wake_watch(io, args->perch); });

    auto* start = command.add_subcommand(
        "session-start",
        "The host's SessionStart hook: point the settings document's env and the env file at "
        "this vesk, record the session in the perch's record, and print the agent's context "
        "text (its perch id and how to send) when the perch is known");
    auto* start_settings =
        start->add_option("--settings", args->settings,
                          "Settings document (default: $CLAUDE_CONFIG_DIR/settings.json, else "
                          "~/.claude/settings.json)");
    auto* start_perch = start->add_option(
        "--perch", args->perch, "Perch whose record takes the session id (default: $VESK_PERCH)");
    start->add_flag(
        "--quiet", args->quiet,
        "Print no context text (as does a non-empty $" + std::string(NO_CONTEXT_VARIABLE) + ")");
    start->callback([io, &status, args, start_settings, start_perch] {
        status = hook_session_start(io, start_settings, *args, start_perch);
    });

    auto* install = command.add_subcommand(
        "install",
        "Add the Stop hook (hook wake, run in the background with asyncRewake) and the "
        "SessionStart hook that run this vesk to the settings document, in place of those of "
        "any other vesk");
    auto* install_settings = install->add_option(
        "--settings", args->settings,
        "Settings document, an absolute path (default: $CLAUDE_CONFIG_DIR/settings.json, else "
        "~/.claude/settings.json); the session-start hook is given it too");
    install->add_flag("--remove", args->remove,
                      "Take every vesk hook and env's VESK and LIVE out again; a document "
                      "left empty is deleted");
    install->add_flag("--blocking", args->blocking,
                      "Install the synchronous idle hook as the Stop hook instead of the wake "
                      "hook, for a host that cannot wake an idle agent");
    install->add_flag("--force", args->force,
                      "Add the hooks even where the host's installed plugin ruq@kelbra "
                      "provides them");
    install->callback([io, &status, args, install_settings] {
        status = hook_install(io, install_settings, *args);
    });
}

}  // namespace vesk::cli
