// `vesk resume PERCH [--window | --split PANE | --here]` and `vesk resume --all`.
//
// A perch comes back as `vesk live PERCH` (which resumes the record's
// session, falling back to one fresh session when the host no longer knows
// it) with the agent and arguments of its last start, in the working
// directory its first start kept (LIVE_START_FILE). A perch served by anyone
// is left alone, so running it twice starts nothing twice: a wrapper started
// in a window is waited for until it holds its perch.
#include "cli/resume_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "cli/perch_scan.hpp"
#include "cli/team_support.hpp"
#include "delivery/pane_open.hpp"
#include "live/live_loop.hpp"
#include "live/live_start.hpp"
#include "live/resume_plan.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/serving.hpp"
#include "perch/worker.hpp"
#include "platform/platform.hpp"
#include "platform/program.hpp"
#include "platform/terminal_child.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {
namespace {

// The session `resume --all` opens its windows in outside tmux.
constexpr std::string_view ALL_SESSION = "vesk";

struct ResumeArgs {
    std::string perch;
    bool all = false;
    bool here = false;
    bool window = false;
    std::optional<std::string> split;
};

// The working directory to resume in: the kept one, else this process's,
// said on standard error. Fails with a line when it does not exist.
[[nodiscard]] std::expected<std::filesystem::path, std::string> work_dir(
    Streams io, const PerchId& perch, const std::optional<LiveStart>& start) {
    std::filesystem::path dir;
    if (start) {
        dir = start->dir;
    } else {
        const auto cwd = platform::working_directory();
        if (!cwd)
            return std::unexpected("cannot read the working directory: " + cwd.error().message());
        dir = *cwd;
        note(io, "no working directory kept for " + perch.str() +
                     ": resuming in the current one, " + display(dir));
    }
    if (const auto found = platform::metadata(dir); !found || !found->is_directory) {
        return std::unexpected("the working directory " + display(dir) + " kept for " +
                               perch.str() + " is not a directory any more");
    }
    return dir;
}

// Fails with a line when the agent program the wrapper would start (the
// kept one, else the wrapper's default) is not found: its window would
// close at once.
[[nodiscard]] std::expected<void, std::string> agent_found(const std::optional<LiveStart>& start) {
    const std::string agent = start ? start->agent : std::string(DEFAULT_AGENT);
    if (platform::find_program(agent)) return {};
    return std::unexpected("the agent program " + agent +
                           " was not found (no such executable, nor one of that name on PATH)");
}

// Tells a worker's parent that the worker was resumed in `where`; nothing
// for a perch without a parent, nor (said on standard error) for a parent
// without a record, whose perch a message would make again. Fails with a line.
[[nodiscard]] std::expected<void, std::string> tell_parent(Streams io, const InfoJson& record,
                                                           const std::filesystem::path& base,
                                                           std::string_view where) {
    const auto named = parent_of(record.vesk_id, record.parent_id);
    if (!named) return {};
    const auto parent = PerchId::parse(*named);
    if (!parent) {
        return std::unexpected("the parent \"" + *named + "\" of " + record.vesk_id +
                               " is no perch id");
    }
    if (!platform::metadata(base / parent->str() / PERCH_RECORD_FILE)) {
        note(io, "the parent " + parent->str() + " of " + record.vesk_id +
                     " has no record: it was not told of the resume");
        return {};
    }
    if (auto sent = spool_message(parent->view(), record.vesk_id,
                                  worker_resumed_message(record.vesk_id, where), base);
        !sent) {
        return std::unexpected("cannot tell " + parent->str() + " that " + record.vesk_id +
                               " was resumed: " + sent.error().describe());
    }
    return {};
}

// A window's name for `place` as the account says it.
[[nodiscard]] std::string where_text(const OpenedPane& opened) {
    return "window " + opened.window + " (pane " + opened.pane + ")";
}

int resume_one(Streams io, const ResumeArgs& args) {
    const auto perch = accept_perch(io, args.perch);
    if (!perch) return 1;
    const auto where =
        resume_where({in_multiplexer(), args.here, args.window, args.split.has_value()});
    if (!where) return fail(io, where.error());
    const auto base = veskery_location();
    const auto dir = base / perch->str();
    if (!platform::metadata(dir)) return fail(io, unknown_perch(*perch, base));
    const auto record = record_at(dir);
    const auto servers = perch_servers(dir);
    if (!servers) return fail(io, servers.error());
    if (const auto refused = resume_refusal(perch->view(), record, distinct_servers(*servers))) {
        return fail(io, *refused);
    }
    // The multiplexer is asked first: a refusal there says nothing else.
    std::unique_ptr<CommandMultiplexer> multiplexer;
    PanePlace place{PanePlace::Kind::Window, "", true};
    if (*where != ResumeWhere::ThisTerminal) {
        auto made = system_command_multiplexer();
        if (!made) return fail(io, made.error().message);
        multiplexer = std::move(*made);
        if (*where == ResumeWhere::Split) {
            place = {PanePlace::Kind::Split, *args.split, true};
            const auto exists = multiplexer->pane_exists(*args.split);
            if (!exists) return fail(io, exists.error().message);
            if (!*exists) {
                return fail(io, "no pane " + *args.split + " on the " + multiplexer->server_name());
            }
        } else if (const auto session = current_session(*multiplexer); !session) {
            return fail(io, session.error().message);
        }
    }
    const auto start = read_live_start(dir);
    if (!start) return fail(io, start.error());
    const auto work = work_dir(io, *perch, *start);
    if (!work) return fail(io, work.error());
    if (auto found = agent_found(*start); !found) return fail(io, found.error());
    const auto exe = vesk_executable();
    if (!exe) return fail(io, exe.error());
    const auto command = live_command_line(*exe, perch->view(), *start, false);

    if (*where == ResumeWhere::ThisTerminal) {
        // The wrapper takes this process's place: the parent hears it first.
        if (auto told = tell_parent(io, *record, base, "a terminal of its own"); !told) {
            return fail(io, told.error());
        }
        if (auto moved = platform::change_working_directory(*work); !moved) {
            return fail(io, "cannot change to " + display(*work) + ": " + moved.error().message());
        }
        const auto error = platform::replace_process(command, {});
        return fail(io, "cannot start " + command.front() + ": " + error.message());
    }
    const auto opened =
        open_pane(*multiplexer, place, {perch->str(), *work, wrapper_environment(), command});
    if (!opened) return fail(io, opened.error().message);
    if (!wait_for_wrapper(dir, WRAPPER_START_LIMIT)) {
        return fail(io, wrapper_did_not_start(*perch, dir, opened->window));
    }
    const auto printed = print(io, "resumed " + perch->str() + " in " + where_text(*opened) +
                                       ", in " + display(*work) + "\n");
    if (auto told = tell_parent(io, *record, base, where_text(*opened)); !told) {
        return fail(io, told.error());
    }
    return printed;
}

// One perch of `resume --all`, in listing order.
struct AllRow {
    explicit AllRow(PerchId perch) : id(std::move(perch)) {}

