// The message commands: send, count, peek, drain, mark and prune.
#include <array>
#include <cerrno>
#include <chrono>
#include <istream>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "common/file_names.hpp"
#include "common/platform.hpp"
#include "common/spool.hpp"
#include "common/spool_prune.hpp"
#include "common/veskery.hpp"

namespace vesk::cli {

int send(Streams io, const SendOptions& options) {
    if (!valid_id(io, options.to)) return 1;
    if (!options.from.empty() && !valid_id(io, options.from)) return 1;
    std::string body;
    if (options.body) {
        body = *options.body;
    } else {
        auto read = read_input(io.in);
        if (!read) return fail(io, "cannot read standard input: " + read.error());
        body = std::move(*read);
    }
    const auto sent = spool_message_with(
        options.to, options.from, body,
        EnqueueOptions{.deferred = options.deferred, .ttl_seconds = options.ttl_seconds},
        veskery_dir());
    if (!sent) return fail(io, sent.error());
    return 0;
}

int count(Streams io, const std::string& perch, bool non_deferred, bool json) {
    if (!valid_id(io, perch)) return 1;
    const auto base = veskery_dir();
    if (json) {
        // Ordinary ones first: a message arriving in between cannot make them
        // outnumber all pending ones.
        const auto ordinary = pending_count_non_deferred(perch, base);
        if (!ordinary) return fail(io, ordinary.error());
        const auto all = pending_count(perch, base);
        if (!all) return fail(io, all.error());
        const nlohmann::ordered_json counts = {
            {"perch", perch}, {"pending", *all}, {"pending_non_deferred", *ordinary}};
        return print(io, counts.dump() + '\n');
    }
    const auto counted =
        non_deferred ? pending_count_non_deferred(perch, base) : pending_count(perch, base);
    if (!counted) return fail(io, counted.error());
    return print(io, std::to_string(*counted) + '\n');
}

int peek(Streams io, const std::string& perch, bool json) {
    if (!valid_id(io, perch)) return 1;
    const auto messages = peek_all(perch, veskery_dir());
    if (!messages) return fail(io, messages.error());
    if (json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : *messages) {
            list.push_back({{"id", m.id},
                            {"from_id", m.from_id},
                            {"body", m.body},
                            {"created_at", m.created_at}});
        }
        return print(io, list.dump() + '\n');
    }
    std::string text;
    for (const auto& m : *messages) {
        text += std::to_string(m.id) + '\t' + one_line(m.from_id) + '\t' +
                std::to_string(m.created_at) + '\t' + one_line(m.body) + '\n';
    }
    return print(io, text);
}

int drain(Streams io, const std::string& perch, DrainMode mode, bool json) {
    if (!valid_id(io, perch)) return 1;
    const auto base = veskery_dir();
    const auto scope = mode == DrainMode::One           ? DrainScope::One
                       : mode == DrainMode::NonDeferred ? DrainScope::NonDeferred
                                                        : DrainScope::All;
    const auto drained = drain_messages(perch, scope, base);
    if (!drained) return fail(io, drained.error());
    std::string text;
    if (json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : *drained) {
            list.push_back({{"id", m.id},
                            {"from_id", m.from_id},
                            {"body", m.body},
                            {"created_at", m.created_at},
                            {"text", delivery_text(m.from_id, m.body)}});
        }
        text = list.dump() + '\n';
    } else {
        for (const auto& m : *drained) text += delivery_text(m.from_id, m.body) + '\n';
    }
    const auto written = write_out(io.out, text);
    if (written) return 0;
    // Marked but not handed on: put exactly these back, so the next drain
    // returns them. Only this drain can have marked them (drains are exclusive).
    std::vector<std::int64_t> ids;
    for (const auto& m : *drained) ids.push_back(m.id);
    if (auto back = return_to_pending(perch, ids, base); !back) {
        return fail(
            io,
            output_failure(written.error()) + "; and the " + std::to_string(ids.size()) +
                " drained messages could not be put back to pending: " + back.error().describe());
    }
    return fail(io, output_failure(written.error()));
}

int mark(Streams io, const std::string& perch, const std::vector<std::int64_t>& ids) {
    if (!valid_id(io, perch)) return 1;
    const auto marked = mark_delivered(perch, std::span<const std::int64_t>(ids), veskery_dir());
    if (!marked) return fail(io, marked.error());
    return 0;
}

int prune(Streams io, const PruneOptions& options) {
    if (options.perch && !valid_id(io, *options.perch)) return 1;
    const auto base = veskery_dir();
    std::optional<std::int64_t> created_before;
    if (options.older_than_seconds) {
        created_before =
            spool_unix_time(std::chrono::system_clock::now()) - *options.older_than_seconds;
    }
    // Prunes one perch, printing nothing: the count, or nothing once the failure is reported.
    const auto prune_one = [&](const std::string& id) -> std::optional<std::int64_t> {
        const auto deleted = prune_delivered(id, created_before, base);
        if (!deleted) {
            fail(io, "cannot prune " + id + ": " + deleted.error().describe());
            return std::nullopt;
        }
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
        if (!deleted) {
            failed = true;
            continue;
        }
        total += *deleted;
        text += id + '\t' + std::to_string(*deleted) + '\n';
    }
    text += "(total)\t" + std::to_string(total) + '\n';
    if (const int printed = print(io, text); printed != 0) return printed;
    return failed ? 1 : 0;
}

}  // namespace vesk::cli
