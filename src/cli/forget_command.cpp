// `vesk forget`: the one way to remove a perch (a typo's, a finished
// agent's) without deleting directories by hand.
//
// The perch directory is removed only when no listener or live wrapper holds
// its lock and no message is pending, handed-out messages not yet confirmed
// included (--force drops pending messages and says how many). It is first renamed to a hidden name
// in "veskery", so that a send or a server starting meanwhile makes a fresh perch instead of
// writing into a directory half removed; the checks are made again there,
// and a perch that became busy in between is put back. A parent whose
// workers are live is kept: they report to it. Removal never follows
// a link: a perch directory that is a link is refused, and a link inside is
// removed itself, never what it points at.
#include "cli/forget_command.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "cli/perch_scan.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "perch/serving.hpp"
#include "perch/worker.hpp"
#include "platform/file_tree.hpp"
#include "platform/platform.hpp"
#include "spool/summary.hpp"

namespace vesk::cli {
namespace {

struct ForgetArgs {
    std::string perch;
    bool force = false;  // drop pending messages
};

// What keeps a perch directory from being removed, and its pending count.
struct Obstacles {
    std::vector<std::string> reasons;  // empty: nothing stands in the way
    std::int64_t pending = 0;
};

// "1 pending message", "3 pending messages".
[[nodiscard]] std::string pending_messages(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " pending message" : " pending messages");
}

// Looks at the perch directory base/name: its servers and pending messages.
// Fails with a line when either cannot be looked at.
[[nodiscard]] std::expected<Obstacles, std::string> obstacles(const std::filesystem::path& base,
                                                              const std::string& name, bool force) {
    auto servers = perch_servers(base / name);
    if (!servers) return std::unexpected(servers.error());
    // A wake hook's waiter ends by itself once the perch is gone.
    std::erase_if(*servers,
                  [](const PerchServer& server) { return server.kind == ServerKind::WakeHook; });
    const auto summary = spool_summary(name, base);
    if (!summary) return std::unexpected(summary.error().describe());
    // Handed out but never confirmed (its holder killed, say): pending again
    // once the lease is recovered, so it is pending here too.
    const auto leased = leased_count(name, base);
    if (!leased) return std::unexpected(leased.error().describe());
    Obstacles found;
    found.pending = summary->pending + *leased;
    if (!servers->empty()) {
        found.reasons.push_back("it is served by the " + describe_servers(*servers) +
                                ", which must stop first");
    }
    if (found.pending > 0 && !force) {
        std::string reason = pending_messages(found.pending);
        if (*leased > 0) {
            reason += ", " + std::to_string(*leased) + " of them handed out and not yet confirmed";
        }
        found.reasons.push_back(reason + " (vesk drain takes them; --force drops them)");
    }
    return found;
}

// The workers of `parent` under `base` that are live: their record names
// `parent` (or their id is a worker id of it) and says live, or something serves them. Fails with a
// line when the perches cannot be listed or a worker's locks cannot be probed.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> live_workers(
    const std::filesystem::path& base, const std::string& parent) {
    const auto ids = perch_ids(base);
    if (!ids) return std::unexpected(ids.error());
    std::vector<std::string> found;
    for (const auto& id : *ids) {
        const auto text = platform::read_text_file(base / id.str() / PERCH_RECORD_FILE);
        if (!text) continue;
        const auto record = from_json(*text);
        if (!record || parent_of(id.view(), record->parent_id) != parent) continue;
        const auto servers = perch_servers(base / id.str());
        if (!servers) return std::unexpected(servers.error());
        if (record->state == PerchState::Live || !servers->empty()) found.push_back(id.str());
    }
    return found;
}

[[nodiscard]] std::string joined(const std::vector<std::string>& reasons) {
    std::string text;
    for (const auto& reason : reasons) text += (text.empty() ? "" : "; ") + reason;
    return text;
}

[[nodiscard]] int forget(Streams io, const ForgetArgs& args) {
    if (!valid_id(io, args.perch)) return 1;
    // Nothing is created: a forget on a fresh machine finds no perch.
    const auto base = veskery_location();
    const auto dir = base / args.perch;
    const auto link = platform::is_link(dir);
    if (!link) {
        if (platform::is_not_found(link.error())) {
            return fail(io, "no perch " + args.perch + ": " + display(dir) + " does not exist");
        }
        return fail(io, "cannot look at " + display(dir) + ": " + link.error().message());
    }
    if (*link) {
        return fail(io, display(dir) +
                            " is a symbolic link: vesk forget removes only perch directories of "
                            "its own, never what a link points at; remove the link itself "
                            "if the perch is to go");
    }
    if (const auto found = platform::metadata(dir); !found || !found->is_directory) {
        return fail(io, display(dir) + " is not a directory");
    }

    // Not even --force leaves live workers without the parent they report to.
    const auto workers = live_workers(base, args.perch);
    if (!workers) return fail(io, workers.error());
    if (!workers->empty()) {
        std::string names;
        for (const auto& worker : *workers) names += (names.empty() ? "" : ", ") + worker;
        return fail(io, "cannot forget " + args.perch + ": its live workers " + names +
                            " report to it (end them, or forget them, first; --force does not "
                            "stop workers)");
    }
    const auto before = obstacles(base, args.perch, args.force);
    if (!before) return fail(io, before.error());
    if (!before->reasons.empty()) {
        return fail(io, "cannot forget " + args.perch + ": " + joined(before->reasons));
    }

    const std::string hidden_name = std::string(FORGOTTEN_PREFIX) + args.perch + "-" +
                                    std::to_string(platform::current_process_id());
    const auto hidden = base / hidden_name;
    if (auto moved = platform::rename_file(dir, hidden); !moved) {
        return fail(io, "cannot move " + display(dir) + " aside: " + moved.error().message());
    }
    // A server or a message may have come between the first look and the move.
    const auto after = obstacles(base, hidden_name, args.force);
    if (!after || !after->reasons.empty()) {
        const std::string why = after ? "cannot forget " + args.perch + ": " +
                                            joined(after->reasons) + " (since a moment ago)"
                                      : after.error();
        if (auto back = platform::rename_file(hidden, dir); !back) {
            return fail(io, why + "; the perch directory cannot be put back (" +
                                back.error().message() + ") and lies at " + display(hidden));
        }
        return fail(io, why);
    }
    if (auto removed = platform::remove_tree(hidden); !removed) {
        return fail(io, "cannot remove " + display(hidden) + ": " + removed.error().message() +
                            "; what is left of perch " + args.perch + " lies there");
    }
    std::string text = "forgot " + args.perch;
    if (after->pending > 0) text += ", dropping " + pending_messages(after->pending);
    return print(io, text + "\n");
}

}  // namespace

void add_forget(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<ForgetArgs>();
    command.add_option("PERCH", args->perch, "Perch id")->required();
    command.add_flag("--force", args->force,
                     "Drop the perch's pending messages (the line printed says how many)");
    command.footer(
        "Removes the perch directory (record, spool, markers) when no listener or live\n"
        "wrapper serves the perch and nothing is pending; otherwise exit 1, naming what\n"
        "stands in the way. A perch directory that is a symbolic link is refused, and so\n"
        "is a parent whose workers are live (record live, or served), even with --force.");
    command.callback([io, &status, args] { status = forget(io, *args); });
}

}  // namespace vesk::cli
