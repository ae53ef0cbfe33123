// `vesk hook wake`: the Stop hook the host runs in the background with
// asyncRewake (see host/wake.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "host/hook_input.hpp"

namespace vesk::cli {

// The exit status that makes the host wake the agent with our standard error.
inline constexpr int WAKE_STATUS = 2;

// Serves the perch named by `perch_option` (else as the idle hook finds it,
// from `input`) until it ends (serve_wake), with the host's limit
// `host_timeout`. Messages go to standard error, whole and flushed: WAKE_STATUS.
// Ending with nothing taken (superseded, timed out, host gone, perch
// forgotten, stopped by SIGTERM, SIGINT or SIGHUP): 0. No perch: a note, 0.
// Any failure, a failed write included (the messages are put back): 1.
[[nodiscard]] int hook_wake(Streams io, const HookInput& input,
                            const std::optional<std::string>& perch_option,
                            std::chrono::seconds host_timeout);

}  // namespace vesk::cli
