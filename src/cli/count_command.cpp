/*
 * Prints how many messages wait in a perch, as a bare number or as a JSON object. The parser fills
 * a shared argument block, the callback turns the perch text into a checked id, and count formats
 * one spool summary for it. An id that is not accepted gives status 1 before any summary is taken.
 */
#include "cli/count_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/error_line.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "perch/home.hpp"
#include "spool/summary.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's arguments and options.
struct CountArgs {
    std::string perch;
    bool non_deferred = false;
    bool json = false;
};

}  // namespace

int count(Streams io, const PerchId& perch, bool non_deferred, bool json) {
    // A look: read-only, and a perch without a spool has nothing pending.
    const auto summary = spool_summary(perch, veskery_location());
    if (!summary) return fail(io, summary.error());
    if (json) {
        const nlohmann::ordered_json counts = {
            {"perch", perch.str()},
            {"pending", summary->pending},
            {"pending_non_deferred", summary->pending_non_deferred}};
        return print(io, counts.dump() + '\n');
    }
    // The flag matters only here; the JSON form above carries both numbers whatever its value.
    return print(
        io, std::to_string(non_deferred ? summary->pending_non_deferred : summary->pending) + '\n');
}

void add_count(CLI::App& command, Streams io, int& status) {
    // Shared because the options write into its fields during parsing, after add_count has
    // returned; the callback's copy keeps it alive until then.
    auto args = std::make_shared<CountArgs>();
    add_perch(command, args->perch);
    command.add_flag("--non-deferred", args->non_deferred,
                     "Count only messages that are not deferred");
    command.add_flag("--json", args->json,
                     "Print {\"perch\", \"pending\", \"pending_non_deferred\"} (both counts)");
    command.callback([io, &status, args] {
        const auto perch = accept_perch(io, args->perch);
        status = perch ? count(io, *perch, args->non_deferred, args->json) : 1;
    });
}

}  // namespace vesk::cli
