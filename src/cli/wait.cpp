/*
 * Turns a textual timeout into whole milliseconds and runs the blocking wait for a pending
 * message, mapping its result to an exit status. wait checks the perch id before it blocks; 1
 * stands for a refused id or a spool error, WAIT_TIMED_OUT for an elapsed timeout. The counts are
 * read and printed only with json set.
 */
#include "cli/wait.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/command_support.hpp"
#include "perch/home.hpp"
#include "spool/summary.hpp"
#include "spool/wait.hpp"

namespace vesk::cli {

std::optional<std::chrono::milliseconds> parse_wait_timeout(std::string_view text) {
    // Digits and at most one point: from_chars alone would take "inf", "nan"
    // and a leading minus.
    const auto digits = text.find_first_not_of("0123456789.");
    const auto points = std::count(text.begin(), text.end(), '.');
    if (text.empty() || digits != std::string_view::npos || points > 1 || text == ".") {
        return std::nullopt;
    }
    double seconds = 0;
    const auto parsed =
        std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    // Written as a negated conjunction so that a NaN, for which both comparisons are false, would
    // be refused too.
    if (!(seconds >= 0 && seconds <= MAX_WAIT_SECONDS)) return std::nullopt;
    // Rounding up keeps a tiny positive timeout from becoming zero: 0.0001 s is 0.1 ms and gives 1
    // ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

int wait(Streams io, const WaitOptions& options) {
    if (!valid_id(io, options.perch)) return 1;
    const auto base = veskery_dir();
    const auto outcome =
        wait_for_pending(options.perch, base, options.timeout, options.non_deferred);
    if (!outcome) return fail(io, outcome.error());
    if (*outcome == WaitOutcome::TimedOut) return WAIT_TIMED_OUT;
    if (!options.json) return 0;

    // Counted again after the wake: a message drained meanwhile shows as 0.
    const auto summary = spool_summary(options.perch, base);
    if (!summary) return fail(io, summary.error());
    const nlohmann::ordered_json counts = {{"perch", options.perch},
                                           {"pending", summary->pending},
                                           {"pending_non_deferred", summary->pending_non_deferred}};
    return print(io, counts.dump() + '\n');
}

}  // namespace vesk::cli
