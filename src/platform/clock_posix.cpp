// POSIX implementation of platform/clock.hpp.
#include <cerrno>
#include <ctime>

#include "platform/clock.hpp"

namespace vesk::platform {

LocalDateTime local_now() {
    ::tzset();  // follow a TZ change made since the last call
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    LocalDateTime result;
    // A std::tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.hour = local.tm_hour;
    result.minute = local.tm_min;
    result.second = local.tm_sec;
    result.utc_offset_seconds = static_cast<std::int64_t>(local.tm_gmtoff);
    return result;
}

void sleep_for(std::chrono::milliseconds duration) {
    if (duration <= std::chrono::milliseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // nanosleep refuses a nanosecond part of 1'000'000'000 or more, hence the split: 1500 ms
    // becomes 1 s and 500'000'000 ns.
    timespec left{static_cast<std::time_t>(seconds.count()),
                  static_cast<long>((duration - seconds).count()) * 1'000'000L};
    // An interrupted nanosleep writes the unslept time back into left, so a signal resumes the
    // rest instead of restarting the full wait; another error ends it.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace vesk::platform
