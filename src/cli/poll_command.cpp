/*
 * Declares the options of the poll command and runs a listener with them. The parser fills a
 * PollOptions, and poll then settles the perch, the mode, the pane and the multiplexer in that
 * order, leaving with one error line at the first that fails. What remains is handed to
 * run_listener, whose result decides the exit status.
 */
#include "cli/poll_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>

#include "cli/error_line.hpp"
#include "cli/perch_argument.hpp"
#include "delivery/command_multiplexer.hpp"
#include "delivery/listener.hpp"
#include "live/handoff.hpp"
#include "live/wrapper.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {

void add_poll_options(CLI::App& command, PollOptions& options) {
    command.add_option("PERCH", options.perch, "Perch id to serve")->required();
    // The parser rejects other words, so poll() does not look at the action again.
    command.add_option("ACTION", options.action, "listen: deliver messages into the agent's pane")
        ->required()
        ->check(CLI::IsMember({"listen"}));
    auto* live = command.add_flag("--live", options.live,
                                  "Serve a live perch (exit 2 at once under the live wrapper)");
    auto* psyche = command.add_flag(
        "--psyche", options.psyche,
        "Serve a Psyche companion: its ready marker exists while the listener runs");
    // Giving both flags is a usage error. A direct caller of poll() that sets both gets Psyche
    // mode, which is tested first there.
    live->excludes(psyche);
    command.add_option("--pane", options.pane,
                       "The agent's pane as the multiplexer names it (default: $TMUX_PANE)");
    command.add_option("--program", options.program,
                       "Type only while the pane's foreground program is NAME (the agent's "
                       "program; default: anything but a shell)");
    command.add_flag("--require-record", options.require_record,
                     "Refuse a perch that has no record and no spool (a mistyped id)");
    command.footer(
        "Runs until SIGINT or SIGTERM (exit 0). One listener per perch and per pane; a second "
        "one exits 1. Nothing is typed while the pane runs a shell, is in copy mode or holds a "
        "draft. tmux is asked through TMUX, so run it inside the agent's tmux server (or set "
        "TMUX to that server's socket).");
}

int poll(Streams io, const PollOptions& options) {
    const auto perch = accept_perch(io, options.perch);
    if (!perch) return 1;
    const ListenerMode mode = options.psyche ? ListenerMode::Psyche
                              : options.live ? ListenerMode::Live
                                             : ListenerMode::Listener;
    // The wrapper serves this perch: nothing else is looked at.
    if (mode == ListenerMode::Live && is_under_wrapper()) return POLL_EXIT_DEFER;
    // A given --pane wins over the pane this command runs in.
    const auto pane = options.pane ? options.pane : platform::env_var(MULTIPLEXER_PANE_VARIABLE);
    // An empty --pane is refused here and does not fall back to the environment, since the choice
    // above asks whether the option was given, not whether it holds text.
    if (!pane || pane->empty()) {
        return fail(io, "no pane to deliver into: give --pane TARGET or run in a tmux pane (" +
                            std::string(MULTIPLEXER_PANE_VARIABLE) + ")");
    }
    auto multiplexer = system_multiplexer();
    if (!multiplexer) return fail(io, multiplexer.error().message);

    // The listener gets the parsed id, not the option's text.
    ListenerOptions listener(*perch);
    listener.base = veskery_dir();
    listener.mode = mode;
    listener.pane = *pane;
    listener.program = options.program;
    listener.require_record = options.require_record;
    // Comes before run_listener, so that a stop request is already caught when the listener
    // begins.
    platform::catch_stop_requests();
    SystemSubmitClock clock;
    const auto ended = run_listener(listener, **multiplexer, clock, io.err);
    // An empty message means there is nothing to report. The status comes from the listener's
    // result either way, not from fail().
    if (!ended.message.empty()) fail(io, ended.message);
    return ended.status;
}

void add_poll(CLI::App& command, Streams io, int& status) {
    auto options = std::make_shared<PollOptions>();
    add_poll_options(command, *options);
    // The callback keeps the options alive until it runs; status is held by reference and must
    // outlive the command.
    command.callback([io, &status, options] { status = poll(io, *options); });
}

}  // namespace vesk::cli
