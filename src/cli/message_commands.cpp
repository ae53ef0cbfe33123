// The message commands: count, peek and prune.
#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "host/idle_delivery.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/prune.hpp"
#include "spool/spool.hpp"
#include "spool/summary.hpp"

namespace vesk::cli {

// `non_deferred` picks which number the plain output shows; the JSON form ignores it and carries
// both.
int count(Streams io, const std::string& perch, bool non_deferred, bool json) {
    if (!valid_id(io, perch)) return 1;
    // A look: read-only, and a perch without a spool has nothing pending.
    const auto summary = spool_summary(perch, veskery_location());
    if (!summary) return fail(io, summary.error());
    if (json) {
        // The ordered type keeps the keys as written here; the plain json type would sort them by
        // name.
        const nlohmann::ordered_json counts = {
            {"perch", perch},
            {"pending", summary->pending},
            {"pending_non_deferred", summary->pending_non_deferred}};
        return print(io, counts.dump() + '\n');
    }
    return print(
        io, std::to_string(non_deferred ? summary->pending_non_deferred : summary->pending) + '\n');
}

int peek(Streams io, const std::string& perch, bool json) {
    if (!valid_id(io, perch)) return 1;
    // A look: read-only, so expired messages are left out rather than purged.
    const auto messages = pending_messages(perch, veskery_location());
    if (!messages) return fail(io, messages.error());
    if (json) {
        // Starts as an array, so a perch with nothing pending prints [] rather than null.
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : *messages) {
            list.push_back({{"id", m.id},
                            {"from_id", m.from_id},
                            {"body", m.body},
                            {"created_at", m.created_at},
                            {"deferred", m.deferred}});
        }
        return print(io, list.dump() + '\n');
    }
    std::string text;
    for (const auto& m : *messages) {
        // Sender and body go through one_line because a raw tab or line break in them would break
        // the one-row, four-column layout. Unlike the JSON form, this one does not show whether a
        // message is deferred.
        text += std::to_string(m.id) + '\t' + one_line(m.from_id) + '\t' +
                std::to_string(m.created_at) + '\t' + one_line(m.body) + '\n';
    }
    return print(io, text);
}

// With a perch given, prunes that one and prints the bare count; without one, goes through every
// perch and prints a line for each plus a total.
int prune(Streams io, const PruneOptions& options) {
    if (options.perch && !valid_id(io, *options.perch)) return 1;
    const auto base = veskery_dir();
    std::optional<std::int64_t> created_before;
    if (options.older_than_seconds) {
        // A cutoff in Unix seconds: at time 1000000 with an age of 3600 it is 996400. Computed
        // once, so that all perches are measured against the same moment. Without an age no cutoff
        // is passed.
        created_before =
            spool_unix_time(std::chrono::system_clock::now()) - *options.older_than_seconds;
    }
    // Prunes one perch, printing nothing: the count, or nothing once the failure is reported.
    const auto prune_one = [&](const std::string& id) -> std::optional<std::int64_t> {
        // Rows go first, then held files, then the optional vacuum. A failure in a later step
        // returns nothing although rows are already deleted, so that perch's count is missing from
        // the output.
        const auto deleted = prune_delivered(id, created_before, base);
        if (!deleted) {
            fail(io, "cannot prune " + id + ": " + deleted.error().describe());
            return std::nullopt;
        }
        // A message held in a file for the idle hook goes with its row.
        if (auto held = remove_pruned_held_messages(id, base); !held) {
            fail(io, "cannot prune the held messages of " + id + ": " + held.error());
            return std::nullopt;
        }
        // Comes last, since only rows already deleted leave space for a vacuum to give back.
        if (options.vacuum) {
            if (auto vacuumed = vacuum_spool(id, base); !vacuumed) {
                fail(io, "cannot vacuum " + id + ": " + vacuumed.error().describe());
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
        if (!platform::metadata(base / id / SPOOL_FILE)) continue;  // nothing to prune
        const auto deleted = prune_one(id);
        // One failing perch does not stop the others; it is only remembered for the exit status.
        // If a deletes 3, b fails and c deletes 2, the output has lines for a and c, a total of 5,
        // and the status is 1.
        if (!deleted) {
            failed = true;
            continue;
        }
        total += *deleted;
        text += id + '\t' + std::to_string(*deleted) + '\n';
    }
    text += "(total)\t" + std::to_string(total) + '\n';
    // A failed write decides the status first; otherwise a perch that failed earlier still turns
    // it into 1.
    if (const int printed = print(io, text); printed != 0) return printed;
    return failed ? 1 : 0;
}

}  // namespace vesk::cli
