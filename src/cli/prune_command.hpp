// `vesk prune`: delivered messages deleted, for one perch or every perch.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

struct PruneOptions {
    std::optional<PerchId> perch;                    // nothing: every perch under the home
    std::optional<std::int64_t> older_than_seconds;  // only messages sent longer ago than this
    bool vacuum = false;                             // then give the free space back

    bool operator==(const PruneOptions&) const = default;
};

// Deletes delivered messages (never pending ones) and prints how many: for one
// perch the number; for every perch a line "ID<TAB>N" per perch with a spool
// and the line "(total)<TAB>N". Creates no spool. With every perch, a failing
// one is reported and the others are pruned; the status is then 1.
[[nodiscard]] int prune(Streams io, const PruneOptions& options);

// Declares the arguments and options of `command` (PERCH or --all is
// required); running it puts the exit status into `status`.
void add_prune(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
