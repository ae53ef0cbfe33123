// The mark command: chosen messages delivered by id, naming the ids that did
// not name a pending message.
#include <algorithm>
#include <span>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "perch/home.hpp"
#include "spool/mark.hpp"

namespace vesk::cli {

int mark(Streams io, const std::string& perch, const std::vector<std::int64_t>& ids) {
    if (!valid_id(io, perch)) return 1;
    // Marks only what exists: a perch without a spool has nothing pending and
    // gets neither a spool nor a directory.
    const auto marked =
        mark_pending_delivered(perch, std::span<const std::int64_t>(ids), veskery_location());
    if (!marked) return fail(io, marked.error());
    std::string not_pending;
    std::vector<std::int64_t> reported;
    for (const std::int64_t id : ids) {
        if (std::find(marked->begin(), marked->end(), id) != marked->end()) continue;
        if (std::find(reported.begin(), reported.end(), id) != reported.end()) continue;
        reported.push_back(id);
        not_pending += ' ' + std::to_string(id);
    }
    if (reported.empty()) return 0;
    fail(io,
         "not pending (unknown, delivered already or expired), left as they were:" + not_pending);
    return MARK_NOT_PENDING;
}

}  // namespace vesk::cli
