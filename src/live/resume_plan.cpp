/*
 * Turns facts the caller has gathered into decisions: where a session comes back, whether a perch
 * can be resumed, and the command line for it. A single resume asks only for a record and no
 * server, while the verdict for all perches also wants the state Live.
 */
#include "live/resume_plan.hpp"

namespace vesk {

std::vector<std::string> live_command_line(std::string_view exe, std::string_view perch,
                                           const std::optional<LiveStart>& start, bool fresh) {
    std::vector<std::string> command{std::string(exe), "live", std::string(perch)};
    if (fresh) command.push_back("--fresh");
    if (start) {
        // The "--" parts the wrapper's options from the agent's: agent "a" with argument "-x" ends
        // in --agent a -- -x.
        command.insert(command.end(), {"--agent", start->agent, "--"});
        command.insert(command.end(), start->agent_args.begin(), start->agent_args.end());
    }
    return command;
}

std::expected<ResumeWhere, std::string> resume_where(const ResumeAsk& ask) {
    // Each flag counts as 1, so --here with --split gives 2 and is refused.
    const int asked = int{ask.here} + int{ask.window} + int{ask.split};
    if (asked > 1) return std::unexpected("give one of --here, --window and --split");
    if (ask.here) return ResumeWhere::ThisTerminal;
    if ((ask.window || ask.split) && !ask.in_multiplexer) {
        return std::unexpected(std::string(ask.window ? "--window" : "--split") +
                               " needs tmux: run it in a tmux pane, or without it to resume in "
                               "this terminal");
    }
    if (ask.split) return ResumeWhere::Split;
    // An explicit --window gets here only inside tmux, where it equals the default.
    return ask.in_multiplexer ? ResumeWhere::Window : ResumeWhere::ThisTerminal;
}

std::optional<std::string> resume_refusal(std::string_view perch,
                                          const std::optional<InfoJson>& record,
                                          const std::vector<PerchServer>& servers) {
    if (!record) return "perch " + std::string(perch) + " has no readable record";
    if (!servers.empty()) {
        return "perch " + std::string(perch) + " is served already by the " +
               describe_servers(servers) + ": nothing to resume";
    }
    return std::nullopt;
}

AllVerdict all_verdict(const std::optional<InfoJson>& record,
                       const std::vector<PerchServer>& servers) {
    if (!record) return AllVerdict::NoRecord;
    // Asked before the state, so a served perch that is not live counts as Served.
    if (!servers.empty()) return AllVerdict::Served;
    if (record->state != PerchState::Live) return AllVerdict::NotLive;
    return AllVerdict::Start;
}

std::string all_verdict_text(AllVerdict verdict, const std::optional<InfoJson>& record,
                             const std::vector<PerchServer>& servers) {
    switch (verdict) {
        case AllVerdict::Start:
            return "to start";
        case AllVerdict::Served:
            return "already served by the " + describe_servers(servers);
        case AllVerdict::NotLive:
            // Reads the record unchecked: NotLive must come with the record it was judged from.
            return "not live (" + std::string(json_text(record->state)) + "): left as it is";
        case AllVerdict::NoRecord:
            return "no readable record: left as it is";
    }
    // Reached only by a value outside the enumerators.
    return "left as it is";
}

}  // namespace vesk
