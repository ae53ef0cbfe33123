// The vesk command-line tool: send, inspect and drain perch spools, write and
// read perch records, and ask the idle and echo-fire decisions.
//
// Start-up is most of what a short command costs, so only the subcommand
// named by the first argument is built (none for --version); a first word
// that names no command is answered with the nearest one, and the full set is
// built for everything else (help, no command, a leading option).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <string_view>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/drain_command.hpp"
#include "cli/escape.hpp"
#include "cli/forget_command.hpp"
#include "cli/hook_command.hpp"
#include "cli/output.hpp"
#include "cli/poll_command.hpp"
#include "cli/suggest.hpp"
#include "cli/wait.hpp"
#include "platform/platform.hpp"

namespace {

using vesk::cli::DrainMode;

// Where the parser puts each command's arguments, and the command's exit status.
struct Invocation {
    explicit Invocation(vesk::cli::Streams streams) : io(streams) {}

    vesk::cli::Streams io;
    int status = 0;
    std::string perch;
    bool non_deferred = false;
    bool json = false;
    vesk::cli::SendOptions send;
    vesk::cli::WaitOptions wait;
    std::string body;
    bool one = false;
    std::vector<std::string> ids;
    std::uint64_t window = 900;
    vesk::cli::RegisterOptions reg;
    vesk::cli::PollOptions poll;
    std::string mode;
    std::uint32_t pid = 0;
    std::string id;
    std::string seconds;
    bool all = false;
    bool vacuum = false;
    bool double_dash = false;  // "--" is among the arguments
};

// The id text as a message id: decimal, optionally negative, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_message_id(std::string_view text) {
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The text as a number of seconds: decimal digits only, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_seconds(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return parse_message_id(text);
}

// A check that takes a whole number of seconds, 0 included.
[[nodiscard]] CLI::Validator seconds_check() {
    return CLI::Validator(
        [](const std::string& text) {
            return parse_seconds(text) ? std::string()
                                       : "not a whole number of seconds (0 or more): " + text;
        },
        "SECONDS");
}

// Registers the perch-id positional argument shared by most commands.
void add_perch(CLI::App& command, std::string& perch) {
    command.add_option("PERCH", perch, "Perch id (1-64 of A-Z a-z 0-9 - _, not starting with -)")
        ->required();
}

void add_home(CLI::App& command, Invocation& run) {
    command.add_flag("--json", run.json, "Print {\"home\": PATH}");
    command.callback([&run] { run.status = vesk::cli::home(run.io, run.json); });
}

void add_send(CLI::App& command, Invocation& run) {
    command.add_option("TO", run.send.to, "Recipient perch id")->required();
    auto* body = command.add_option(
        "BODY", run.body,
        "Message text; omitted, or '-' before any '--', reads standard input whole");
    command.add_option("--from", run.send.from, "Sender perch id (default: no sender)");
    command.add_flag("--deferred", run.send.deferred,
                     "Store as deferred (left out by non-deferred drains and counts)");
    command.add_flag("--require-record", run.send.require_record,
                     "Refuse (exit 1, nothing stored) a recipient without a readable info.json; "
                     "without it such a send stores and prints a note on standard error");
    auto* ttl = command
                    .add_option("--ttl", run.seconds,
                                "Lifetime: the message expires SECONDS after it was sent "
                                "(default 0: never)")
                    ->check(seconds_check());
    command.footer(
        "A BODY beginning with '-' would be read as an option: put '--' before a text that is\n"
        "not yours, and every option before the '--' (after it, even '-' is sent as it is):\n"
        "  vesk send beta --from alpha -- \"$TEXT\"\n"
        "or send it on standard input:\n"
        "  printf '%s' \"$TEXT\" | vesk send beta --from alpha");
    command.callback([&run, body, ttl] {
        // After "--" every text is a body, "-" included.
        if (body->count() > 0 && (run.body != "-" || run.double_dash)) run.send.body = run.body;
        if (ttl->count() > 0) run.send.ttl_seconds = *parse_seconds(run.seconds);
        run.status = vesk::cli::send(run.io, run.send);
    });
}

void add_count(CLI::App& command, Invocation& run) {
    add_perch(command, run.perch);
    command.add_flag("--non-deferred", run.non_deferred,
                     "Count only messages that are not deferred");
    command.add_flag("--json", run.json,
                     "Print {\"perch\", \"pending\", \"pending_non_deferred\"} (both counts)");
    command.callback(
        [&run] { run.status = vesk::cli::count(run.io, run.perch, run.non_deferred, run.json); });
}

void add_peek(CLI::App& command, Invocation& run) {
    add_perch(command, run.perch);
    command.add_flag("--json", run.json, "Print a JSON array of {id, from_id, body, created_at}");
    command.callback([&run] { run.status = vesk::cli::peek(run.io, run.perch, run.json); });
}

void add_drain(CLI::App& command, Invocation& run) {
    add_perch(command, run.perch);
    auto* non_deferred =
        command.add_flag("--non-deferred", run.non_deferred, "Leave deferred messages pending");
    auto* one = command.add_flag("--one", run.one, "Drain only the oldest pending message");
    non_deferred->excludes(one);
    command.add_flag("--json", run.json,
                     "Print a JSON array of {id, from_id, body, created_at, deferred, text}, text "
                     "being the delivery text; programs read this form");
    auto* lease =
        command
            .add_option("--lease", run.seconds,
                        "How long the messages stay leased to this drain while it writes them, "
                        "in whole seconds (default " +
                            std::to_string(vesk::DEFAULT_LEASE_DURATION.count()) +
                            "); once the lease has ended, or the drain has died, the messages "
                            "are handed out again unless the output took them")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    return vesk::cli::parse_lease(text)
                               ? std::string()
                               : "not a whole number of seconds of 1 or more: " + text;
                },
                "SECONDS"));
    command.footer(
        "A drain hands over everything it prints: the messages are delivered once written,\n"
        "whether or not the reader takes them all. A consumer that may stop early\n"
        "(`vesk drain me | head -1`) loses the rest; it takes one message at a time,\n"
        "  vesk drain me --one\n"
        "or reads the --json array whole before it acts on any of it.");
    command.callback([&run, lease] {
        vesk::cli::DrainOptions options;
        options.perch = run.perch;
        options.mode =
            run.one ? DrainMode::One : (run.non_deferred ? DrainMode::NonDeferred : DrainMode::All);
        options.json = run.json;
        if (lease->count() > 0) options.lease = *vesk::cli::parse_lease(run.seconds);
        run.status = vesk::cli::drain(run.io, options);
    });
}

