#include "cli/hook_wake_watch_command.hpp"

#include "cli/error_line.hpp"
#include "host/wake.hpp"
#include "perch/perch_id.hpp"
#include "platform/stream.hpp"

namespace vesk::cli {

int hook_wake_watch(Streams io, const std::string& perch) {
    const auto id = PerchId::parse(perch);
    if (!id) return fail(io, id.error());
    const auto watched = watch_wake(*id, platform::standard_input());
    if (!watched) return fail(io, watched.error());
    return 0;
}

}  // namespace vesk::cli
