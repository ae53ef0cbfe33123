// The agent the live wrapper runs: the command line of a fresh launch or a
// resume, the environment it gets, the pause before a restart, the bound on
// waking the companion, and the file that remembers the running agent so
// that no second one is started.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/host_settings.hpp"
#include "live/live_files.hpp"
#include "platform/process.hpp"
#include "platform/terminal_child.hpp"

namespace vesk {

// A new random session id: a UUID of version 4 (RFC 9562), lower-case, in
// the 8-4-4-4-12 form.
[[nodiscard]] std::string new_session_uuid();

// True when `text` is a UUID in the 8-4-4-4-12 form of hexadecimal digits.
[[nodiscard]] bool is_uuid(std::string_view text);

// How an agent is started: a fresh session with a chosen id, or a resumed one.
struct AgentLaunch {
    bool fresh = true;
    std::string session_id;

    bool operator==(const AgentLaunch&) const = default;
};

// The launch at the wrapper's start: fresh (with a new id) when forced or
// when no session is known, else a resume of the handed-over id, else of the
// record's id.
[[nodiscard]] AgentLaunch first_launch(bool force_fresh, std::string_view handed_over,
                                       std::string_view recorded);

// The agent's command line: `agent`, then "--session-id ID" or "--resume ID",
// then `agent_args` as they are.
[[nodiscard]] std::vector<std::string> agent_command_line(
    std::string_view agent, const std::vector<std::string>& agent_args, const AgentLaunch& launch);

// The environment changes for the agent of `perch`: VESK_UNDER_WRAPPER set,
// VESK_PERCH the perch, and VESK_HANDOFF_CHILD, VESK_HANDOFF_FDS, VESK_ECHO_COMMUNE and
// CLAUDECODE removed (the agent refuses to start with the last one set).
[[nodiscard]] std::vector<platform::EnvChange> agent_environment(std::string_view perch);

// The variable the agent program sets in its sessions.
inline constexpr std::string_view HOST_SESSION_VARIABLE = "CLAUDECODE";

// When the wrapper restarts an agent that ended without being asked.
struct RestartPolicy {
    std::chrono::milliseconds first_pause{2000};  // after the first failure
    std::chrono::milliseconds longest_pause{std::chrono::minutes(2)};
    std::chrono::seconds quick_run{30};     // a run shorter than this is a quick failure
    std::chrono::seconds healthy_run{300};  // a run this long starts the count afresh
    int quick_failures_limit = 5;           // this many quick failures in a row end the wrapper
    std::chrono::seconds unknown_session_run{5};  // a resume refused in this time: unknown id

    bool operator==(const RestartPolicy&) const = default;
};

// What the wrapper remembers between restarts.
struct RestartState {
    int quick_failures = 0;
    std::chrono::milliseconds next_pause{0};  // 0: the policy's first pause
    bool fresh_fallback_used = false;         // the one fresh launch after a refused resume

    bool operator==(const RestartState&) const = default;
};

// The decision after an agent ended on its own.
struct RestartDecision {
    enum class Kind { End, Restart, GiveUp } kind = Kind::Restart;
    std::chrono::milliseconds pause{0};
    bool fresh = false;  // restart with a fresh launch (the refused-resume fallback)

    bool operator==(const RestartDecision&) const = default;
};

// Decides after a run of length `ran` that ended with `end` and was started
// by `launch`: End for exit status 0 (the person quit); a fresh restart, at
// once and once per healthy stretch, for a resume refused with status 1
// within unknown_session_run (the session is unknown to the agent); GiveUp
// once quick_failures_limit quick failures came in a row; otherwise Restart
// (a resume) after a pause that starts at first_pause and doubles with each
// quick failure up to longest_pause. A run of healthy_run or longer resets
// the count, the pause and the fallback first. Updates `state`.
[[nodiscard]] RestartDecision decide_restart(RestartState& state, const RestartPolicy& policy,
                                             std::chrono::steady_clock::duration ran,
                                             const platform::ChildEnd& end,
                                             const AgentLaunch& launch);

// The text of an end for the log: "exit status N" or "signal N".
[[nodiscard]] std::string end_text(const platform::ChildEnd& end);

// How many times in a row the wrapper wakes the companion while no one but
// the companion writes to the perch. A companion that answers every wake-up
// with a message keeps the agent busy, which writes a new sentinel, which
// would fire again for ever; three wake-ups give it room to finish a
// conversation and stop that loop.
inline constexpr int FIRES_IN_A_ROW_LIMIT = 3;

// The bound on fires: `newest_other` is the newest message id in the perch's
// spool from anyone but the companion.
struct FireBound {
    int fires_in_a_row = 0;
    std::int64_t newest_other_at_last_fire = 0;

