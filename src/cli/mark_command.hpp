// `vesk mark`: chosen messages delivered by id, naming the ids that did not
// name a pending message.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

// The status of mark when some of its ids named no pending message.
inline constexpr int MARK_NOT_PENDING = 3;

// Marks delivered those of the given ids that name a pending message, all in
// one transaction (on a failure none). Returns 0 when every id was pending;
// otherwise names the others in one line on `io.err` and returns
// MARK_NOT_PENDING. Creates nothing: a perch without a spool has no pending id.
[[nodiscard]] int mark(Streams io, const PerchId& perch, const std::vector<std::int64_t>& ids);

// Declares the arguments of `command`; running it puts the exit status into `status`.
void add_mark(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
