/*
 * Settles what the live wrapper launches, when it launches it again, and whether a process named
 * in a file is still the agent once started. An AgentLaunch from first_launch feeds
 * agent_command_line, and after the run goes back into decide_restart, which treats a failed
 * resume differently from a failed fresh launch. State between calls lives with the caller, in
 * RestartState, FireBound and the identity file that remember_agent writes and earlier_agent reads
 * back. The decisions use plain values only; the system's process status is asked for just in
 * remember_agent and earlier_agent.
 */
#include "live/agent_run.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>

#include "base/hex.hpp"
#include "host/hook_idle.hpp"
#include "perch/handoff_variables.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::string new_session_uuid() {
    std::random_device entropy;
    std::array<unsigned char, 16> bytes{};
    for (auto& byte : bytes) byte = static_cast<unsigned char>(entropy() & 0xFFu);
    // The high half becomes 4 and the low half stays random: 0xB7 turns into 0x47, so the third
    // group starts with 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);  // the RFC variant
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte gives two digits, so a dash before byte 4 follows 8 digits, and the later ones
        // close groups of 4.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        append_hex(text, bytes[i], 2);
    }
    return text;
}

// Checks the form alone: either letter case passes, and the version and variant digits are not
// looked at.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash_place ? c != '-' : !hex) return false;
    }
    return true;
}

// A handed-over id wins over a recorded one, and either is used as given, without a check by
// is_uuid.
AgentLaunch first_launch(bool force_fresh, std::string_view handed_over,
                         std::string_view recorded) {
    if (!force_fresh && !handed_over.empty()) return {false, std::string(handed_over)};
    if (!force_fresh && !recorded.empty()) return {false, std::string(recorded)};
    return {true, new_session_uuid()};
}

std::vector<std::string> agent_command_line(std::string_view agent,
                                            const std::vector<std::string>& agent_args,
                                            const AgentLaunch& launch) {
    std::vector<std::string> command{std::string(agent), launch.fresh ? "--session-id" : "--resume",
                                     launch.session_id};
    command.insert(command.end(), agent_args.begin(), agent_args.end());
    return command;
}

std::vector<platform::EnvChange> agent_environment(std::string_view perch) {
    return {
        {std::string(VESK_UNDER_WRAPPER), std::string(HANDOFF_VAR_VALUE)},
        {std::string(VESK_PERCH_VARIABLE), std::string(perch)},
        {std::string(VESK_HANDOFF_CHILD), std::nullopt},
        {std::string(VESK_HANDOFF_FDS), std::nullopt},
        {std::string(VESK_ECHO_COMMUNE), std::nullopt},
        {std::string(HOST_SESSION_VARIABLE), std::nullopt},
    };
}

// The order of the tests matters: the healthy reset comes before anything reads the state, and the
// refused resume is taken out before quick failures are counted. With the default policy, runs of
// 1 s that each end by a signal give pauses of 2, 4, 8 and 16 s, and the fifth gives up.
RestartDecision decide_restart(RestartState& state, const RestartPolicy& policy,
                               std::chrono::steady_clock::duration ran,
                               const platform::ChildEnd& end, const AgentLaunch& launch) {
    if (ran >= policy.healthy_run) state = RestartState{};
    if (end.signal == 0 && end.exit_status == 0) return {RestartDecision::Kind::End, {}, false};
    // This restart neither counts as a quick failure nor lengthens the pause. The flag keeps a
    // second refusal from taking this path; that one is handled as an ordinary failure.
    if (!launch.fresh && !state.fresh_fallback_used && end.signal == 0 && end.exit_status == 1 &&
        ran < policy.unknown_session_run) {
        state.fresh_fallback_used = true;
        return {RestartDecision::Kind::Restart, std::chrono::milliseconds(0), true};
    }
    if (ran < policy.quick_run) {
        ++state.quick_failures;
        if (state.quick_failures >= policy.quick_failures_limit) {
            return {RestartDecision::Kind::GiveUp, {}, false};
        }
    } else {
        state.quick_failures = 0;  // not a loop; the pause still grows until a healthy run
    }
    // The current pause is returned and the doubled one stored for next time: after 64 s the
    // stored value is 120 s, not 128, under the default limit.
    const auto pause = state.next_pause.count() > 0 ? state.next_pause : policy.first_pause;
    state.next_pause = std::min(pause * 2, policy.longest_pause);
    return {RestartDecision::Kind::Restart, pause, false};
}

std::string end_text(const platform::ChildEnd& end) {
    if (end.signal != 0) return "signal " + std::to_string(end.signal);
    return "exit status " + std::to_string(end.exit_status);
}

