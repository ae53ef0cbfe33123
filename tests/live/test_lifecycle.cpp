#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "live/lifecycle.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// Fixed clocks: the monotonic clock at 10 000 s, the system clock at
// 1 714 000 000.7 s (fractions are dropped).
const steady_clock::time_point kNowInstant{10'000s};
const system_clock::time_point kNowSystem{1'714'000'000s + 700ms};
constexpr std::int64_t NOW_EPOCH = 1'714'000'000;

TEST(UnixEpochSeconds, DropsFractionsAndCountsBefore1970AsZero) {
    EXPECT_EQ(unix_epoch_seconds(kNowSystem), NOW_EPOCH);
    EXPECT_EQ(unix_epoch_seconds(system_clock::time_point{}), 0);
    EXPECT_EQ(unix_epoch_seconds(system_clock::time_point{} - 500ms), 0);
    EXPECT_EQ(unix_epoch_seconds(system_clock::time_point{} - 24h), 0);
    EXPECT_EQ(unix_epoch_seconds(system_clock::time_point::min()), 0);
}

TEST(InstantToEpoch, SubtractsWholeElapsedSeconds) {
    const struct {
        steady_clock::time_point instant;
        std::int64_t epoch;
    } cases[] = {
        {kNowInstant, NOW_EPOCH},
        {kNowInstant - 999ms, NOW_EPOCH},  // fractions dropped
        {kNowInstant - 1s, NOW_EPOCH - 1},
        {kNowInstant - 3600s - 500ms, NOW_EPOCH - 3600},
        {kNowInstant + 3600s, NOW_EPOCH},  // not in the past
        {steady_clock::time_point::max(), NOW_EPOCH},
        // The far past saturates at the clock's range instead of overflowing.
        {steady_clock::time_point::min(), NOW_EPOCH - MAX / 1'000'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(instant_to_epoch(c.instant, kNowInstant, kNowSystem), c.epoch)
            << c.instant.time_since_epoch().count();
    }
}

TEST(InstantToEpoch, SystemClockBefore1970CountsAsZero) {
    const system_clock::time_point before{-100s};
    EXPECT_EQ(instant_to_epoch(kNowInstant, kNowInstant, before), 0);
    EXPECT_EQ(instant_to_epoch(kNowInstant - 5s, kNowInstant, before), -5);
}

TEST(EpochToInstant, MovesBackByTheAgeAndClampsTheFuture) {
    const struct {
        std::int64_t epoch;
        steady_clock::time_point instant;
    } cases[] = {
        {NOW_EPOCH, kNowInstant},
        {NOW_EPOCH - 1, kNowInstant - 1s},
        {NOW_EPOCH - 3600, kNowInstant - 3600s},
        // Before the monotonic clock's zero point is still representable.
        {NOW_EPOCH - 20'000, kNowInstant - 20'000s},
        {NOW_EPOCH + 1, kNowInstant},
        {9'999'999'999, kNowInstant},
        {MAX, kNowInstant},
        // Too far back for the clock, including an age that overflows 64 bits.
        {NOW_EPOCH - 300LL * 365 * 86'400, kNowInstant},
        {MIN, kNowInstant},
        {MIN + 1, kNowInstant},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(epoch_to_instant(c.epoch, kNowInstant, kNowSystem), c.instant) << c.epoch;
    }
}

TEST(EpochToInstant, TheClockRangeEdgeIsExact) {
    // The monotonic clock holds 64-bit nanoseconds: moving back from its
    // lowest-but-N-seconds point by N seconds fits; by N + 1 it does not.
    const steady_clock::time_point low = steady_clock::time_point::min() + 5s;
    EXPECT_EQ(epoch_to_instant(NOW_EPOCH - 5, low, kNowSystem), steady_clock::time_point::min());
    EXPECT_EQ(epoch_to_instant(NOW_EPOCH - 6, low, kNowSystem), low);
}

TEST(EpochToInstant, SystemClockBefore1970CountsAsZero) {
    const system_clock::time_point before{-100s};
    EXPECT_EQ(epoch_to_instant(0, kNowInstant, before), kNowInstant);
    EXPECT_EQ(epoch_to_instant(-7, kNowInstant, before), kNowInstant - 7s);
    EXPECT_EQ(epoch_to_instant(5, kNowInstant, before), kNowInstant);
}

TEST(LifecycleClock, RoundTripWithTheRealClocksStaysWithinTwoSeconds) {
    for (const auto offset : {0s, 1s, 90s, 86'400s}) {
        const auto start = steady_clock::now() - offset;
        const auto back = epoch_to_instant(instant_to_epoch(start));
        const auto distance = back > start ? back - start : start - back;
        EXPECT_LE(distance, 2s) << offset.count();
    }
    // The current instant converts to the current epoch.
    const auto before = unix_epoch_seconds(system_clock::now());
    const auto epoch = instant_to_epoch(steady_clock::now());
    const auto after = unix_epoch_seconds(system_clock::now());
    EXPECT_GE(epoch, before);
    EXPECT_LE(epoch, after);
    // A far-future epoch lands at the current instant.
    const auto t0 = steady_clock::now();
    const auto future = epoch_to_instant(9'999'999'999);
    EXPECT_GE(future, t0);
    EXPECT_LT(future - t0, 2s);
}

}  // namespace
}  // namespace vesk
