// The list command: every perch under the home with its record, whether a
// listener or the live wrapper serves it, its pending messages and its
// companion, read without creating anything. Workers follow their parent.
#include "cli/list_command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "cli/perch_scan.hpp"
#include "host/hook_idle.hpp"
#include "live/echo_fire.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "perch/serving.hpp"
#include "perch/worker.hpp"
#include "platform/platform.hpp"
#include "spool/summary.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's options.
struct ListArgs {
    bool json = false;
};

// What the perch record says, or why there is none to read.
struct RecordView {
    std::optional<InfoJson> record;
    std::string missing_reason;  // "no record" or "bad record" when there is none
};

struct PerchRow {
    std::string id;
    std::size_t depth = 0;  // 0 at the top; a worker one deeper than its parent
    RecordView record;
    std::optional<std::vector<PerchServer>> servers;  // nothing when the locks could not be probed
    std::optional<SpoolSummary> spool;                // nothing when the spool could not be read
    bool companion_ready = false;
    std::optional<std::chrono::milliseconds> sentinel_age;
};

// The server that a record's state says keeps the perch: a listener for
// "listener", the live wrapper for "live"; nothing for the states of a
// session the host runs.
[[nodiscard]] std::optional<ServerKind> state_server(PerchState state) {
    if (state == PerchState::Listener) return ServerKind::Listener;
    if (state == PerchState::Live) return ServerKind::LiveWrapper;
    return std::nullopt;
}

// The record's state; a state whose server has ended is marked so (the lock
// tells, not the record's process id, which may be reused).
[[nodiscard]] std::string state_text(const PerchRow& row) {
    const auto& record = row.record.record;
    if (!record) return "(" + row.record.missing_reason + ")";
    std::string text(json_text(record->state));
    const auto expected = state_server(record->state);
    const bool served =
        row.servers && std::ranges::any_of(*row.servers, [&expected](const PerchServer& server) {
            return server.kind == expected;
        });
    if (expected && !served) text += " (gone)";
    return text;
}

[[nodiscard]] RecordView read_record(const std::filesystem::path& dir) {
    const auto text = platform::read_text_file(dir / PERCH_RECORD_FILE);
    if (!text) {
        return {std::nullopt,
                text.error() == std::errc::no_such_file_or_directory ? "no record" : "bad record"};
    }
    auto record = from_json(*text);
    if (!record) return {std::nullopt, "bad record"};
    return {std::move(*record), ""};
}

[[nodiscard]] std::string pid_text(const PidValue& pid) {
    if (const auto* number = std::get_if<std::uint32_t>(&pid)) return std::to_string(*number);
    return std::get<std::string>(pid);
}

[[nodiscard]] nlohmann::ordered_json pid_json(const PidValue& pid) {
    if (const auto* number = std::get_if<std::uint32_t>(&pid)) return *number;
    return std::get<std::string>(pid);
}

// A process id as the server wrote it, as a JSON number; null when it is none.
[[nodiscard]] nlohmann::ordered_json pid_number(const std::string& text) {
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return nullptr;
    }
    return value;
}

[[nodiscard]] nlohmann::ordered_json to_json_row(const PerchRow& row) {
    nlohmann::ordered_json out = {{"id", row.id}};
    const auto& record = row.record.record;
    out["state"] = record ? nlohmann::ordered_json(json_text(record->state)) : nullptr;
    out["mode"] = record ? nlohmann::ordered_json(record->mode) : nullptr;
    out["session_id"] = record ? nlohmann::ordered_json(record->session_id) : nullptr;
    out["pid"] = record ? pid_json(record->pid) : nullptr;
    const auto parent = parent_of(row.id, record ? record->parent_id : std::nullopt);
    out["parent"] = parent ? nlohmann::ordered_json(*parent) : nullptr;
    out["pending"] = row.spool ? nlohmann::ordered_json(row.spool->pending) : nullptr;
    out["pending_non_deferred"] =
        row.spool ? nlohmann::ordered_json(row.spool->pending_non_deferred) : nullptr;
    out["newest_pending_at"] = row.spool && row.spool->newest_pending_at
                                   ? nlohmann::ordered_json(*row.spool->newest_pending_at)
                                   : nullptr;
    out["companion_ready"] = row.companion_ready;
    out["sentinel_age_seconds"] =
        row.sentinel_age
            ? nlohmann::ordered_json(static_cast<double>(row.sentinel_age->count()) / 1000.0)
            : nullptr;
    if (row.servers) {
        auto servers = nlohmann::ordered_json::array();
        for (const auto& server : *row.servers) {
            servers.push_back(
                {{"server", server_name(server.kind)}, {"pid", pid_number(server.pid)}});
        }
        out["served_by"] = std::move(servers);
    } else {
        out["served_by"] = nullptr;
    }
    return out;
}

// How long ago a Unix time was, for a person: "42s ago", "17m ago", "5h ago",
// "3d ago" (whole units, rounded down); a time ahead of the clock is "0s ago".
[[nodiscard]] std::string age_text(std::int64_t then, std::int64_t now) {
    const std::int64_t seconds = std::max<std::int64_t>(now - then, 0);
    if (seconds < 60) return std::to_string(seconds) + "s ago";
    if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
    if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
    return std::to_string(seconds / 86400) + "d ago";
}

