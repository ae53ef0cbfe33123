#include "cli/idle_command.hpp"

#include "cli/perch_argument.hpp"
#include "host/hook_idle.hpp"

namespace vesk::cli {

int idle(Streams /*io*/, const PerchId& perch) {
    write_more_done_sentinel(perch);
    return 0;
}

void add_idle(CLI::App& command, Streams io, int& status) {
    add_perch_command(command, io, status, idle);
}

}  // namespace vesk::cli