void add_mark(CLI::App& command, Invocation& run) {
    add_perch(command, run.perch);
    command.add_option("ID", run.ids, "Message ids as peek lists them")
        ->required()
        ->check(CLI::Validator(
            [](const std::string& text) {
                return parse_message_id(text) ? std::string()
                                              : "not a message id (a 64-bit integer): " + text;
            },
            "ID"));
    command.footer(
        "Exit status: 0 when every id was pending and is now delivered; 3 when some were\n"
        "not (unknown, delivered already or expired): they are named on standard error and\n"
        "the pending ones are marked; 1 on an error, with nothing marked.");
    command.callback([&run] {
        std::vector<std::int64_t> ids;
        for (const auto& text : run.ids) ids.push_back(*parse_message_id(text));
        run.status = vesk::cli::mark(run.io, run.perch, ids);
    });
}

void add_list(CLI::App& command, Invocation& run) {
    command.add_flag("--json", run.json,
                     "Print a JSON array of {id, state, mode, session_id, pid, pending, "
                     "pending_non_deferred, newest_pending_at, companion_ready, "
                     "sentinel_age_seconds, served_by}");
    command.callback([&run] { run.status = vesk::cli::list(run.io, run.json); });
}

void add_prune(CLI::App& command, Invocation& run) {
    auto* perch = command.add_option("PERCH", run.perch, "Perch id");
    auto* all = command.add_flag("--all", run.all, "Every perch under the home");
    perch->excludes(all);
    auto* older =
        command.add_option("--older-than", run.seconds, "Only messages sent more than SECONDS ago")
            ->check(seconds_check());
    command.add_flag("--vacuum", run.vacuum, "Then give the freed space back to the file system");
    command.callback([&run, perch, older] {
        if (perch->count() == 0 && !run.all) throw CLI::RequiredError("PERCH or --all");
        vesk::cli::PruneOptions options;
        if (perch->count() > 0) options.perch = run.perch;
        if (older->count() > 0) options.older_than_seconds = parse_seconds(run.seconds);
        options.vacuum = run.vacuum;
        run.status = vesk::cli::prune(run.io, options);
    });
}

