// Unix seconds of a system clock point, and the spool's stop on a clock set
// before 1970 (the lifecycle clock's 0 is checked with it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/unix_time.hpp"
#include "spool/spool.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using vesk::unix_seconds;

const system_clock::time_point EPOCH{};

TEST(UnixSeconds, DropsFractionsAndGivesNothingBefore1970) {
    struct Case {
        system_clock::time_point now;
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {EPOCH, 0},
        {EPOCH + 999ms, 0},
        {EPOCH + 1714000000s + 500ms, 1714000000},
        // Before 1970, even by less than a second: truncating toward zero
        // would give 0 and hide it.
        {EPOCH - 1ns, std::nullopt},
        {EPOCH - 24h, std::nullopt},
        {system_clock::time_point::min(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unix_seconds(c.now), c.seconds)
            << "at " << c.now.time_since_epoch().count() << " ticks";
    }
}

TEST(UnixSecondsDeathTest, TheSpoolStopsOnAClockBefore1970) {
    EXPECT_EQ(vesk::spool_unix_time(EPOCH + 5s), 5);
    EXPECT_EXIT((void)vesk::spool_unix_time(EPOCH - 1ns), testing::ExitedWithCode(1),
                "System clock before UNIX epoch");
}

}  // namespace