    PerchId id;
    std::optional<InfoJson> record;
    std::vector<PerchServer> servers;
    AllVerdict verdict = AllVerdict::NoRecord;
    std::string line;  // the account, once known
    std::optional<OpenedPane> opened;
    std::filesystem::path work;
    bool failed = false;
};

// Where each window of `resume --all` goes: the current session inside tmux,
// else the session ALL_SESSION, made by the first window when missing.
[[nodiscard]] std::expected<PanePlace, std::string> first_all_place(
    const CommandMultiplexer& multiplexer) {
    if (in_multiplexer()) {
        const auto session = current_session(multiplexer);
        if (!session) return std::unexpected(session.error().message);
        return PanePlace{PanePlace::Kind::Window, "", false};
    }
    const auto exists = session_exists(multiplexer, ALL_SESSION);
    if (!exists) return std::unexpected(exists.error().message);
    return PanePlace{*exists ? PanePlace::Kind::Window : PanePlace::Kind::Session,
                     std::string(ALL_SESSION), false};
}

int resume_all(Streams io) {
    const auto base = veskery_location();
    std::vector<AllRow> rows;
    if (platform::metadata(base)) {
        const auto ids = perch_ids(base);
        if (!ids) return fail(io, ids.error());
        std::vector<FamilyMember> members;
        std::vector<AllRow> found;
        for (const auto& id : *ids) {
            AllRow row(id);
            row.record = record_at(base / id.str());
            members.push_back({id.str(), parent_of(id.view(), row.record ? row.record->parent_id
                                                                         : std::nullopt)});
            found.push_back(std::move(row));
        }
        for (const auto& place : family_order(members))
            rows.push_back(std::move(found[place.index]));
    }
    bool any_start = false;
    for (auto& row : rows) {
        const auto servers = perch_servers(base / row.id.str());
        if (!servers) {
            row.line = servers.error();
            row.failed = true;
            continue;
        }
        row.servers = distinct_servers(*servers);
        row.verdict = all_verdict(row.record, row.servers);
        if (row.verdict == AllVerdict::Start) {
            any_start = true;
        } else {
            row.line = all_verdict_text(row.verdict, row.record, row.servers);
        }
    }
    if (any_start) {
        const auto exe = vesk_executable();
        if (!exe) return fail(io, exe.error());
        auto multiplexer = system_command_multiplexer();
        if (!multiplexer) return fail(io, multiplexer.error().message);
        auto place = first_all_place(**multiplexer);
        if (!place) return fail(io, place.error());
        for (auto& row : rows) {
            if (row.verdict != AllVerdict::Start || row.failed) continue;
            const auto dir = base / row.id.str();
            const auto start = read_live_start(dir);
            auto work = start ? work_dir(io, row.id, *start)
                              : std::expected<std::filesystem::path, std::string>(
                                    std::unexpected(start.error()));
            if (!work) {
                row.line = "not resumed: " + work.error();
                row.failed = true;
                continue;
            }
            if (auto found = agent_found(*start); !found) {
                row.line = "not resumed: " + found.error();
                row.failed = true;
                continue;
            }
            const auto command = live_command_line(*exe, row.id.view(), *start, false);
            const auto opened = open_pane(**multiplexer, *place,
                                          {row.id.str(), *work, wrapper_environment(), command});
            if (!opened) {
                row.line = "not resumed: " + opened.error().message;
                row.failed = true;
                continue;
            }
            // The session exists now: the next windows go into it.
            if (place->kind == PanePlace::Kind::Session) place->kind = PanePlace::Kind::Window;
            row.opened = *opened;
            row.work = *work;
        }
        // Every wrapper holds its perch before the account is given, so that
        // a second run finds them all served.
        for (auto& row : rows) {
            if (!row.opened) continue;
            const auto dir = base / row.id.str();
            if (!wait_for_wrapper(dir, WRAPPER_START_LIMIT)) {
                row.line = wrapper_did_not_start(row.id, dir, row.opened->window);
                row.failed = true;
                continue;
            }
            row.line = "resumed in " + where_text(*row.opened) + ", in " + display(row.work);
            if (auto told = tell_parent(io, *row.record, base, where_text(*row.opened)); !told) {
                row.line += "; " + told.error();
                row.failed = true;
            }
        }
    }
    std::string text;
    bool failed = false;
    for (const auto& row : rows) {
        text += row.id.str() + ": " + row.line + "\n";
        failed = failed || row.failed;
    }
    if (rows.empty()) text = "no perches\n";
    if (const int printed = print(io, text); printed != 0) return printed;
    return failed ? 1 : 0;
}

}  // namespace

