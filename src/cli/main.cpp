// The vesk command-line tool: send, inspect and drain perch spools, write and
// read perch records, and ask the idle and echo-fire decisions.
//
// Start-up is most of what a short command costs, so only the subcommand
// named by the first argument is built (none for --version); a first word
// that names no command is answered with the nearest one, and the full set is
// built for everything else (help, no command, a leading option).
//
// Each command lives in its own file cli/<name>_command.{hpp,cpp}, which
// declares its options and does its work; this file only lists them.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/check_id_command.hpp"
#include "cli/commands.hpp"
#include "cli/count_command.hpp"
#include "cli/drain_command.hpp"
#include "cli/echo_check_command.hpp"
#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/forget_command.hpp"
#include "cli/home_check.hpp"
#include "cli/home_command.hpp"
#include "cli/hook_command.hpp"
#include "cli/idle_command.hpp"
#include "cli/info_command.hpp"
#include "cli/list_command.hpp"
#include "cli/live_command.hpp"
#include "cli/mark_command.hpp"
#include "cli/output.hpp"
#include "cli/peek_command.hpp"
#include "cli/poll_command.hpp"
#include "cli/prune_command.hpp"
#include "cli/register_command.hpp"
#include "cli/resume_command.hpp"
#include "cli/send_command.hpp"
#include "cli/spawn_command.hpp"
#include "cli/suggest.hpp"
#include "cli/wait_command.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

struct Command {
    std::string_view name;
    std::string_view summary;
    // Declares the command's options on its subcommand; running it puts the exit status.
    void (*add)(CLI::App& command, Streams io, int& status);
    bool uses_home = true;  // resolves the home directory
};

// Every subcommand, in the order help lists them.
constexpr std::array COMMANDS = {
    Command{"home", "Print the home directory (created if missing)", add_home},
    Command{"send", "Enqueue one message into a perch's spool", add_send},
    Command{"count", "Print the number of pending messages", add_count},
    Command{"peek", "List pending messages without marking them (id, sender, created_at, body)",
            add_peek},
    Command{"drain", "Mark pending messages delivered and print their delivery texts", add_drain},
    Command{"wait",
            "Block until a perch has a pending message (exit 0), or the timeout passes (exit 2); "
            "consumes nothing",
            add_wait},
    Command{"list", "List every perch: record, who serves it, pending messages, companion",
            add_list},
    Command{"forget", "Remove a perch directory once nothing is pending and nothing serves it",
            add_forget},
    Command{"mark",
            "Mark pending messages delivered by id; exit 3 naming the ids that were not pending",
            add_mark},
    Command{"prune", "Delete delivered messages (never pending ones); print how many", add_prune},
    Command{"idle", "Run the idle hook: leave the .more-done sentinel for a live perch's companion",
            add_idle},
    Command{"echo-check", "Print the echo-fire decision on the companion's .more-done sentinel",
            add_echo_check},
    Command{"register", "Create the perch directory and write its info.json", add_register},
    Command{"info", "Read, check and print a perch's info.json", add_info},
    Command{"check-id", "Check an identifier; exit 1 if rejected", add_check_id, false},
    Command{"hook", "The agent host's hooks: idle, session-start, and install to wire them in",
            add_hook},
    Command{"poll", "poll PERCH listen: type the perch's messages into its agent's pane", add_poll},
    Command{"live", "Run and keep an agent in this pane: restarts, mail, companion, upgrades",
            add_live},
    Command{"resume",
            "Bring a perch's agent session back under the live wrapper (--all: every one)",
            add_resume},
    Command{"spawn", "Start a worker agent PARENT-wN in a new tmux window, reporting to PARENT",
            add_spawn},
};

// The names of every command, for suggestions.
constexpr auto COMMAND_NAMES = [] {
    std::array<std::string_view, COMMANDS.size()> names{};
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) names[i] = COMMANDS[i].name;
    return names;
}();

// The report of a first argument that names no command: the word, and the
// nearest command when one is near.
[[nodiscard]] int unknown_command(Streams io, std::string_view word) {
    std::string text = "unknown command " + json_quoted(word);
    if (const auto nearest = nearest_word(word, COMMAND_NAMES)) {
        text += "; did you mean \"" + std::string(*nearest) + "\"?";
    }
    fail(io, text + " (vesk --help lists every command)");
    return static_cast<int>(CLI::ExitCodes::ExtrasError);
}