void add_wait(CLI::App& command, Invocation& run) {
    add_perch(command, run.wait.perch);
    auto* timeout =
        command
            .add_option("--timeout", run.seconds, "Seconds, fractions allowed (default: for ever)")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    return vesk::cli::parse_wait_timeout(text)
                               ? std::string()
                               : "expected a non-negative number of seconds, such as 30 or 0.5";
                },
                "SECONDS"));
    command.add_flag("--non-deferred", run.wait.non_deferred,
                     "Only a message that is not deferred ends the wait");
    command.add_flag("--json", run.wait.json,
                     "On success print {\"perch\", \"pending\", \"pending_non_deferred\"}");
    command.callback([&run, timeout] {
        if (timeout->count() > 0) run.wait.timeout = vesk::cli::parse_wait_timeout(run.seconds);
        run.status = vesk::cli::wait(run.io, run.wait);
    });
}

void add_idle(CLI::App& command, Invocation& run) {
    add_perch(command, run.perch);
    command.callback([&run] { run.status = vesk::cli::idle(run.io, run.perch); });
}

void add_echo_check(CLI::App& command, Invocation& run) {
    add_perch(command, run.perch);
    // Checked as text: a negative number would otherwise wrap round to a huge one.
    command.add_option("--window", run.window, "Window in whole seconds")
        ->capture_default_str()
        ->check(seconds_check());
    command.add_flag("--json", run.json,
                     "Print {\"perch\", \"decision\", \"remaining_seconds\"} (null unless "
                     "SkipSentinelFresh)");
    command.callback(
        [&run] { run.status = vesk::cli::echo_check(run.io, run.perch, run.window, run.json); });
}

void add_register(CLI::App& command, Invocation& run) {
    add_perch(command, run.reg.perch);
    command
        .add_option("--state", run.reg.state,
                    "listener, capsule, live, psyche, spine, touch or working")
        ->required();
    auto* mode = command.add_option("--mode", run.mode, "Mode text (default: the state's text)");
    command.add_option("--session", run.reg.session, "Agent session id (default: none)");
    auto* pid = command.add_option("--pid", run.pid, "Process id (default: the parent process)");
    command.callback([&run, mode, pid] {
        if (mode->count() > 0) run.reg.mode = run.mode;
        if (pid->count() > 0) run.reg.pid = run.pid;
        run.status = vesk::cli::register_perch(run.io, run.reg);
    });
}

void add_info(CLI::App& command, Invocation& run) {
    add_perch(command, run.perch);
    command.callback([&run] { run.status = vesk::cli::info(run.io, run.perch); });
}

void add_check_id(CLI::App& command, Invocation& run) {
    command.add_option("ID", run.id, "Identifier to check")->required();
    command.callback([&run] { run.status = vesk::cli::check_id(run.io, run.id); });
}

void add_hook(CLI::App& command, Invocation& run) {
    vesk::cli::add_hook(command, run.io, run.status);
}

void add_forget(CLI::App& command, Invocation& run) {
    vesk::cli::add_forget(command, run.io, run.status);
}

void add_poll(CLI::App& command, Invocation& run) {
    vesk::cli::add_poll_options(command, run.poll);
    command.callback([&run] { run.status = vesk::cli::poll(run.io, run.poll); });
}