void add_resume(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<ResumeArgs>();
    auto* perch = command.add_option("PERCH", args->perch, "Perch id to resume");
    auto* all = command.add_flag("--all", args->all,
                                 "Every perch whose record says live and that nothing serves, "
                                 "each in a window of its own");
    auto* here =
        command.add_flag("--here", args->here, "In this terminal (the default outside tmux)");
    auto* window = command.add_flag("--window", args->window,
                                    "In a new tmux window (the default inside tmux)");
    auto* split = command.add_option("--split", args->split, "In a split of the tmux pane PANE");
    all->excludes(perch);
    for (auto* option : {here, window, split}) all->excludes(option);
    command.footer(
        "Runs `vesk live PERCH` (which resumes the record's session, or starts one fresh\n"
        "session when the agent no longer knows it) with the agent and arguments of the\n"
        "perch's last start, in the working directory of its first start. Refused while\n"
        "anything serves the perch. --all opens one window per live perch nothing serves,\n"
        "in the current tmux session or, outside tmux, in the session \"vesk\", and prints\n"
        "one line per perch. A worker's parent is told that it was resumed.\n"
        "Exit status: 0 done; 1 refused or failed (one line says why).");
    command.callback([io, &status, args, perch] {
        if (!args->all && perch->count() == 0) {
            status = fail(io, "give a PERCH to resume, or --all");
            return;
        }
        status = args->all ? resume_all(io) : resume_one(io, *args);
    });
}

}  // namespace vesk::cli