    // Whether a fire is allowed now; a message from someone else since the
    // last fire starts the count afresh.
    [[nodiscard]] bool allows(std::int64_t newest_other);
    // Counts a fire made with `newest_other` as the newest other message.
    void fired(std::int64_t newest_other);

    bool operator==(const FireBound&) const = default;
};

// The agent a wrapper started, as remembered in LIVE_AGENT_FILE.
struct AgentIdentity {
    std::uint32_t pid = 0;
    std::int64_t started = 0;  // platform::ProcessStatus::started

    bool operator==(const AgentIdentity&) const = default;
};

// The file's text: "<pid> <started>\n".
[[nodiscard]] std::string agent_identity_text(const AgentIdentity& identity);

// Reads the text written by agent_identity_text; nothing for any other text.
[[nodiscard]] std::optional<AgentIdentity> parse_agent_identity(std::string_view text);

// Writes the identity of the process `pid` (its start looked up now) into
// `path`, replacing the file whole. Fails with the error of the write.
[[nodiscard]] std::expected<AgentIdentity, std::error_code> remember_agent(
    const std::filesystem::path& path, std::uint32_t pid);

// Whether a process is a child of the one asking.
enum class ChildRelation { Unknown, Child, NotChild };

// What is known, at one moment, about a LIVE_AGENT_FILE and the process it
// names: the facts judge_agent_record decides on.
struct AgentRecordFacts {
    bool file_exists = false;
    std::optional<AgentIdentity> recorded;  // nothing: no file, or not in the file's form
    platform::ProcessStatus now;            // the recorded process id as the system tells it now
    std::uint32_t own_pid = 0;              // the process that asks
    std::uint32_t own_parent_pid = 0;
    // Child when the asker is the wrapper that started the agent (a handoff
    // that keeps its children) and the process is its child; Unknown when
    // the asker cannot tell (a wrapper started again after its predecessor
    // was killed).
    ChildRelation relation = ChildRelation::Unknown;

    bool operator==(const AgentRecordFacts&) const = default;
};

// The judgement of a LIVE_AGENT_FILE.
struct AgentRecordVerdict {
    enum class Kind {
        NoRecord,  // no file
        Running,   // the agent of an earlier wrapper still runs
        Ended,     // it ran and has ended
        Ignored,   // the record names no agent of ours: `why` says what it names
    } kind = Kind::NoRecord;
    std::string why;  // for the log; empty for NoRecord and Running

    bool operator==(const AgentRecordVerdict&) const = default;
};

// Decides whether the record names the agent an earlier wrapper of this perch
// started. It does only when the recorded start is known and the system
// reports the same process id running with that same start now (a reused id
// starts later); when that process is neither the asker nor the asker's
// parent; and, where the asker started the agent itself, when it is still the
// asker's child. A start of 0 on either side (never recorded, or the process
// cannot be looked at: another user's) names no process of ours.
[[nodiscard]] AgentRecordVerdict judge_agent_record(const AgentRecordFacts& facts);

// The facts of LIVE_AGENT_FILE at `path` read now (the file, the system's
// status of the process it names, this process and its parent) with
// `relation` as given, judged by judge_agent_record. The identity is the
// recorded one whenever the file is in its form.
struct EarlierAgent {
    AgentRecordVerdict verdict;
    std::optional<AgentIdentity> identity;
};
[[nodiscard]] EarlierAgent earlier_agent(const std::filesystem::path& path,
                                         ChildRelation relation = ChildRelation::Unknown);

}  // namespace vesk
