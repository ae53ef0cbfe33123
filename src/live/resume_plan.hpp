// The decisions of `vesk resume` and `vesk spawn`, as functions of what was
// found: where a session comes back, which perches `resume --all` brings
// back, and the wrapper's command line that does it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_start.hpp"
#include "perch/record.hpp"
#include "perch/serving.hpp"

namespace vesk {

// The wrapper's command line: `exe` "live" PERCH, "--fresh" when asked,
// "--agent" and the kept agent, "--" and the kept arguments; without a kept
// start the wrapper's defaults (no "--agent", no arguments).
[[nodiscard]] std::vector<std::string> live_command_line(std::string_view exe,
                                                         std::string_view perch,
                                                         const std::optional<LiveStart>& start,
                                                         bool fresh);

// Where `vesk resume PERCH` brings the session back.
enum class ResumeWhere { ThisTerminal, Window, Split };

// What the person asked, and whether the command runs inside tmux.
struct ResumeAsk {
    bool in_multiplexer = false;
    bool here = false;
    bool window = false;
    bool split = false;

    bool operator==(const ResumeAsk&) const = default;
};

// This terminal for --here, and by default outside tmux; a new window by
// default inside; a split for --split. Fails with a line for a window or a
// split asked outside tmux, or for more than one of the three. Pure.
[[nodiscard]] std::expected<ResumeWhere, std::string> resume_where(const ResumeAsk& ask);

// Why a perch cannot be resumed now, or nothing when it can: it has no
// record, or a server serves it (named). Pure.
[[nodiscard]] std::optional<std::string> resume_refusal(std::string_view perch,
                                                        const std::optional<InfoJson>& record,
                                                        const std::vector<PerchServer>& servers);

// What `resume --all` does with one perch.
enum class AllVerdict {
    Start,     // its record says live and nothing serves it
    Served,    // something serves it already
    NotLive,   // its record says another state
    NoRecord,  // no readable record
};

// The verdict for a perch with `record` and `servers`. Pure.
[[nodiscard]] AllVerdict all_verdict(const std::optional<InfoJson>& record,
                                     const std::vector<PerchServer>& servers);

// The verdict's account line, without the perch: "not live (listener): left
// as it is", "already served by the live wrapper (process 42)", "no record".
// Start's line is the caller's, which knows where it started. Pure.
[[nodiscard]] std::string all_verdict_text(AllVerdict verdict,
                                           const std::optional<InfoJson>& record,
                                           const std::vector<PerchServer>& servers);

}  // namespace vesk
