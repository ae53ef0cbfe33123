// Time: the local date and time, and waiting for a while.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk::platform {

// Local wall-clock date and time with the offset from UTC in seconds east.
struct LocalDateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
    std::int64_t utc_offset_seconds = 0;

    bool operator==(const LocalDateTime&) const = default;
};

// Current local date and time with the offset from UTC.
[[nodiscard]] LocalDateTime local_now();

// Suspends the calling thread for at least `duration`.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace vesk::platform
