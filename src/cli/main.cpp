// The vesk command-line tool: send, inspect and drain perch spools, write and
// read perch records, and ask the idle and echo-fire decisions.
#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/commands.hpp"
#include "cli/wait.hpp"
#include "common/platform.hpp"

namespace {

using vesk::cli::DrainMode;

// Registers the perch-id positional argument shared by most commands.
void add_perch(CLI::App& command, std::string& perch) {
    command.add_option("PERCH", perch, "Perch id (1-64 of A-Z a-z 0-9 - _)")->required();
}

}  // namespace

int main(int argc, char** argv) {
    // Bodies and listings pass byte for byte, also on Windows.
    vesk::platform::use_binary_stdio();
    std::ios::sync_with_stdio(false);
    CLI::App app{
        "vesk: message spools and perch records of the vesk agent suite.\n"
        "The home directory is $RUQ_HOME (see the README for the defaults)."};
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    app.require_subcommand(1);

    vesk::cli::Streams io{std::cin, std::cout, std::cerr};
    int status = 0;

    auto* home = app.add_subcommand("home", "Print the home directory (created if missing)");
    home->callback([&] { status = vesk::cli::home(io); });

    vesk::cli::SendOptions send_options;
    std::string send_body;
    auto* send = app.add_subcommand("send", "Enqueue one message into a perch's spool");
    send->add_option("TO", send_options.to, "Recipient perch id")->required();
    auto* body_option = send->add_option("BODY", send_body,
                                         "Message text; omitted or '-' reads standard input whole");
    send->add_option("--from", send_options.from, "Sender perch id (default: no sender)");
    send->add_flag("--deferred", send_options.deferred,
                   "Store as deferred (left out by non-deferred drains and counts)");
    send->callback([&] {
        if (body_option->count() > 0) send_options.body = send_body;
        status = vesk::cli::send(io, send_options);
    });

    std::string perch;
    bool non_deferred = false;
    bool json = false;

    auto* count = app.add_subcommand("count", "Print the number of pending messages");
    add_perch(*count, perch);
    count->add_flag("--non-deferred", non_deferred, "Count only messages that are not deferred");
    count->callback([&] { status = vesk::cli::count(io, perch, non_deferred); });

    auto* peek = app.add_subcommand(
        "peek", "List pending messages without marking them (id, sender, created_at, body)");
    add_perch(*peek, perch);
    peek->add_flag("--json", json, "Print a JSON array of {id, from_id, body, created_at}");
    peek->callback([&] { status = vesk::cli::peek(io, perch, json); });

    bool one = false;
    auto* drain = app.add_subcommand(
        "drain", "Mark pending messages delivered and print their delivery texts");
    add_perch(*drain, perch);
    auto* non_deferred_flag =
        drain->add_flag("--non-deferred", non_deferred, "Leave deferred messages pending");
    auto* one_flag = drain->add_flag("--one", one, "Drain only the oldest pending message");
    non_deferred_flag->excludes(one_flag);
    drain->add_flag("--json", json, "Print a JSON array of delivery texts");
    drain->callback([&] {
        const DrainMode mode =
            one ? DrainMode::One : (non_deferred ? DrainMode::NonDeferred : DrainMode::All);
        status = vesk::cli::drain(io, perch, mode, json);
    });

    std::vector<std::int64_t> ids;
    auto* mark = app.add_subcommand("mark", "Mark messages delivered by id: all of them or none");
    add_perch(*mark, perch);
    mark->add_option("ID", ids, "Message ids as peek lists them")->required();
    mark->callback([&] { status = vesk::cli::mark(io, perch, ids); });

    auto* idle = app.add_subcommand(
        "idle", "Run the idle hook: leave the .more-done sentinel for a live perch's companion");
    add_perch(*idle, perch);
    idle->callback([&] { status = vesk::cli::idle(io, perch); });

    std::uint64_t window = 900;
    auto* echo = app.add_subcommand(
        "echo-check", "Print the echo-fire decision on the companion's .more-done sentinel");
    add_perch(*echo, perch);
    echo->add_option("--window", window, "Window in whole seconds")->capture_default_str();
    echo->callback([&] { status = vesk::cli::echo_check(io, perch, window); });

    vesk::cli::RegisterOptions reg;
    std::string mode;
    std::uint32_t pid = 0;
    auto* registration =
        app.add_subcommand("register", "Create the perch directory and write its info.json");
    add_perch(*registration, reg.perch);
    registration
        ->add_option("--state", reg.state,
                     "listener, capsule, live, psyche, spine, touch or working")
        ->required();
    auto* mode_option =
        registration->add_option("--mode", mode, "Mode text (default: the state's text)");
    registration->add_option("--session", reg.session, "Agent session id (default: none)");
    auto* pid_option =
        registration->add_option("--pid", pid, "Process id (default: the parent process)");
    registration->callback([&] {
        if (mode_option->count() > 0) reg.mode = mode;
        if (pid_option->count() > 0) reg.pid = pid;
        status = vesk::cli::register_perch(io, reg);
    });

    auto* info = app.add_subcommand("info", "Read, check and print a perch's info.json");
    add_perch(*info, perch);
    info->callback([&] { status = vesk::cli::info(io, perch); });

    std::string id;
    auto* check = app.add_subcommand("check-id", "Check an identifier; exit 1 if rejected");
    check->add_option("ID", id, "Identifier to check")->required();
    check->callback([&] { status = vesk::cli::check_id(io, id); });

    vesk::cli::WaitOptions wait_options;
    std::string wait_timeout;
    auto* wait = app.add_subcommand(
        "wait",
        "Block until a perch has a pending message (exit 0), or the timeout passes (exit 2); "
        "consumes nothing");
    add_perch(*wait, wait_options.perch);
    auto* timeout_option =
        wait->add_option("--timeout", wait_timeout,
                         "Seconds, fractions allowed (default: for ever)")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    return vesk::cli::parse_wait_timeout(text)
                               ? std::string()
                               : "expected a non-negative number of seconds, such as 30 or 0.5";
                },
                "SECONDS"));
    wait->add_flag("--non-deferred", wait_options.non_deferred,
                   "Only a message that is not deferred ends the wait");
    wait->add_flag("--json", wait_options.json,
                   "On success print {\"perch\", \"pending\", \"pending_non_deferred\"}");
    wait->callback([&] {
        if (timeout_option->count() > 0) {
            wait_options.timeout = vesk::cli::parse_wait_timeout(wait_timeout);
        }
        status = vesk::cli::wait(io, wait_options);
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    std::cout.flush();
    return status;
}