// The servers as a cell: "listener 4242", "live wrapper 4242", joined by ", ".
[[nodiscard]] std::string servers_cell(const std::optional<std::vector<PerchServer>>& servers) {
    if (!servers) return "?";
    std::string text;
    for (const auto& server : *servers) {
        if (!text.empty()) text += ", ";
        text +=
            std::string(server_name(server.kind)) + " " + (server.pid.empty() ? "?" : server.pid);
    }
    return text.empty() ? "-" : text;
}

// The rows as a table: a header line, then one line per perch, each column as
// wide as its widest cell; "-" marks an empty cell.
[[nodiscard]] std::string to_table(const std::vector<PerchRow>& rows) {
    const std::int64_t now = spool_unix_time(std::chrono::system_clock::now());
    std::vector<std::vector<std::string>> cells = {{"ID", "STATE", "SERVED", "MODE", "SESSION",
                                                    "PID", "PENDING", "NON-DEFERRED", "NEWEST",
                                                    "READY", "SENTINEL"}};
    const auto or_dash = [](std::string text) { return text.empty() ? std::string("-") : text; };
    for (const auto& row : rows) {
        const auto& record = row.record.record;
        cells.push_back({
            // A worker is shown under its parent, indented.
            std::string(2 * row.depth, ' ') + row.id,
            state_text(row),
            servers_cell(row.servers),
            // Text from the record is shown escaped: a tab, a line feed or an
            // escape sequence in it must neither split the row nor reach the terminal.
            record ? or_dash(one_line(record->mode)) : "-",
            record ? or_dash(one_line(record->session_id)) : "-",
            record ? or_dash(one_line(pid_text(record->pid))) : "-",
            row.spool ? std::to_string(row.spool->pending) : "(bad spool)",
            row.spool ? std::to_string(row.spool->pending_non_deferred) : "-",
            row.spool && row.spool->newest_pending_at ? age_text(*row.spool->newest_pending_at, now)
                                                      : "-",
            row.companion_ready ? "yes" : "no",
            row.sentinel_age
                ? std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(*row.sentinel_age).count()) +
                      "s"
                : "-",
        });
    }
    std::vector<std::size_t> widths(cells.front().size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], line[i].size());
    }
    std::string text;
    for (const auto& line : cells) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            if (i + 1 < line.size()) out += std::string(widths[i] - line[i].size() + 2, ' ');
        }
        text += out + '\n';
    }
    return text;
}

}  // namespace

int list(Streams io, bool json) {
    // A look: a fresh home without "veskery" has no perches, and stays so.
    const auto base = veskery_location();
    std::vector<std::string> found;
    if (const auto listed = platform::metadata(base);
        listed || !platform::is_not_found(listed.error())) {
        auto ids = perch_ids(base);
        if (!ids) return fail(io, ids.error());
        for (const auto& id : *ids) found.push_back(id.str());
    }
    std::vector<PerchRow> rows;
    bool looks_failed = false;
    for (const auto& id : found) {
        PerchRow row;
        row.id = id;
        row.record = read_record(base / id);
        if (auto servers = perch_servers(base / id)) {
            row.servers = distinct_servers(std::move(*servers));
        } else {
            fail(io, servers.error());
            looks_failed = true;
        }
        if (auto summary = spool_summary(id, base)) {
            row.spool = *summary;
        } else {
            fail(io, "cannot read the spool of " + id + ": " + summary.error().describe());
            looks_failed = true;
        }
        // The companion of an id that passed validate_id is one path component too.
        const auto companion = base / companion_id(id);
        row.companion_ready = platform::metadata(companion / COMPANION_READY).has_value();
        if (const auto age = sentinel_age(companion / MORE_DONE_SENTINEL)) {
            row.sentinel_age = std::chrono::duration_cast<std::chrono::milliseconds>(*age);
        }
        rows.push_back(std::move(row));
    }
    // Workers follow their parent.
    std::vector<FamilyMember> members;
    for (const auto& row : rows) {
        const auto& record = row.record.record;
        members.push_back({row.id, parent_of(row.id, record ? record->parent_id : std::nullopt)});
    }
    std::vector<PerchRow> ordered;
    for (const auto& place : family_order(members)) {
        ordered.push_back(std::move(rows[place.index]));
        ordered.back().depth = place.depth;
    }
    rows = std::move(ordered);
    std::string text;
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : rows) array.push_back(to_json_row(row));
        text = array.dump() + '\n';
    } else {
        text = to_table(rows);
    }
    if (const int printed = print(io, text); printed != 0) return printed;
    return looks_failed ? 1 : 0;
}

void add_list(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<ListArgs>();
    command.add_flag("--json", args->json,
                     "Print a JSON array of {id, state, mode, session_id, pid, parent, pending, "
                     "pending_non_deferred, newest_pending_at, companion_ready, "
                     "sentinel_age_seconds, served_by}");
    command.callback([io, &status, args] { status = list(io, args->json); });
}

}  // namespace vesk::cli