// Resets the count but leaves the remembered id alone, which moves only when a fire is recorded.
// After three fires at id 7, allows(7) is false and allows(9) is true.
bool FireBound::allows(std::int64_t newest_other) {
    if (newest_other > newest_other_at_last_fire) fires_in_a_row = 0;
    return fires_in_a_row < FIRES_IN_A_ROW_LIMIT;
}

void FireBound::fired(std::int64_t newest_other) {
    // Must run before the id is overwritten below, or a newer message would go unnoticed and the
    // old count would carry on.
    if (newest_other > newest_other_at_last_fire) fires_in_a_row = 0;
    ++fires_in_a_row;
    newest_other_at_last_fire = newest_other;
}

std::string agent_identity_text(const AgentIdentity& identity) {
    return std::to_string(identity.pid) + " " + std::to_string(identity.started) + "\n";
}

std::optional<AgentIdentity> parse_agent_identity(std::string_view text) {
    AgentIdentity identity;
    const char* end = text.data() + text.size();
    auto read = std::from_chars(text.data(), end, identity.pid);
    // The end is tested before the character is read, since a text of digits alone leaves the
    // pointer there.
    if (read.ec != std::errc() || read.ptr == end || *read.ptr != ' ') return std::nullopt;
    read = std::from_chars(read.ptr + 1, end, identity.started);
    // The closing line feed is required, so a text cut short, such as "412 987" from "412
    // 98765\n", is refused instead of giving a wrong start.
    if (read.ec != std::errc() || std::string_view(read.ptr, end) != "\n") return std::nullopt;
    if (identity.pid == 0) return std::nullopt;
    return identity;
}

// A start of 0 is written like any other; judge_agent_record later ignores such a record.
std::expected<AgentIdentity, std::error_code> remember_agent(const std::filesystem::path& path,
                                                             std::uint32_t pid) {
    const AgentIdentity identity{pid, platform::process_status(pid).started};
    if (auto written = replace_file(path, agent_identity_text(identity)); !written) {
        return std::unexpected(written.error());
    }
    return identity;
}

// Each test relies on the ones before it, and Running is what remains when none objects. An
// Unknown relation does not object; only NotChild does.
AgentRecordVerdict judge_agent_record(const AgentRecordFacts& facts) {
    using Kind = AgentRecordVerdict::Kind;
    if (!facts.file_exists) return {Kind::NoRecord, {}};
    if (!facts.recorded) return {Kind::Ignored, "its text is not \"<process id> <start>\""};
    const auto& recorded = *facts.recorded;
    const std::string process = "process " + std::to_string(recorded.pid);
    // Refused before the starts are compared, because two unknown starts of 0 would otherwise
    // count as equal.
    if (recorded.started == 0) return {Kind::Ignored, "no start was recorded for " + process};
    if (recorded.pid == facts.own_pid) return {Kind::Ignored, process + " is this wrapper"};
    if (recorded.pid == facts.own_parent_pid) {
        return {Kind::Ignored, process + " started this wrapper"};
    }
    // Decided by the process id alone, as there is no current start to compare.
    if (!facts.now.running) return {Kind::Ended, "the agent " + process + " has ended"};
    if (facts.now.started == 0) {
        return {Kind::Ignored, "the start of " + process + " cannot be read: not ours"};
    }
    if (facts.now.started != recorded.started) {
        return {Kind::Ignored, process + " started at " + std::to_string(facts.now.started) +
                                   ", the agent at " + std::to_string(recorded.started) +
                                   ": the id was given to a later process"};
    }
    if (facts.relation == ChildRelation::NotChild) {
        return {Kind::Ignored,
                process + " is not a child of this wrapper, which started the agent"};
    }
    return {Kind::Running, {}};
}

EarlierAgent earlier_agent(const std::filesystem::path& path, ChildRelation relation) {
    AgentRecordFacts facts;
    facts.own_pid = platform::current_process_id();
    facts.own_parent_pid = platform::parent_process_id();
    facts.relation = relation;
    const auto text = platform::read_text_file(path);
    // A file that is there but cannot be read is a record in no form of ours.
    facts.file_exists = text || !platform::is_not_found(text.error());
    if (text) facts.recorded = parse_agent_identity(*text);
    // Without a parsed identity the status keeps its defaults, which the judgement never reaches.
    if (facts.recorded) facts.now = platform::process_status(facts.recorded->pid);
    return {judge_agent_record(facts), facts.recorded};
}

}  // namespace vesk
