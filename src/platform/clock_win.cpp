// Windows implementation of platform/clock.hpp.
#include "platform/clock.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::LONGEST_WAIT_MS;
using win::ticks_of;

LocalDateTime local_now() {
    // One instant, converted by the zone rules in force for it, so that the
    // offset always belongs to the date and time returned.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    ::FileTimeToSystemTime(&now, &utc);
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME utc_time{};
    FILETIME local_time{};
    ::SystemTimeToFileTime(&utc, &utc_time);
    ::SystemTimeToFileTime(&local, &local_time);
    const auto difference = static_cast<std::int64_t>(ticks_of(local_time)) -
                            static_cast<std::int64_t>(ticks_of(utc_time));
    LocalDateTime result;
    result.year = local.wYear;
    result.month = local.wMonth;
    result.day = local.wDay;
    result.hour = local.wHour;
    result.minute = local.wMinute;
    result.second = local.wSecond;
    result.utc_offset_seconds = difference / 10'000'000;
    return result;
}

void sleep_for(std::chrono::milliseconds duration) {
    while (duration > std::chrono::milliseconds::zero()) {
        const auto step = std::min<std::int64_t>(duration.count(), LONGEST_WAIT_MS);
        ::Sleep(static_cast<DWORD>(step));
        duration -= std::chrono::milliseconds(step);
    }
}

}  // namespace vesk::platform
