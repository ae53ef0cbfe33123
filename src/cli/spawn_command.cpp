// `vesk spawn PARENT [--task TEXT | --task-file FILE] [--agent PROGRAM]
// [--dir DIR] [--split PANE] [--json] [-- AGENT-ARGS...]`
//
// Everything that can be refused is checked before anything is made: the
// parent's record, tmux, the pane to split, the directory, the agent
// program, the task file. Then the next free id PARENT-wN is claimed by
// creating its perch directory exclusively (two spawns at once get two ids),
// the worker's record (state working, parent PARENT) and start are written,
// the task goes into its spool as its first message, from PARENT, and a
// window runs `vesk live PARENT-wN --fresh` with the agent there. A window
// that cannot be opened takes the claimed perch back with it.
#include "cli/spawn_command.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "cli/team_support.hpp"
#include "delivery/pane_open.hpp"
#include "live/live_loop.hpp"
#include "live/live_start.hpp"
#include "live/resume_plan.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/worker.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_tree.hpp"
#include "platform/platform.hpp"
#include "platform/program.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {
namespace {

// The mode text of a worker's record until its wrapper writes its own.
constexpr std::string_view WORKER_MODE = "worker";

struct SpawnArgs {
    std::string parent;
    std::optional<std::string> task;
    std::optional<std::string> task_file;
    std::string agent{DEFAULT_AGENT};
    std::optional<std::string> dir;
    std::optional<std::string> split;
    bool json = false;
    std::vector<std::string> agent_args;
};

// The worker's directory as an absolute path that exists: --dir, else this
// process's working directory. Fails with a line.
[[nodiscard]] std::expected<std::filesystem::path, std::string> worker_dir(
    const std::optional<std::string>& given) {
    std::filesystem::path dir;
    if (given) {
        dir = platform::path_from_utf8(*given);
    } else {
        const auto cwd = platform::working_directory();
        if (!cwd)
            return std::unexpected("cannot read the working directory: " + cwd.error().message());
        dir = *cwd;
    }
    const auto found = platform::metadata(dir);
    if (!found || !found->is_directory)
        return std::unexpected(display(dir) + " is not a directory");
    auto absolute = platform::canonical(dir);
    if (!absolute) {
        return std::unexpected("cannot resolve " + display(dir) + ": " +
                               absolute.error().message());
    }
    return std::move(*absolute);
}

// The task: --task, the content of --task-file, or nothing. Fails with a line.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> task_text(
    const SpawnArgs& args) {
    if (args.task) return args.task;
    if (!args.task_file) return std::optional<std::string>();
    const auto path = platform::path_from_utf8(*args.task_file);
    auto text = platform::read_text_file(path);
    if (!text)
        return std::unexpected("cannot read the task file " + display(path) + ": " +
                               text.error().message());
    return std::optional<std::string>(std::move(*text));
}

// Writes the worker's record and start and puts the task into its spool.
// Fails with a line.
[[nodiscard]] std::expected<void, std::string> register_worker(
    const PerchId& worker, const PerchId& parent, const std::filesystem::path& base,
    const LiveStart& start, const std::optional<std::string>& task) {
    const auto dir = base / worker.str();
    auto record = InfoJson::make(worker.view(), WORKER_MODE, platform::current_process_id(), "",
                                 PerchState::Working, std::nullopt);
    record.parent_id = parent.str();
    const auto record_path = dir / PERCH_RECORD_FILE;
    if (auto written = replace_file(record_path, to_json(record)); !written) {
        return std::unexpected("cannot write " + display(record_path) + ": " +
                               written.error().message());
    }
    if (auto written = write_live_start(dir, start); !written)
        return std::unexpected(written.error());
    if (task) {
        if (auto sent = spool_message(worker.view(), parent.view(), *task, base); !sent) {
            return std::unexpected("cannot give " + worker.str() +
                                   " its task: " + sent.error().describe());
        }
    }
    return {};
}

