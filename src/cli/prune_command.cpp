/*
 * Deletes delivered messages from one perch or from each perch that has a spool, and prints the
 * counts. The callback turns the parsed arguments into PruneOptions, in which a missing perch
 * means all of them. Both paths in prune go through the same prune_one steps: delete rows, remove
 * held files, then vacuum if asked. They differ in how they treat a failure: one perch ends the
 * command, while a run over all carries on and remembers it.
 */
#include "cli/prune_command.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "cli/error_line.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "cli/perch_scan.hpp"
#include "cli/seconds_option.hpp"
#include "host/idle_delivery.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/prune.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's arguments and options.
struct PruneArgs {
    std::string perch;
    bool all = false;
    std::string older_than;
    bool vacuum = false;
};

}  // namespace

int prune(Streams io, const PruneOptions& options) {
    const auto base = veskery_dir();
    std::optional<std::int64_t> created_before;
    if (options.older_than_seconds) {
        // The age becomes a fixed point in time, shared by every perch of the run: at 1000000 with
        // 3600 seconds the limit is 996400. Without the option it stays empty and age does not
        // matter.
        created_before =
            spool_unix_time(std::chrono::system_clock::now()) - *options.older_than_seconds;
    }
    // Prunes one perch, printing nothing: the count, or nothing once the failure is reported.
    const auto prune_one = [&](const PerchId& id) -> std::optional<std::int64_t> {
        const auto deleted = prune_delivered(id, created_before, base);
        if (!deleted) {
            fail(io, "cannot prune " + id.str() + ": " + deleted.error().describe());
            return std::nullopt;
        }
        // A message held in a file for the idle hook goes with its row.
        if (auto held = remove_pruned_held_messages(id, base); !held) {
            fail(io, "cannot prune the held messages of " + id.str() + ": " + held.error());
            return std::nullopt;
        }
        // Comes after the deletion, so that the space of the rows just removed is included. A
        // failure here or in the step before does not bring those rows back.
        if (options.vacuum) {
            if (auto vacuumed = vacuum_spool(id, base); !vacuumed) {
                fail(io, "cannot vacuum " + id.str() + ": " + vacuumed.error().describe());
                return std::nullopt;
            }
        }
        return *deleted;
    };
    if (options.perch) {
        const auto deleted = prune_one(*options.perch);
        if (!deleted) return 1;
        return print(io, std::to_string(*deleted) + '\n');
    }
    const auto ids = perch_ids(base);
    if (!ids) return fail(io, ids.error());
    std::string text;
    std::int64_t total = 0;
    bool failed = false;
    for (const auto& id : *ids) {
        if (!platform::metadata(base / id.str() / SPOOL_FILE)) continue;  // nothing to prune
        const auto deleted = prune_one(id);
        // A failed perch gets no output line and adds nothing to the total. With counts 3, failure
        // and 0, the output has two perch lines and a total of 3, and the status is 1.
        if (!deleted) {
            failed = true;
            continue;
        }
        total += *deleted;
        text += id.str() + '\t' + std::to_string(*deleted) + '\n';
    }
    text += "(total)\t" + std::to_string(total) + '\n';
    if (const int printed = print(io, text); printed != 0) return printed;
    return failed ? 1 : 0;
}

void add_prune(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<PruneArgs>();
    auto* perch = command.add_option("PERCH", args->perch, "Perch id");
    auto* all = command.add_flag("--all", args->all, "Every perch under the home");
    perch->excludes(all);
    auto* older = command
                      .add_option("--older-than", args->older_than,
                                  "Only messages sent more than SECONDS ago")
                      ->check(seconds_check());
    command.add_flag("--vacuum", args->vacuum, "Then give the freed space back to the file system");
    command.callback([io, &status, args, perch, older] {
        // Needed because prune() takes a missing perch as all perches: a bare `vesk prune` would
        // otherwise prune everything. Thrown from the callback, it surfaces as a usage error of
        // the parser.
        if (perch->count() == 0 && !args->all) throw CLI::RequiredError("PERCH or --all");
        PruneOptions options;
        if (perch->count() > 0) {
            options.perch = accept_perch(io, args->perch);
            if (!options.perch) {
                status = 1;
                return;
            }
        }
        // The option's count tells whether it was given; its text has already passed seconds_check
        // during parsing.
        if (older->count() > 0) options.older_than_seconds = parse_seconds(args->older_than);
        options.vacuum = args->vacuum;
        status = prune(io, options);
    });
}

}  // namespace vesk::cli
