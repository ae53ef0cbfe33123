/*
 * Turns the command line of `vesk wait` into a blocking wait on a perch's spool and an exit
 * status. Declaring the command only registers options and a callback; when the callback runs, it
 * checks the perch, converts the timeout text and hands over to the wait itself. The timeout
 * parser serves twice, first as the option's validator and then for the value, so both apply the
 * same rules.
 */
#include "cli/wait_command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/error_line.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "perch/home.hpp"
#include "spool/summary.hpp"
#include "spool/wait.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's argument and options.
struct WaitArgs {
    std::string perch;
    std::string timeout;
    WaitOptions options;
};

}  // namespace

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
    // Checked before the cast below, since converting a double that does not fit the integer type
    // is undefined; the upper limit gives 1e12 ms, which fits.
    if (!(seconds >= 0 && seconds <= MAX_WAIT_SECONDS)) return std::nullopt;
    // Rounding up keeps a tiny positive timeout from becoming zero: "0.0001" is 0.1 ms and gives 1
    // ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

int wait(Streams io, const PerchId& perch, const WaitOptions& options) {
    const auto base = veskery_dir();
    const auto outcome = wait_for_pending(perch, base, options.timeout, options.non_deferred);
    if (!outcome) return fail(io, outcome.error());
    // Leaves before the JSON branch, so a timeout prints no counts even with --json.
    if (*outcome == WaitOutcome::TimedOut) return WAIT_TIMED_OUT;
    if (!options.json) return 0;

    // Counted again after the wake: a message drained meanwhile shows as 0.
    const auto summary = spool_summary(perch, base);
    if (!summary) return fail(io, summary.error());
    const nlohmann::ordered_json counts = {{"perch", perch.str()},
                                           {"pending", summary->pending},
                                           {"pending_non_deferred", summary->pending_non_deferred}};
    return print(io, counts.dump() + '\n');
}

void add_wait(CLI::App& command, Streams io, int& status) {
    // The parser writes into these fields after this function has returned; the callback's copy of
    // the pointer keeps them alive until then. `status` is held by reference, so the caller must
    // keep it alive too.
    auto args = std::make_shared<WaitArgs>();
    add_perch(command, args->perch);
    auto* timeout =
        command
            .add_option("--timeout", args->timeout,
                        "Seconds, fractions allowed (default: for ever)")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    // For CLI11 an empty string means the text is accepted; any other string is
                    // the error.
                    return parse_wait_timeout(text)
                               ? std::string()
                               : "expected a non-negative number of seconds, such as 30 or 0.5";
                },
                "SECONDS"));
    command.add_flag("--non-deferred", args->options.non_deferred,
                     "Only a message that is not deferred ends the wait");
    command.add_flag("--json", args->options.json,
                     "On success print {\"perch\", \"pending\", \"pending_non_deferred\"}");
    command.callback([io, &status, args, timeout] {
        const auto perch = accept_perch(io, args->perch);
        if (!perch) {
            status = 1;
            return;
        }
        // Without --timeout the optional stays empty, which waits for ever.
        if (timeout->count() > 0) args->options.timeout = parse_wait_timeout(args->timeout);
        status = wait(io, *perch, args->options);
    });
}

}  // namespace vesk::cli