// The first long option among the arguments after the command, up to a "--",
// that neither the command nor the subcommand named before it declares, with
// the command it was given to; nothing when every one is declared.
struct UndeclaredOption {
    std::string name;
    const CLI::App* command = nullptr;
};
[[nodiscard]] std::optional<UndeclaredOption> undeclared_option(const CLI::App& command, int argc,
                                                                char** argv) {
    const CLI::App* current = &command;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (arg.starts_with("--")) {
            const std::string name = arg.substr(0, arg.find('='));
            bool declared = false;
            for (const CLI::App* app = current; app != nullptr && !declared;
                 app = app == &command ? nullptr : app->get_parent()) {
                declared = app->get_option_no_throw(name) != nullptr;
            }
            if (!declared) return UndeclaredOption{name, current};
            continue;
        }
        const auto named =
            current->get_subcommands([&arg](const CLI::App* sub) { return sub->check_name(arg); });
        if (!named.empty()) current = named.front();
    }
    return std::nullopt;
}

// The report of an option the command does not have: the option, and the
// nearest of the command's own when one is near. Nothing has run.
[[nodiscard]] int unknown_option(Streams io, const UndeclaredOption& option) {
    std::vector<std::string> names;
    for (const CLI::Option* declared : option.command->get_options()) {
        for (const auto& name : declared->get_lnames()) names.push_back("--" + name);
    }
    const std::vector<std::string_view> candidates(names.begin(), names.end());
    std::string path = option.command->get_name();
    for (const CLI::App* app = option.command->get_parent(); app != nullptr;
         app = app->get_parent()) {
        path = app->get_name() + " " + path;
    }
    std::string text = "unknown option " + json_quoted(option.name) + " for " + path;
    if (const auto nearest = nearest_word(option.name, candidates)) {
        text += "; did you mean \"" + std::string(*nearest) + "\"?";
    }
    fail(io, text + " (" + path + " --help lists its options)");
    return static_cast<int>(CLI::ExitCodes::ExtrasError);
}

// Adds the command's subcommand to `app`; the subcommand.
CLI::App& add_command(CLI::App& app, const Command& command, Streams io, int& status) {
    auto& sub = *app.add_subcommand(std::string(command.name), std::string(command.summary));
    command.add(sub, io, status);
    return sub;
}

// Parses the arguments and runs the command; the exit status.
int run_tool(int argc, char** argv, Streams io) {
    int status = 0;
    CLI::App app{
        "vesk: message spools and perch records of the vesk agent suite.\n"
        "The home directory is $RUQ_HOME, an absolute path (see the README for the\n"
        "defaults); `vesk home` prints it.",
        "vesk"};
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    app.require_subcommand(1);

    const std::string_view first = argc > 1 ? argv[1] : "";
    const auto named = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                                    [first](const Command& c) { return c.name == first; });
    if (named != COMMANDS.end()) {
        const auto& command = add_command(app, *named, io, status);
        // A mistyped option is named as such (CLI11 would take it for an
        // argument and complain about another one), before anything runs.
        if (const auto undeclared = undeclared_option(command, argc, argv)) {
            return unknown_option(io, *undeclared);
        }
        // Every option is read and checked first, so that help and usage
        // errors come before any complaint about the environment.
        if (named->uses_home) {
            app.parse_complete_callback([io] {
                // CLI11 ends on a RuntimeError with its status, printing nothing more.
                if (!home_is_absolute(io)) throw CLI::RuntimeError(1);
            });
        }
    } else if (argc > 1 && !first.starts_with('-')) {
        return unknown_command(io, first);
    } else if (first != "--version") {
        for (const auto& command : COMMANDS) add_command(app, command, io, status);
    }
    if (argc <= 1) {
        // Nothing asked: the usage, on standard error since it is no command's output.
        io.err << app.help();
        return static_cast<int>(CLI::ExitCodes::RequiredError);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    return status;
}

}  // namespace
}  // namespace vesk::cli

int main(int argc, char** argv) {
    // A reader that went away, or an output over the file-size limit, is a
    // write error like any other, not the end of the process: a drain must
    // live on to put its messages back.
    vesk::platform::ignore_write_signals();
    // Bodies and listings pass byte for byte, also on Windows.
    vesk::platform::use_binary_stdio();
    std::ios::sync_with_stdio(false);
    const int status = vesk::cli::run_tool(argc, argv, {std::cin, std::cout, std::cerr});
    // Whatever reached standard output (help included) must have been written;
    // a command that failed has said why already.
    if (status != 0) return status;
    if (auto flushed = vesk::cli::flush_out(std::cout); !flushed) {
        std::cerr << "vesk: " << vesk::cli::output_failure(flushed.error()) << '\n';
        return 1;
    }
    return status;
}
