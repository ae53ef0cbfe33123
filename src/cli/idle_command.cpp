#include "cli/idle_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli/command_support.hpp"
#include "host/hook_idle.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's argument.
struct IdleArgs {
    std::string perch;
};

}  // namespace

int idle(Streams /*io*/, const PerchId& perch) {
    write_more_done_sentinel(perch.view());
    return 0;
}

void add_idle(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<IdleArgs>();
    add_perch(command, args->perch);
    command.callback([io, &status, args] {
        const auto perch = accept_perch(io, args->perch);
        status = perch ? idle(io, *perch) : 1;
    });
}

}  // namespace vesk::cli
