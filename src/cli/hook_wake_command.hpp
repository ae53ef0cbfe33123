// `vesk hook wake`: the Stop hook the host runs in the background with
// asyncRewake (see host/wake.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "host/hook_input.hpp"

namespace vesk::cli {

// The exit status that makes the host wake the agent with our standard error.
inline constexpr int WAKE_STATUS = 2;

// The subcommand of `hook` that the waiter starts as its watcher.
inline constexpr std::string_view WAKE_WATCH_COMMAND = "wake-watch";

// Serves the perch named by `perch_option` (else as the idle hook finds it,
// from `input`) until it ends (serve_wake), with the host's limit
// `host_timeout`, the watcher being this executable's `hook wake-watch`.
// Messages go to standard error, whole and flushed; then the watcher is sent
// WAKE_WRITTEN_BYTE and the process ends at once with WAKE_STATUS (when the
// watcher cannot be told: 1, and the messages go out again).
// Ending with nothing taken (superseded, timed out, host gone, perch
// forgotten, stopped by SIGTERM, SIGINT or SIGHUP): 0. No perch: a note, 0.
// Any failure, a failed write included (the messages are put back): 1.
[[nodiscard]] int hook_wake(Streams io, const HookInput& input,
                            const std::optional<std::string>& perch_option,
                            std::chrono::seconds host_timeout);

}  // namespace vesk::cli
