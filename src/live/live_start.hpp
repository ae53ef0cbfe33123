// How a perch's agent is started under the live wrapper, kept in
// LIVE_START_FILE so that `vesk resume` can start it again the same way: in
// the same working directory, with the same agent program and arguments. A
// file of its own beside the perch record: the record's key order is fixed
// and every writer of it (the listener, the session-start hook, other
// implementations) writes the known keys only, so a key added there would be
// dropped by the next writer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct LiveStart {
    std::filesystem::path dir;  // absolute
    std::string agent;
    std::vector<std::string> agent_args;

    bool operator==(const LiveStart&) const = default;
};

// The document's text: {"dir": ..., "agent": ..., "agent_args": [...]}, a line feed after it.
[[nodiscard]] std::string live_start_text(const LiveStart& start);

// The document read back; fails with a line naming what is wrong (not JSON,
// a member missing or of another type, a directory that is not absolute).
[[nodiscard]] std::expected<LiveStart, std::string> parse_live_start(std::string_view text);

// The perch directory's LIVE_START_FILE: nothing when there is none; fails
// with a line when it cannot be read or is malformed.
[[nodiscard]] std::expected<std::optional<LiveStart>, std::string> read_live_start(
    const std::filesystem::path& perch_dir);

// Replaces the perch directory's LIVE_START_FILE by `start`, atomically.
// Fails with a line when it cannot be written.
[[nodiscard]] std::expected<void, std::string> write_live_start(
    const std::filesystem::path& perch_dir, const LiveStart& start);

// What a start of the wrapper in `cwd` with `agent` and `args` keeps: the
// directory already kept (a file that cannot be read keeps none, and is
// written afresh), else `cwd`; the agent and arguments of this start. Pure.
[[nodiscard]] LiveStart next_live_start(const std::optional<LiveStart>& kept,
                                        const std::filesystem::path& cwd, const std::string& agent,
                                        const std::vector<std::string>& args);

}  // namespace vesk