int spawn(Streams io, const SpawnArgs& args) {
    const auto parent = accept_perch(io, args.parent);
    if (!parent) return 1;
    if (!in_multiplexer()) {
        return fail(io,
                    "vesk spawn opens the worker's window in tmux: run it in a tmux pane (a "
                    "worker without a window is not built yet); nothing was started");
    }
    const auto base = veskery_location();
    if (!platform::metadata(base / parent->str() / PERCH_RECORD_FILE)) {
        return fail(io, unknown_perch(*parent, base) + "; nothing was started");
    }
    const auto dir = worker_dir(args.dir);
    if (!dir) return fail(io, dir.error());
    const auto task = task_text(args);
    if (!task) return fail(io, task.error());
    if (!platform::find_program(args.agent)) {
        return fail(io, "the agent program " + args.agent +
                            " was not found (no such executable, nor one of that name on PATH); "
                            "nothing was started");
    }
    const auto exe = vesk_executable();
    if (!exe) return fail(io, exe.error());
    auto multiplexer = system_command_multiplexer();
    if (!multiplexer) return fail(io, multiplexer.error().message);
    PanePlace place{PanePlace::Kind::Window, "", false};
    if (args.split) {
        place = {PanePlace::Kind::Split, *args.split, false};
        const auto exists = (*multiplexer)->pane_exists(*args.split);
        if (!exists) return fail(io, exists.error().message);
        if (!*exists) {
            return fail(io, "no pane " + *args.split + " on the " + (*multiplexer)->server_name() +
                                "; nothing was started");
        }
    } else if (const auto session = current_session(**multiplexer); !session) {
        return fail(io, session.error().message + "; nothing was started");
    }

    const auto worker = claim_worker_id(*parent, veskery_dir());
    if (!worker) return fail(io, worker.error());
    const auto worker_path = base / worker->str();
    // From here a failure takes the claimed perch back.
    const auto undo = [&](const std::string& why) {
        if (auto removed = platform::remove_tree(worker_path); !removed) {
            return fail(io, why + "; the claimed " + display(worker_path) +
                                " cannot be removed: " + removed.error().message());
        }
        return fail(io, why);
    };
    const LiveStart start{*dir, args.agent, args.agent_args};
    if (auto registered = register_worker(*worker, *parent, base, start, *task); !registered) {
        return undo(registered.error());
    }
    const auto opened = open_pane(**multiplexer, place,
                                  {worker->str(), *dir, wrapper_environment(),
                                   live_command_line(*exe, worker->view(), start, true)});
    if (!opened) return undo(opened.error().message);
    if (!wait_for_wrapper(worker_path, WRAPPER_START_LIMIT)) {
        return fail(io, wrapper_did_not_start(*worker, worker_path, opened->window));
    }
    if (args.json) {
        const nlohmann::ordered_json out = {
            {"id", worker->str()}, {"pane", opened->pane}, {"window", opened->window}};
        return print(io, out.dump() + "\n");
    }
    return print(io, worker->str() + "\n");
}

}  // namespace

void add_spawn(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<SpawnArgs>();
    command.add_option("PARENT", args->parent, "Perch id of the parent the worker reports to")
        ->required();
    auto* task = command.add_option("--task", args->task, "The worker's task: its first message");
    auto* task_file =
        command.add_option("--task-file", args->task_file, "The worker's task, read from FILE");
    task->excludes(task_file);
    command.add_option("--agent", args->agent, "The agent program (default: claude)");
    command.add_option("--dir", args->dir,
                       "The worker's working directory (default: the current one)");
    command.add_option("--split", args->split,
                       "Split the tmux pane PANE instead of opening a new window");
    command.add_flag("--json", args->json, "Print {id, pane, window} instead of the id");
    command.add_option("AGENT-ARGS", args->agent_args,
                       "After --: arguments passed to the agent as they are");
    command.footer(
        "Claims the next free worker id PARENT-wN (N from 1; an id whose directory exists is\n"
        "never reused), records PARENT as its parent and DIR as its working directory, puts\n"
        "the task into its spool as its first message from PARENT, and runs\n"
        "`vesk live PARENT-wN --fresh --agent PROGRAM -- AGENT-ARGS` in a new window of the\n"
        "current tmux session (or a split of PANE). Prints the worker id once its wrapper\n"
        "serves it. The worker's agent is told at session start to report with\n"
        "`vesk send PARENT`; PARENT gets one message when the worker's wrapper ends.\n"
        "Needs tmux: refused outside it. Exit status: 0 started; 1 refused or failed.");
    command.callback([io, &status, args] { status = spawn(io, *args); });
}

}  // namespace vesk::cli