struct Command {
    std::string_view name;
    std::string_view summary;
    void (*add)(CLI::App&, Invocation&);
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
    Command{"mark",
            "Mark pending messages delivered by id; exit 3 naming the ids that were not pending",
            add_mark},
    Command{"prune", "Delete delivered messages (never pending ones); print how many", add_prune},
    Command{"idle", "Run the idle hook: leave the .more-done sentinel for a live perch's companion",
            add_idle},
    Command{"echo-check", "Print the echo-fire decision on the companion's .more-done sentinel",
            add_echo_check},
    Command{"register", "Create the perch directory and write its info.json", add_register},
    Command{"forget", "Remove a perch directory once nothing is pending and nothing serves it",
            add_forget},
    Command{"info", "Read, check and print a perch's info.json", add_info},
    Command{"check-id", "Check an identifier; exit 1 if rejected", add_check_id, false},
    Command{"hook", "The agent host's hooks: idle, session-start, and install to wire them in",
            add_hook},
    Command{"poll", "poll PERCH listen: type the perch's messages into its agent's pane", add_poll},
};

// The names of every command, for suggestions.
constexpr auto COMMAND_NAMES = [] {
    std::array<std::string_view, COMMANDS.size()> names{};
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) names[i] = COMMANDS[i].name;
    return names;
}();

// The report of a first argument that names no command: the word, and the
// nearest command when one is near.
[[nodiscard]] int unknown_command(vesk::cli::Streams io, std::string_view word) {
    std::string text = "unknown command " + vesk::cli::json_quoted(word);
    if (const auto nearest = vesk::cli::nearest_word(word, COMMAND_NAMES)) {
        text += "; did you mean \"" + std::string(*nearest) + "\"?";
    }
    vesk::cli::fail(io, text + " (vesk --help lists every command)");
    return static_cast<int>(CLI::ExitCodes::ExtrasError);
}

void add_command(CLI::App& app, const Command& command, Invocation& run) {
    command.add(*app.add_subcommand(std::string(command.name), std::string(command.summary)), run);
}

// Parses the arguments and runs the command; the exit status.
int run_tool(int argc, char** argv, Invocation& run) {
    CLI::App app{
        "vesk: message spools and perch records of the vesk agent suite.\n"
        "The home directory is $RUQ_HOME, an absolute path (see the README for the\n"
        "defaults); `vesk home` prints it.",
        "vesk"};
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    app.require_subcommand(1);

    const std::string_view first = argc > 1 ? argv[1] : "";
    run.double_dash = std::find(argv + 1, argv + argc, std::string_view("--")) != argv + argc;
    const auto named = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                                    [first](const Command& c) { return c.name == first; });
    if (named != COMMANDS.end()) {
        add_command(app, *named, run);
        // Every option is read and checked first, so that help and usage
        // errors come before any complaint about the environment.
        if (named->uses_home) {
            app.parse_complete_callback([&run] {
                // CLI11 ends on a RuntimeError with its status, printing nothing more.
                if (!vesk::cli::home_is_absolute(run.io)) throw CLI::RuntimeError(1);
            });
        }
    } else if (argc > 1 && !first.starts_with('-')) {
        return unknown_command(run.io, first);
    } else if (first != "--version") {
        for (const auto& command : COMMANDS) add_command(app, command, run);
    }
    if (argc <= 1) {
        // Nothing asked: the usage, on standard error since it is no command's output.
        run.io.err << app.help();
        return static_cast<int>(CLI::ExitCodes::RequiredError);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    return run.status;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away, or an output over the file-size limit, is a
    // write error like any other, not the end of the process: a drain must
    // live on to put its messages back.
    vesk::platform::ignore_write_signals();
    // Bodies and listings pass byte for byte, also on Windows.
    vesk::platform::use_binary_stdio();
    std::ios::sync_with_stdio(false);
    Invocation run({std::cin, std::cout, std::cerr});
    const int status = run_tool(argc, argv, run);
    // Whatever reached standard output (help included) must have been written;
    // a command that failed has said why already.
    if (status != 0) return status;
    if (auto flushed = vesk::cli::flush_out(std::cout); !flushed) {
        std::cerr << "vesk: " << vesk::cli::output_failure(flushed.error()) << '\n';
        return 1;
    }
    return status;
}
