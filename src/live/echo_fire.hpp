// The wrapper's echo-fire decision: fire once the idle sentinel has existed
// for at least a window of time, measured from the sentinel's creation time
// (so rewriting it in place does not make it fresh). Pure reads of the file
// system: the sentinel is never written, deleted or opened here.
//
// Durations are std::chrono::nanoseconds. An age that does not fit (a
// creation time in the future of the clock, or one more than ~292 years
// back) saturates at std::chrono::nanoseconds::max(), older than any window.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <variant>

namespace vesk {

// The window the wrapper passes to the decision.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};

// The least length of a short (one-shot) pulse.
inline constexpr std::chrono::seconds SHORT_PULSE_FLOOR{60};

// The outcome of one decision.
struct EchoFireDecision {
    // The sentinel exists and is at least as old as the window.
    struct Fire {
        bool operator==(const Fire&) const = default;
    };
    // There is no sentinel: its metadata cannot be read.
    struct SkipNoSentinel {
        bool operator==(const SkipNoSentinel&) const = default;
    };
    // The sentinel is younger than the window; `remaining` = window - age, > 0.
    struct SkipSentinelFresh {
        std::chrono::nanoseconds remaining{0};
        bool operator==(const SkipSentinelFresh&) const = default;
    };

    std::variant<Fire, SkipNoSentinel, SkipSentinelFresh> value;

    [[nodiscard]] bool is_fire() const { return std::holds_alternative<Fire>(value); }

    bool operator==(const EchoFireDecision&) const = default;
};

// Prints the variant name: "Fire", "SkipNoSentinel", or
// "SkipSentinelFresh { remaining: <count>ns }".
std::ostream& operator<<(std::ostream& out, const EchoFireDecision& decision);

// Time from `birth` to `now`; nanoseconds::max() when `birth` lies after
// `now` or the difference does not fit.
[[nodiscard]] std::chrono::nanoseconds age_since(std::chrono::system_clock::time_point birth,
                                                 std::chrono::system_clock::time_point now);

// The sentinel's age at `now`, from its creation time (links followed).
// Nothing when its metadata cannot be read or the file system reports no
// creation time.
[[nodiscard]] std::optional<std::chrono::nanoseconds> sentinel_age(
    const std::filesystem::path& sentinel, std::chrono::system_clock::time_point now);

// sentinel_age at the current system time.
[[nodiscard]] std::optional<std::chrono::nanoseconds> sentinel_age(
    const std::filesystem::path& sentinel);

// SkipNoSentinel when the sentinel's metadata cannot be read; SkipSentinelFresh
// when its age at `now` is below `window`; Fire otherwise, which includes an
// age that cannot be obtained after the sentinel was seen (it vanished, or the
// file system reports no creation time). A zero window fires for any sentinel.
[[nodiscard]] EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel,
                                                  std::chrono::nanoseconds window,
                                                  std::chrono::system_clock::time_point now);

// echo_fire_decision at the current system time.
[[nodiscard]] EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel,
                                                  std::chrono::nanoseconds window);

// True exactly when echo_fire_decision gives Fire.
[[nodiscard]] bool should_fire(const std::filesystem::path& sentinel,
                               std::chrono::nanoseconds window,
                               std::chrono::system_clock::time_point now);
[[nodiscard]] bool should_fire(const std::filesystem::path& sentinel,
                               std::chrono::nanoseconds window);

}  // namespace vesk
