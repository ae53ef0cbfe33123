// What `vesk resume` and `vesk spawn` share: the perch looked up with a
// suggestion for a mistyped one, the record read, the environment a new
// window's wrapper needs, and the wait for the wrapper to serve.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"
#include "perch/record.hpp"

namespace vesk::cli {

// How long a command that opened a wrapper's window waits for the wrapper
// to take its perch before it says that it did not.
inline constexpr std::chrono::milliseconds WRAPPER_START_LIMIT{15000};

// The line for a perch that has no directory under `base`: "no perch X",
// with the nearest known id when one is near.
[[nodiscard]] std::string unknown_perch(const PerchId& perch, const std::filesystem::path& base);

// The record in the perch directory `dir`; nothing when there is none or it
// cannot be read as a record.
[[nodiscard]] std::optional<InfoJson> record_at(const std::filesystem::path& dir);

// True when this process runs in a tmux pane (TMUX is set and not empty).
[[nodiscard]] bool in_multiplexer();

// The variables a wrapper started in a new window needs from this process
// (the multiplexer gives its windows its own environment): RUQ_HOME, when set.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> wrapper_environment();

// This vesk executable's path as UTF-8 text; fails with a line.
[[nodiscard]] std::expected<std::string, std::string> vesk_executable();

// Waits until a live wrapper serves the perch directory `dir`, up to `limit`:
// true when it does.
[[nodiscard]] bool wait_for_wrapper(const std::filesystem::path& dir,
                                    std::chrono::milliseconds limit);

// The line for a wrapper that did not serve its perch within the limit,
// naming the window and the last line of its live.log.
[[nodiscard]] std::string wrapper_did_not_start(const PerchId& perch,
                                                const std::filesystem::path& dir,
                                                std::string_view window);

}  // namespace vesk::cli
