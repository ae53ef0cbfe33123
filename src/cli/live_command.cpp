// `vesk live PERCH [--pane TARGET] [--agent PROGRAM] [--period SECONDS]
// [--echo-window SECONDS] [--restart-pause SECONDS] [--longest-pause SECONDS]
// [--give-up-after N] [--fresh] [-- AGENT-ARGS...]`
// and `vesk live --handoff-probe`
#include "cli/live_command.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "delivery/command_multiplexer.hpp"
#include "delivery/multiplexer.hpp"
#include "live/agent_seat.hpp"
#include "live/handoff_protocol.hpp"
#include "live/live_loop.hpp"
#include "perch/id_validate.hpp"
#include "platform/platform.hpp"
#include "platform/program.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's options.
struct LiveArgs {
    // Handed to run_live as a whole. The parser fills most of it directly; the pane and the two
    // pauses are held beside it because live must settle or convert them first.
    LiveOptions options;
    std::optional<std::string> pane;
    std::uint64_t restart_pause_secs = 2;
    bool handoff_probe = false;
    std::uint64_t longest_pause_secs = 120;
};

// A wrapper about to hand its session to this executable asks first whether
// it starts and speaks the same handoff: the one line says so.
int answer_probe(Streams io) {
    // A line that could not be written ends in a failure status, so status 0 means the answer went
    // out.
    if (auto written = write_out(io.out, handoff_probe_line() + "\n"); !written) {
        return fail(io, output_failure(written.error()));
    }
    return 0;
}

// Completes args.options in place, then passes it on. The checks run from cheapest to most
// dependent on the surroundings: perch id, pane, agent program, multiplexer. Each one returns
// before run_live is reached.
int live(Streams io, LiveArgs& args) {
    // Comes before every other check, so the probe is answered without a perch, a pane or an
    // installed agent.
    if (args.handoff_probe) return answer_probe(io);
    // Required unless the probe is asked, which takes no perch.
    if (args.options.perch.empty()) throw CLI::RequiredError("PERCH");
    if (!valid_id(io, args.options.perch)) return 1;
    // Where the wrapper owns its agent's terminal it needs no pane: --pane
    // is accepted and passed to a successor, and otherwise unused.
    const auto pane = args.pane ? args.pane : platform::env_var(MULTIPLEXER_PANE_VARIABLE);
    const bool needs_pane = AgentSeat::needs_pane();
    // An explicit --pane wins even when it is empty: `--pane ""` does not fall back to the
    // environment and is refused here wherever a pane is needed.
    if (needs_pane && (!pane || pane->empty())) {
        return fail(io, "no pane to deliver into: give --pane TARGET or run in a tmux pane (" +
                            std::string(MULTIPLEXER_PANE_VARIABLE) + ")");
    }
    // Checked before the wrapper writes the perch's record or a session: a
    // missing program leaves nothing behind.
    if (!platform::find_program(args.options.agent)) {
        return fail(io, "the agent program " + json_quoted(args.options.agent) +
                            " was not found (no such executable, nor one of that name on "
                            "PATH); nothing was started or written");
    }
    // With no pane given or found, the empty string gets this far only where needs_pane is false;
    // the check above has returned otherwise.
    args.options.pane = pane.value_or("");
    // The option's range of 1 to 120 keeps the product small: the default 2 becomes 2000 ms, the
    // largest value 120000 ms.
    args.options.restart.first_pause =
        std::chrono::milliseconds(static_cast<std::int64_t>(args.restart_pause_secs) * 1000);
    // The ceiling is never lower than the first pause, which must therefore be set before this.
    // With --restart-pause 100 --longest-pause 60 both end up at 100000 ms.
    args.options.restart.longest_pause = std::max(
        args.options.restart.first_pause,
        std::chrono::milliseconds(static_cast<std::int64_t>(args.longest_pause_secs) * 1000));
    // No multiplexer is looked up on this path, so the lack of one cannot keep the wrapper from
    // starting.
    if (!needs_pane) return run_live(args.options, nullptr, io.err);
    auto multiplexer = system_multiplexer();
    if (!multiplexer) return fail(io, multiplexer.error().message);
    // run_live only borrows the pointer; the local above owns the multiplexer until the call
    // returns.
    return run_live(args.options, multiplexer->get(), io.err);
}

}  // namespace

void add_live(CLI::App& command, Streams io, int& status) {
    // The parser writes into these fields after add_live has returned, so they live on the heap
    // and the callback's copy of the pointer keeps them alive.
    auto args = std::make_shared<LiveArgs>();
    // Not marked required for CLI11, which would then reject --handoff-probe on its own; live
    // makes that check itself.
    command.add_option("PERCH", args->options.perch, "Perch id of the agent (required)");
    command.add_option("--pane", args->pane,
                       "Windows: the agent's pane as the multiplexer names it (default: "
                       "$TMUX_PANE); elsewhere accepted and unused");
    command.add_option("--agent", args->options.agent, "The agent program (default: claude)");
    command
        .add_option("--period", args->options.period_secs,
                    "Seconds between two pulses (default: 1200)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}));
    command
        .add_option("--echo-window", args->options.echo_window_secs,
                    "Seconds the agent stays idle before its companion is woken (default: 900)")
        ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{31536000}));
    // The upper bound equals the default of --longest-pause, so this option alone cannot exceed
    // the ceiling.
    command
        .add_option("--restart-pause", args->restart_pause_secs,
                    "Seconds before the first restart of a failed agent; doubles with each "
                    "quick failure up to --longest-pause (default: 2)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{120}));
    // May be given smaller than --restart-pause; live then raises it to that value instead of
    // refusing.
    command
        .add_option("--longest-pause", args->longest_pause_secs,
                    "Seconds the pause before a restart grows to at the most (default: 120)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{3600}));
    command
        .add_option("--give-up-after", args->options.restart.quick_failures_limit,
                    "Quick failures in a row (each within 30 s of its start) that end the "
                    "wrapper (default: 5)")
        ->check(CLI::Range(1, 1000));
    command.add_flag("--fresh", args->options.fresh,
                     "Start a new session instead of resuming the perch's last one");
    command.add_flag(std::string(HANDOFF_PROBE_OPTION), args->handoff_probe,
                     "Print the handoff formats this executable speaks and end (a wrapper "
                     "asks this of its successor)");
    // Takes the positionals left after PERCH: in `vesk live wren -- --model x` the perch is wren
    // and the agent gets --model and x.
    command.add_option("AGENT-ARGS", args->options.agent_args,
                       "After --: arguments passed to the agent as they are");
    command.footer(
        "Runs the agent on a terminal of its own relayed to this one (fresh with\n"
        "--session-id UUID, else --resume ID), restarts it when it fails, writes the perch's\n"
        "messages into the agent's terminal while it runs and the person is not typing,\n"
        "and wakes the companion PERCH-psyche when the agent stays idle. Its account is\n"
        "live.log in the perch directory. One wrapper per perch. The working directory of\n"
        "its first start, the agent and its arguments are kept for `vesk resume`; a\n"
        "worker's parent gets one message when the wrapper ends.\n"
        "Exit status: 0 the agent quit with status 0, or SIGINT/SIGTERM/SIGHUP ended the\n"
        "wrapper; 1 it could not start or serve (another wrapper, no agent);\n"
        "3 the agent failed 5 times (--give-up-after) in a row within 30 s of its start.");
    // A RequiredError thrown by live leaves through app.parse and is turned into an exit status by
    // run_tool's handler; `status` is not assigned then. It is held by reference and must outlive
    // the parse.
    command.callback([io, args, &status] { status = live(io, *args); });
}

}  // namespace vesk::cli
