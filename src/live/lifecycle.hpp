// The wrapper's lifecycle clock: conversions between the monotonic instants
// the wrapper keeps in memory and the whole-second Unix epochs that cross a
// handoff. A system clock before 1970 counts as epoch 0. Each conversion drops
// fractions of a second, so a round trip lands within 2 seconds of its start.
//
// Every conversion is safe for any input: differences that would overflow
// 64-bit arithmetic saturate instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk {

// Whole seconds since 1970-01-01 00:00:00 UTC at `now`, fractions dropped;
// 0 when `now` lies before 1970.
[[nodiscard]] std::int64_t unix_epoch_seconds(std::chrono::system_clock::time_point now);

// The epoch of `instant`: the epoch of `now_system` minus the whole seconds
// from `instant` to `now_instant` (0 when `instant` is not in the past).
[[nodiscard]] std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant,
                                            std::chrono::steady_clock::time_point now_instant,
                                            std::chrono::system_clock::time_point now_system);

// instant_to_epoch against the current clocks.
[[nodiscard]] std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant);

// The instant of `epoch`: `now_instant` moved back by the whole seconds from
// `epoch` to the epoch of `now_system`. `now_instant` itself when `epoch` is
// the present or the future, or so far back that the monotonic clock cannot
// represent it. Never later than `now_instant`.
std::chrono::steady_clock::time_point epoch_to_instant(
    std::int64_t epoch, std::chrono::steady_clock::time_point now_instant,
    std::chrono::system_clock::time_point now_system);

// epoch_to_instant against the current clocks.
std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch);

}  // namespace vesk
