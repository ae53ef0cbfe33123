// The file names the live wrapper gives in its perch directory, defined once.
#pragma once

#include <string_view>

namespace vesk {

// The live wrapper's handoff state file.
inline constexpr std::string_view WRAPPER_STATE_FILE = "wrapper-state.json";

// The live wrapper's own account of what it did, in its perch directory.
inline constexpr std::string_view LIVE_LOG_FILE = "live.log";

// The directory in a perch directory that keeps the earlier logs.
inline constexpr std::string_view LOGS_DIR_NAME = "logs";

// The agent the live wrapper runs, in its perch directory: its process id and
// start (as process_status reports it), so that a wrapper started again after
// being killed starts no second agent while that one runs (judge_agent_record
// decides whether a record names it).
inline constexpr std::string_view LIVE_AGENT_FILE = "live-agent.pid";

// How the perch's agent is started, in its perch directory: the working
// directory (kept from the first start on), the agent program and its
// arguments (those of the latest start). `vesk resume` starts it so again.
inline constexpr std::string_view LIVE_START_FILE = "live-start.json";

}  // namespace vesk
