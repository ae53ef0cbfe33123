/*
 * Writes the record of a perch from the command's options, creating the directory where needed.
 * The callback checks the id and fills in the optional values, then register_perch checks the
 * state, builds the record and replaces the file. The record is built from the options alone, so
 * nothing of an earlier one is carried over.
 */
#include "cli/register_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/perch_argument.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's argument and options.
struct RegisterArgs {
    std::string perch;
    RegisterOptions options;
    // The mode and pid land in plain fields first and move into the optionals of options only when
    // they were given.
    std::string mode;
    std::uint32_t pid = 0;
};

}  // namespace

int register_perch(Streams io, const PerchId& perch, const RegisterOptions& options) {
    // Checked before anything touches the disk, so an unknown state leaves no directory behind.
    const auto state = parse_perch_state(options.state);
    if (!state) {
        return fail(io, "unknown state " + json_quoted(options.state) +
                            ": expected listener, capsule, live, psyche, spine, touch or "
                            "working");
    }
    // With state "live" and no mode, the mode text is that of the state. The default pid is the
    // parent's, as this process ends once the record is written.
    const auto record = InfoJson::make(
        perch.str(), options.mode.value_or(std::string(json_text(*state))),
        options.pid.value_or(platform::parent_process_id()), options.session, *state, std::nullopt);
    const auto dir = perch_dir(perch);
    if (auto made = platform::create_directories(dir); !made) {
        return fail(io, "cannot create " + display(dir) + ": " + made.error().message());
    }
    // Readers never see half a record: replaced whole, through a rename.
    const auto target = dir / PERCH_RECORD_FILE;
    // The directory must exist by now, and it stays when this write fails.
    if (auto written = replace_file(target, to_json(record)); !written) {
        return fail(io, "cannot write " + display(target) + ": " + written.error().message());
    }
    return 0;
}

void add_register(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<RegisterArgs>();
    add_perch(command, args->perch);
    command
        .add_option("--state", args->options.state,
                    "listener, capsule, live, psyche, spine, touch or working")
        ->required();
    auto* mode = command.add_option("--mode", args->mode, "Mode text (default: the state's text)");
    command.add_option("--session", args->options.session, "Agent session id (default: none)");
    auto* pid = command.add_option("--pid", args->pid, "Process id (default: the parent process)");
    command.callback([io, &status, args, mode, pid] {
        const auto perch = accept_perch(io, args->perch);
        if (!perch) {
            status = 1;
            return;
        }
        // Counting uses tells a given value from the default, so an explicit `--pid 0` is recorded
        // as 0 and not replaced by the parent's id.
        if (mode->count() > 0) args->options.mode = args->mode;
        if (pid->count() > 0) args->options.pid = args->pid;
        status = register_perch(io, *perch, args->options);
    });
}

}  // namespace vesk::cli
